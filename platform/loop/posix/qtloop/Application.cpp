// The terminate request and message processing on Qt's event loop.
#include "Application.h"

#include "posix/Loop.h"

#include <QAbstractEventDispatcher>
#include <QCoreApplication>
#include <QMetaObject>

namespace {
bool terminated = false;
}

namespace Application {

void ProcessMessages()
{
    // One pass of Qt's loop leaves the events that handlers post during the pass
    // for the next one; the nested waits rely on a message posted by a handler
    // (a request's completion after its Ready state) being handled in the same
    // call, so pass again while passes still find work. The bound keeps a
    // source that is always ready (a zero timer) from holding the caller here.
    // Our own queue of private messages is run at every pass too: its wake is
    // a timer, which Qt does not fire inside its own handler, and the nested
    // waits are often called from there.
    QAbstractEventDispatcher* dispatcher = QAbstractEventDispatcher::instance();
    if (!dispatcher)
        return;
    for (int pass = 0; pass < 64; ++pass) {
        QCoreApplication::sendPostedEvents();
        TLoop* loop = TLoop::Existing();
        const bool ran = loop && loop->RunQueued();
        if (!dispatcher->processEvents(QEventLoop::AllEvents) && !ran)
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

} // namespace Application
