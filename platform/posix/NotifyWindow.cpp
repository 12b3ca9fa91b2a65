// Private messages as posted Qt events to a small receiver object; Qt removes
// the events posted to an object when it is destroyed.
#include "NotifyWindow.h"

#include "Application.h"

#include <QCoreApplication>
#include <QEvent>
#include <QObject>

namespace {

const QEvent::Type PrivateMessageEvent = static_cast<QEvent::Type>(QEvent::registerEventType());

class TMessageEvent : public QEvent {
public:
    explicit TMessageEvent(unsigned message) : QEvent(PrivateMessageEvent), Message(message) {}
    unsigned Message;
};

} // namespace

struct TNotifyWindow::TImpl : QObject {
    explicit TImpl(THandler handler) : Handler(std::move(handler)) {}

    bool event(QEvent* e) override
    {
        if (e->type() != PrivateMessageEvent)
            return QObject::event(e);
        // The handler may destroy or replace the window's owner, and this
        // object with it (Qt allows a receiver to be deleted inside its
        // event()): it runs on a copy, and nothing of ours is touched after.
        const THandler handler = Handler;
        if (handler)
            Application::Guarded([&] { handler(static_cast<TMessageEvent*>(e)->Message); });
        return true;
    }

    THandler Handler;
};

TNotifyWindow::TNotifyWindow(THandler handler) : Impl(std::make_unique<TImpl>(std::move(handler))) {}

TNotifyWindow::~TNotifyWindow() = default;

void TNotifyWindow::Post(unsigned message)
{
    QCoreApplication::postEvent(Impl.get(), new TMessageEvent(message));
}
