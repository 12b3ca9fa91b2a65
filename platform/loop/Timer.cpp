// What firing a timer means on every system; the systems' timers call it.
#include "Timer.h"

#include "Application.h"

void TTimer::CallHandler(THandler handler)
{
    if (handler)
        Application::Guarded(handler);
}
