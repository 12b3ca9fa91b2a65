// Placeholder until the system services land.
#include "System.h"
