// A single-shot timer on the event loop, for time limits: Start arms it (or
// re-arms it, forgetting the earlier countdown), Stop disarms it, and the
// callback runs from the loop once the time is up. An exception that escapes
// the callback goes to Application::HandleException, like any other handler's.
// Also the bounded wait that the nested loops use between two passes.
#pragma once

#include <functional>
#include <memory>

class TTimer {
public:
    using THandler = std::function<void()>;

    explicit TTimer(THandler onTimer);
    ~TTimer();
    TTimer(const TTimer&) = delete;
    TTimer& operator=(const TTimer&) = delete;

    // Fires once, milliseconds from now; a negative time counts as 0.
    void Start(int milliseconds);
    void Stop();
    bool Active() const;

private:
    // Runs the handler the way every system's timer fires it: through a copy,
    // so that the handler may destroy the timer, and with an exception that
    // escapes it handed to Application::HandleException.
    static void CallHandler(THandler handler);

    struct TImpl;
    std::unique_ptr<TImpl> Impl;
};

// Blocks until the loop has something to do (a socket ready, a posted message,
// a timer due) and handles it, or until limitMs have passed. A nested wait
// calls it between passes so that it sleeps instead of spinning.
void WaitForEvents(int limitMs);
