// The descriptor limit on Windows: sockets are no C runtime descriptors and
// have no such limit; the C runtime (msvcrt) has 2048 descriptors, fixed.
#include "DescriptorLimit.h"

int RaiseDescriptorLimit()
{
    return 2048;
}

int DescriptorsPerSocket()
{
    return 0;
}
