// Response reader of THttpCli: header lines, relocation targets, document data.
// Not yet written: these operations are completed with the request path.
#include "THttpCli.h"

void THttpCli::HandleHeaderLine() {}

void THttpCli::HandleDocumentData() {}
