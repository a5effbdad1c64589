// Feeds arbitrary bytes, read as a DER certificate, to the token library's
// user-name extraction: it must never crash, and the name it chooses is the
// principal name or e-mail when there is one, else the common name found in
// the subject text.
#include "pkcs11backend.h"

#include <liblog/log.h>

#include <openssl/x509.h>

#include <cstdint>
#include <cstdlib>
#include <string>

namespace {

void check(bool condition)
{
    if (!condition)
        abort();
}

void quietLog()
{
    static bool done = false;
    if (done)
        return;
    done = true;
    log_params params;
    get_default_log_params(&params);
    params.level = LOG_CRITICAL;
    init_logger(&params);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    quietLog();
    const unsigned char *p = data;
    X509 *cert = d2i_X509(nullptr, &p, long(size));
    if (!cert)
        return 0;
    const std::string altName = TokenUtil::userNameFromAltName(cert);
    const std::string subject = TokenUtil::subjectText(X509_get_subject_name(cert));
    const std::string common = TokenUtil::commonNameFromSubject(subject);
    check(common.empty() || subject.find(common) != std::string::npos);
    check(TokenUtil::displayName(cert) == (altName.empty() ? common : altName));
    X509_free(cert);
    return 0;
}
