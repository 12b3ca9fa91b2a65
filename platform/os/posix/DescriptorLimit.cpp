// The descriptor limit on POSIX: RLIMIT_NOFILE, whose soft limit a process
// may raise up to the hard one by itself.
#include "DescriptorLimit.h"

#include <sys/resource.h>

int RaiseDescriptorLimit()
{
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0)
        return 1024;
    if (limit.rlim_cur < limit.rlim_max) {
        rlimit raised = limit;
        raised.rlim_cur = limit.rlim_max;
        if (::setrlimit(RLIMIT_NOFILE, &raised) == 0)
            limit = raised;
    }
    if (limit.rlim_cur == RLIM_INFINITY || limit.rlim_cur > 1000000)
        return 1000000;
    return static_cast<int>(limit.rlim_cur);
}

int DescriptorsPerSocket()
{
    return 1;
}
