// The terminate request and message processing on Qt's event loop.
#include "Application.h"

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
    QCoreApplication::processEvents(QEventLoop::AllEvents);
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
