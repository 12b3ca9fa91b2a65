// What firing a timer means on every system; the systems' timers call it.
#include "Timer.h"

#include "Application.h"

void TTimer::CallHandler(THandler handler)
{
    try {
        if (handler)
            handler();
    } catch (...) {
        Application::HandleException();
    }
}
