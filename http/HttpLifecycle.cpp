// Request lifecycle of THttpCli: start, synchronous wait, relocation restart.
// Not yet written: these operations are completed with the request path.
#include "THttpCli.h"

void THttpCli::StartRequest(THttpRequest /*Kind*/) {}

void THttpCli::RequestAndWait(THttpRequest /*Kind*/) {}

void THttpCli::Get() {}

void THttpCli::RestartAfterRelocation(TWSocket* /*Sender*/, uint16_t /*Error*/) {}
