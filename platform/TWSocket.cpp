// Placeholder until the socket component lands.
#include "TWSocket.h"
