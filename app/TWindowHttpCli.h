// The main window's HTTP client: THttpCli that the window can shut down when
// it closes while a Fetch waits, so that the Fetch's synchronous wait returns
// at once instead of after the whole document (or never, for a server that
// keeps sending).
#pragma once

#include "THttpCli.h"

class TWindowHttpCli : public THttpCli {
public:
    // Ends the running request and every later one as soon as its connection
    // allows: an open or opening connection is closed now, a connection that a
    // lookup still in progress or a relocation leads to is closed as soon as it
    // is made. Each request then completes the ordinary way (the server seems
    // to have closed), so a synchronous wait returns with whatever arrived.
    // For good: the window that owns the component is going away.
    void Shutdown();
    bool IsShutDown() const { return FShutDown; }

protected:
    void FireSessionConnected() override;

private:
    bool FShutDown = false;
};
