// Shutting the window's HTTP client down: the connection is closed with the
// component's own CloseConnection, whose close notification completes the
// request exactly as a server's close would.
#include "TWindowHttpCli.h"

void TWindowHttpCli::Shutdown()
{
    FShutDown = true;
    // Connected, or connecting (HostResolved): Close has a socket to close and
    // completes the request inside this call. While a lookup runs, or while a
    // relocation waits for its next connection, there is nothing to close yet:
    // FireSessionConnected closes that connection once it exists.
    if (State != HttpState::Ready)
        CloseConnection();
}

void TWindowHttpCli::FireSessionConnected()
{
    if (FShutDown) {
        // The request writer that follows finds the socket closed and gives
        // up quietly; the close has already completed the request.
        CloseConnection();
        return;
    }
    THttpCli::FireSessionConnected();
}
