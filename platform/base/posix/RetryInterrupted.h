// The retry of a system call that a signal interrupted (EINTR). A handler
// that returns, SIGCHLD or a profiler's, makes a slow call (a read from a pipe,
// a lock, a wait) fail with EINTR although nothing went wrong: the call is
// simply made again. Every call of this layer that can be interrupted goes
// through here, so that no caller mistakes the interruption for a failure.
#pragma once

#include <cerrno>

// Calls call() until it does not fail with EINTR; returns its last result.
// For the calls that say failure with -1 and errno.
template <typename TCall>
auto RetryInterrupted(TCall call) -> decltype(call())
{
    for (;;) {
        const auto result = call();
        if (result == -1 && errno == EINTR)
            continue;
        return result;
    }
}
