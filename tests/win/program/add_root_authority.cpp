// Installs a certificate authority the way an administrator of the machine
// would: into the system's store of trusted roots (the local machine's
// "Root"), for every program of the machine. The program itself has no way
// to trust an extra authority and gets none; the whole-program test of an
// https Fetch runs this in its own wine prefix before it starts the program.
//
// Usage: add_root_authority CERTIFICATE.pem
// Exit status 0 when the store took the certificate.
#include <windows.h>
#include <wincrypt.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

int main(int argc, char** argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: add_root_authority CERTIFICATE.pem\n");
        return 2;
    }
    std::ifstream file(argv[1], std::ios::binary);
    const std::string pem((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    DWORD size = 0;
    if (pem.empty()
        || !CryptStringToBinaryA(pem.data(), static_cast<DWORD>(pem.size()), CRYPT_STRING_BASE64HEADER, nullptr, &size,
                                 nullptr, nullptr)) {
        std::fprintf(stderr, "%s holds no certificate in PEM form\n", argv[1]);
        return 1;
    }
    std::vector<BYTE> der(size);
    CryptStringToBinaryA(pem.data(), static_cast<DWORD>(pem.size()), CRYPT_STRING_BASE64HEADER, der.data(), &size,
                         nullptr, nullptr);

    HCERTSTORE root = CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, CERT_SYSTEM_STORE_LOCAL_MACHINE, L"Root");
    if (!root) {
        std::fprintf(stderr, "the machine's store of trusted roots cannot be opened (error %lu)\n", GetLastError());
        return 1;
    }
    const BOOL ok = CertAddEncodedCertificateToStore(root, X509_ASN_ENCODING, der.data(), size,
                                                     CERT_STORE_ADD_REPLACE_EXISTING, nullptr);
    if (!ok)
        std::fprintf(stderr, "the certificate was not added (error %lu)\n", GetLastError());
    CertCloseStore(root, 0);
    return ok ? 0 : 1;
}
