// Connection handling of THttpCli over its socket: lookup, connect, the receive
// path and the close. Not yet written: these operations are completed with the
// request path.
#include "THttpCli.h"

void THttpCli::StartConnection() {}

void THttpCli::CloseConnection() {}

void THttpCli::HandleDnsLookupDone(TWSocket* /*Sender*/, uint16_t /*Error*/) {}

void THttpCli::HandleSessionConnected(TWSocket* /*Sender*/, uint16_t /*Error*/) {}

void THttpCli::HandleDataAvailable(TWSocket* /*Sender*/, uint16_t /*Error*/) {}

void THttpCli::HandleSessionClosed(TWSocket* /*Sender*/, uint16_t /*Error*/) {}
