/* Server certificate checks of a TLS channel: chain, pinned public key, host
 * name and subject. */
#ifndef ORVA_SSL_VERIFY_H
#define ORVA_SSL_VERIFY_H

#include <stddef.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef enum {
    SPICE_SSL_VERIFY_OP_NONE = 0,
    SPICE_SSL_VERIFY_OP_PUBKEY = (1 << 0),
    SPICE_SSL_VERIFY_OP_HOSTNAME = (1 << 1),
    SPICE_SSL_VERIFY_OP_SUBJECT = (1 << 2),
} SPICE_SSL_VERIFY_OP;

typedef struct SpiceOpenSSLVerify SpiceOpenSSLVerify;

/* Attaches a verifier to `ssl`. The certificate chain is always checked
 * against the trust anchors of the SSL context; `verifyop` adds the pinned
 * public key (DER SubjectPublicKeyInfo), host name and subject checks. */
SpiceOpenSSLVerify *spice_openssl_verify_new(SSL *ssl, SPICE_SSL_VERIFY_OP verifyop,
                                             const char *hostname,
                                             const char *pubkey, size_t pubkey_size,
                                             const char *subject);
void spice_openssl_verify_free(SpiceOpenSSLVerify *verify);

/* Parses "key=value,key=value" (backslash escapes '\\' and ','); NULL when
 * invalid. `nentries` receives the number of pairs. */
X509_NAME *spice_subject_to_x509_name(const char *subject, int *nentries);

/* Host name against a certificate name with the '*' rule: '*' stands for any
 * run of characters without a dot. Case-insensitive. */
int spice_hostname_match(const char *certname, size_t certnamesize, const char *hostname);

#ifdef __cplusplus
}
#endif

#endif
