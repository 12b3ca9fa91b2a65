// The thread's queue and epoll set (Loop.h) under Qt's event loop: the set is
// one socket notifier of Qt's, the queue's wake a zero-time timer on the
// loop's own thread, which costs no system call, and from another thread one
// posted Qt event, the only wake that is safe from there.
#include "posix/Loop.h"

#include <QAbstractEventDispatcher>
#include <QCoreApplication>
#include <QEvent>
#include <QObject>
#include <QSocketNotifier>
#include <QTimerEvent>

#include <unistd.h>

namespace {
const QEvent::Type WakeEvent = static_cast<QEvent::Type>(QEvent::registerEventType());
}

struct TLoop::TDriver final : QObject {
    explicit TDriver(TLoop& loop) : Loop(loop) {}

    bool event(QEvent* e) override
    {
        if (e->type() != WakeEvent)
            return QObject::event(e);
        Loop.RunQueued();
        return true;
    }

    void timerEvent(QTimerEvent* e) override
    {
        if (e->timerId() == ZeroTimer)
            Loop.RunQueued();
    }

    TLoop& Loop;
    int ZeroTimer = 0;
    QSocketNotifier* EpollNotifier = nullptr; // a child
};

TLoop::TLoop() : DriverPart(std::make_unique<TDriver>(*this)) {}

TLoop::~TLoop()
{
    DriverPart.reset();
    if (Epoll >= 0)
        ::close(Epoll);
}

void TLoop::Wake()
{
    TDriver& driver = *DriverPart;
    if (std::this_thread::get_id() == Owner && QAbstractEventDispatcher::instance()) {
        if (driver.ZeroTimer == 0)
            driver.ZeroTimer = driver.startTimer(0);
        if (driver.ZeroTimer != 0)
            return;
    }
    // Kept by Qt until the loop runs, also when it has not started yet.
    QCoreApplication::postEvent(&driver, new QEvent(WakeEvent));
}

void TLoop::SettleWake()
{
    TDriver& driver = *DriverPart;
    bool queued;
    {
        const std::lock_guard<std::mutex> guard(Lock);
        queued = !Queue.empty(); // a wake is armed for it
    }
    if (BatchNext < Batch.size()) {
        // A batch left behind by a run that a nested one overtook.
        if (driver.ZeroTimer == 0)
            driver.ZeroTimer = driver.startTimer(0);
    } else if (!queued && driver.ZeroTimer != 0) {
        driver.killTimer(driver.ZeroTimer);
        driver.ZeroTimer = 0;
    }
}

void TLoop::EpollStarted()
{
    TDriver& driver = *DriverPart;
    driver.EpollNotifier = new QSocketNotifier(Epoll, QSocketNotifier::Read, &driver);
    QObject::connect(driver.EpollNotifier, &QSocketNotifier::activated, &driver, [this] { EpollReady(); });
}
