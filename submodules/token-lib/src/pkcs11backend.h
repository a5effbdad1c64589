// PKCS#11 side of the token library: the driver registry, the direct view of
// a driver's function list, and the state of one PKCS#11 token.
#ifndef KSTV_TOKENLIB_PKCS11BACKEND_H
#define KSTV_TOKENLIB_PKCS11BACKEND_H

#include "tokenlib/tokenlib.h"

#include <libp11.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <string>
#include <vector>

namespace TokenUtil {

struct DriverContext {
    PKCS11_CTX *ctx = nullptr;
    PKCS11_SLOT *slots = nullptr;
    unsigned slotCount = 0;
    std::string path;

    bool enumerateSlots();
};

struct Token_p {
    PKCS11_SLOT *slot = nullptr;
    DriverContext *driver = nullptr;
    bool loggedIn = false;
    std::string userPin;
    PKCS11_CERT *certs = nullptr;
    unsigned certCount = 0;
    PKCS11_CERT *currentCert = nullptr;

    ~Token_p();
    void setPin(const std::string &pin);
};

// Registry shared by every TokenLib of the process.
int discoverDrivers();
int loadDrivers();
void releaseDrivers();
bool driversLoaded();
std::vector<DriverContext *> loadedDrivers();
std::vector<Token> enumerateDriverTokens(DriverContext &driver);

// Operations on the current PKCS#11 token (null when none is selected).
int pkcs11EnumerateCertificates(Token_p *t, int &count);
int pkcs11SetCertNumber(Token_p *t, size_t index);
int pkcs11SetUserPin(Token_p *t, const std::string &pin);
int pkcs11Login(Token_p *t);
std::string pkcs11TokenDescription(const Token_p *t);
std::string pkcs11TokenSerial(const Token_p *t);
int pkcs11CertificateDer(Token_p *t, std::vector<unsigned char> &der);
std::string pkcs11DriverPath(const Token_p *t);
int pkcs11CertificateUserNames(Token_p *t, std::vector<std::string> &names);
int pkcs11SignPkinitData(Token_p *t, const unsigned char *data, unsigned size, std::vector<unsigned char> &out);

// User names of certificates.
std::string userNameFromAltName(X509 *cert);
std::string subjectText(X509_NAME *name);
std::string commonNameFromSubject(const std::string &subject);
/** User principal name, else e-mail, else common name; empty when none. */
std::string displayName(X509 *cert);

/**
 * CMS signed-data over @p data: embedded content of type id-pkinit-authData
 * (1.3.6.1.5.2.3.1), one SHA-1 signer (the digest the broker's KDC side
 * expects), the signer's certificate included; DER into @p out. @p label
 * names the certificate in messages.
 */
int signPkinitCms(X509 *cert, EVP_PKEY *key, const char *label, const unsigned char *data, unsigned size,
                  std::vector<unsigned char> &out);

/**
 * The PKCS#11 return value that libp11 left in this thread's OpenSSL error
 * queue for the call that just failed (CKR_OK when none); empties the queue.
 */
unsigned long lastCkrReason();

/** Overwrites @p secret before it is released or replaced. */
void wipe(std::string &secret);

} // namespace TokenUtil

#endif
