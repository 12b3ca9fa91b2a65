// Request writer of THttpCli: the request header and the chunks of posted data.
// Not yet written: these operations are completed with the request path.
#include "THttpCli.h"

void THttpCli::SendRequestLine(const std::string& /*Line*/) {}

void THttpCli::WriteRequestHeader(const std::string& /*Method*/, const std::string& /*Version*/) {}

void THttpCli::SendNextPostChunk(TWSocket* /*Sender*/, uint16_t /*Error*/) {}
