// tavelk-get --version, in curl's shape: the program and its version, the
// system it was built for, the TLS library that carries https with its
// version (the one loaded at run time, as curl shows it), then the protocols
// and the decoders --compressed has.
#include "GetOptions.h"

#include "TContentDecoder.h"
#include "TavelkVersion.h"

#ifndef _WIN32
#include <openssl/crypto.h>
#endif

std::string GetVersionText()
{
#ifdef _WIN32
    // TLS is the system's own Schannel, which has no version of its own to show.
    const std::string system = "Windows";
    const std::string tls = "Schannel";
#else
    const std::string system = "Linux";
    const std::string tls = std::string("OpenSSL/") + OpenSSL_version(OPENSSL_VERSION_STRING);
#endif
    return std::string("tavelk-get ") + TAVELK_VERSION + " (" + system + ") " + tls + "\n" +
           "Protocols: http https\n" + "Features: " + DecoderFeatures() + "\n";
}
