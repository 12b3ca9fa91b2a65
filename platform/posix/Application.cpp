// The terminate request and message processing on Qt's event loop.
#include "Application.h"

#include <QAbstractEventDispatcher>
#include <QCoreApplication>
#include <QMetaObject>

#include <cstdio>

namespace {
bool terminated = false;
Application::TExceptionHandler exceptionHandler;
}

namespace Application {

void ProcessMessages()
{
    // One pass of Qt's loop leaves the events that handlers post during the pass
    // for the next one; the nested waits rely on a message posted by a handler
    // (a request's completion after its Ready state) being handled in the same
    // call, so pass again while passes still find work. The bound keeps a
    // source that is always ready (a zero timer) from holding the caller here.
    QAbstractEventDispatcher* dispatcher = QAbstractEventDispatcher::instance();
    if (!dispatcher)
        return;
    for (int pass = 0; pass < 64; ++pass) {
        QCoreApplication::sendPostedEvents();
        if (!dispatcher->processEvents(QEventLoop::AllEvents))
            break;
    }
}

void Terminate()
{
    terminated = true;
    // quit() called directly is lost when no loop runs yet; a queued call waits
    // in the queue until exec() picks it up.
    if (auto* app = QCoreApplication::instance())
        QMetaObject::invokeMethod(app, &QCoreApplication::quit, Qt::QueuedConnection);
}

bool Terminated()
{
    return terminated;
}

int Run()
{
    if (terminated)
        ProcessMessages();
    else
        QCoreApplication::exec();
    return 0;
}

void SetExceptionHandler(TExceptionHandler handler)
{
    exceptionHandler = std::move(handler);
}

void HandleException()
{
    const std::exception_ptr e = std::current_exception();
    try {
        if (exceptionHandler) {
            exceptionHandler(e);
            return;
        }
    } catch (...) {
        // A failing handler must not take the loop down; fall through to stderr.
    }
    std::fprintf(stderr, "%s\n", ExceptionMessage(e).c_str());
}

std::string ExceptionMessage(std::exception_ptr e)
{
    try {
        if (e)
            std::rethrow_exception(e);
    } catch (const std::exception& ex) {
        return ex.what();
    } catch (...) {
        return "Unknown exception";
    }
    return {};
}

} // namespace Application
