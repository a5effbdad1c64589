/* Server certificate checks of a TLS channel. OpenSSL calls the callback for
 * every certificate of the chain, leaf last. */
#ifndef G_LOG_DOMAIN
#define G_LOG_DOMAIN "Orva"
#endif

#include <string.h>
#include <arpa/inet.h>
#include <glib.h>
#include <openssl/err.h>
#include <openssl/x509v3.h>

#include "ssl_verify.h"

struct SpiceOpenSSLVerify {
    SSL *ssl;
    SPICE_SSL_VERIFY_OP verifyop;
    int all_preverify_ok;
    char *hostname;
    char *pubkey;
    size_t pubkey_size;
    char *subject;
};

static int verify_pubkey(X509 *cert, const char *key, size_t key_size)
{
    EVP_PKEY *cert_pubkey = NULL, *orig_pubkey = NULL;
    BIO *bio = NULL;
    int ret = 0;

    if (!key || key_size == 0)
        return 0;
    if (!cert) {
        g_debug("warning: no cert!");
        return 0;
    }
    cert_pubkey = X509_get_pubkey(cert);
    if (!cert_pubkey) {
        g_debug("warning: reading public key from certificate failed");
        goto finish;
    }
    bio = BIO_new_mem_buf((void *)key, (int)key_size);
    if (!bio) {
        g_debug("creating BIO failed");
        goto finish;
    }
    orig_pubkey = d2i_PUBKEY_bio(bio, NULL);
    if (!orig_pubkey) {
        g_debug("reading pubkey from bio failed");
        goto finish;
    }
    if (EVP_PKEY_get_base_id(orig_pubkey) != EVP_PKEY_get_base_id(cert_pubkey)) {
        g_debug("public keys types mismatch");
        goto finish;
    }
    ret = EVP_PKEY_eq(orig_pubkey, cert_pubkey);
    if (ret == 1)
        g_debug("public keys match");
    else {
        g_debug("public keys mismatch");
        ret = 0;
    }

finish:
    BIO_free(bio);
    EVP_PKEY_free(orig_pubkey);
    EVP_PKEY_free(cert_pubkey);
    return ret;
}

int spice_hostname_match(const char *certname, size_t certnamesize, const char *hostname)
{
    /* skip the common prefix */
    while (certnamesize > 0 && *hostname != '\0' &&
           g_ascii_toupper(*certname) == g_ascii_toupper(*hostname)) {
        certname++;
        hostname++;
        certnamesize--;
    }
    if (certnamesize == 0 && *hostname == '\0')
        return 1;
    if (certnamesize > 0 && *certname == '*') {
        certname++;
        certnamesize--;
        for (;;) {
            if (spice_hostname_match(certname, certnamesize, hostname))
                return 1;
            if (*hostname == '\0' || *hostname == '.')
                break;
            hostname++;
        }
    }
    return 0;
}

/* A host given as "[v6-address]" is compared without its brackets. */
static int parse_host_address(const char *hostname, unsigned char *addr, size_t *addr_len)
{
    char buf[INET6_ADDRSTRLEN + 2];
    size_t len = strlen(hostname);

    if (len >= 2 && hostname[0] == '[' && hostname[len - 1] == ']' && len - 2 < sizeof(buf)) {
        memcpy(buf, hostname + 1, len - 2);
        buf[len - 2] = '\0';
        hostname = buf;
    }
    if (inet_pton(AF_INET, hostname, addr) == 1) {
        *addr_len = 4;
        return 1;
    }
    if (inet_pton(AF_INET6, hostname, addr) == 1) {
        *addr_len = 16;
        return 1;
    }
    return 0;
}

static int verify_hostname(X509 *cert, const char *hostname)
{
    GENERAL_NAMES *subject_alt_names;
    int found_dns_name = 0;
    X509_NAME *subject;

    if (hostname == NULL) {
        g_critical("hostname != NULL");
        return 0;
    }
    if (!cert) {
        g_debug("warning: no cert!");
        return 0;
    }

    subject_alt_names = X509_get_ext_d2i(cert, NID_subject_alt_name, NULL, NULL);
    if (subject_alt_names) {
        int num_alts = sk_GENERAL_NAME_num(subject_alt_names);
        for (int i = 0; i < num_alts; i++) {
            const GENERAL_NAME *name = sk_GENERAL_NAME_value(subject_alt_names, i);
            if (name->type == GEN_DNS) {
                found_dns_name = 1;
                const unsigned char *data = ASN1_STRING_get0_data(name->d.dNSName);
                int len = ASN1_STRING_length(name->d.dNSName);
                if (spice_hostname_match((const char *)data, (size_t)len, hostname)) {
                    g_debug("alt name match=%.*s", len, data);
                    GENERAL_NAMES_free(subject_alt_names);
                    return 1;
                }
            } else if (name->type == GEN_IPADD) {
                unsigned char addr[16];
                size_t addr_len = 0;
                found_dns_name = 1;
                if (!parse_host_address(hostname, addr, &addr_len)) {
                    g_warning("Could not parse hostname: %s", hostname);
                    continue;
                }
                const unsigned char *data = ASN1_STRING_get0_data(name->d.iPAddress);
                int len = ASN1_STRING_length(name->d.iPAddress);
                if ((size_t)len == addr_len && memcmp(data, addr, addr_len) == 0) {
                    g_debug("alt name IP match=%s", hostname);
                    GENERAL_NAMES_free(subject_alt_names);
                    return 1;
                }
            }
        }
        GENERAL_NAMES_free(subject_alt_names);
    }

    if (found_dns_name) {
        g_debug("warning: SubjectAltName mismatch");
        return 0;
    }

    subject = X509_get_subject_name(cert);
    if (subject) {
        int pos = -1;
        while ((pos = X509_NAME_get_index_by_NID(subject, NID_commonName, pos)) != -1) {
            X509_NAME_ENTRY *entry = X509_NAME_get_entry(subject, pos);
            ASN1_STRING *entry_data = X509_NAME_ENTRY_get_data(entry);
            const unsigned char *data = ASN1_STRING_get0_data(entry_data);
            int len = ASN1_STRING_length(entry_data);
            if (spice_hostname_match((const char *)data, (size_t)len, hostname)) {
                g_debug("common name match=%.*s", len, data);
                return 1;
            }
        }
    }
    g_debug("warning: common name mismatch");
    return 0;
}

static int add_entry(X509_NAME *name, const GString *key, const GString *value)
{
    if (key->len == 0)
        return 0;
    return X509_NAME_add_entry_by_txt(name, key->str, MBSTRING_UTF8,
                                      (const unsigned char *)value->str, -1, -1, 0);
}

X509_NAME *spice_subject_to_x509_name(const char *subject, int *nentries)
{
    enum { KEY, VALUE } state = KEY;
    X509_NAME *in_subject;
    GString *key, *value;
    const char *p;
    int ok = 1;

    *nentries = 0;
    if (subject == NULL)
        return NULL;

    in_subject = X509_NAME_new();
    key = g_string_new(NULL);
    value = g_string_new(NULL);

    for (p = subject; *p != '\0' && ok; p++) {
        if (state == KEY) {
            if (key->len == 0 && *p == ' ')
                continue;
            if (*p == '=') {
                state = VALUE;
            } else if (*p == ',' || *p == '\\') {
                ok = 0;
            } else {
                g_string_append_c(key, *p);
            }
        } else {
            if (*p == '\\') {
                p++;
                if (*p != '\\' && *p != ',') {
                    ok = 0;
                    break;
                }
                g_string_append_c(value, *p);
            } else if (*p == ',') {
                if (!add_entry(in_subject, key, value)) {
                    ok = 0;
                    break;
                }
                (*nentries)++;
                g_string_truncate(key, 0);
                g_string_truncate(value, 0);
                state = KEY;
            } else {
                g_string_append_c(value, *p);
            }
        }
    }
    if (ok) {
        if (state == VALUE) {
            if (add_entry(in_subject, key, value))
                (*nentries)++;
            else
                ok = 0;
        } else if (key->len > 0) {
            ok = 0; /* key without '=' */
        }
    }
    g_string_free(key, TRUE);
    g_string_free(value, TRUE);
    if (!ok || *nentries == 0) {
        X509_NAME_free(in_subject);
        *nentries = 0;
        return NULL;
    }
    return in_subject;
}

static int verify_subject(X509 *cert, SpiceOpenSSLVerify *verify)
{
    X509_NAME *cert_subject, *in_subject;
    int ret, in_entries;

    cert_subject = X509_get_subject_name(cert);
    if (!cert_subject) {
        g_debug("warning: reading certificate subject failed");
        return 0;
    }
    in_subject = spice_subject_to_x509_name(verify->subject, &in_entries);
    if (!in_subject) {
        g_debug("warning: no in_subject!");
        return 0;
    }
    if (X509_NAME_entry_count(cert_subject) != in_entries) {
        g_debug("subject mismatch: #entries cert=%d, input=%d",
                X509_NAME_entry_count(cert_subject), in_entries);
        X509_NAME_free(in_subject);
        return 0;
    }
    ret = X509_NAME_cmp(cert_subject, in_subject);
    if (ret == 0) {
        g_debug("subjects match");
    } else {
        char *p;
        g_debug("subjects mismatch");
        p = X509_NAME_oneline(cert_subject, NULL, 0);
        g_debug("cert_subject: %s", p);
        OPENSSL_free(p);
        p = X509_NAME_oneline(in_subject, NULL, 0);
        g_debug("in_subject:   %s", p);
        OPENSSL_free(p);
    }
    X509_NAME_free(in_subject);
    return ret == 0;
}

static int openssl_verify(int preverify_ok, X509_STORE_CTX *ctx)
{
    SSL *ssl = X509_STORE_CTX_get_ex_data(ctx, SSL_get_ex_data_X509_STORE_CTX_idx());
    SpiceOpenSSLVerify *v = ssl ? SSL_get_app_data(ssl) : NULL;
    char buf[256];
    X509 *cert;
    int depth, err;
    unsigned int failed_verifications = 0;

    if (v == NULL || v->ssl != ssl)
        return 0;

    cert = X509_STORE_CTX_get_current_cert(ctx);
    buf[0] = '\0';
    if (cert)
        X509_NAME_oneline(X509_get_subject_name(cert), buf, sizeof(buf));
    depth = X509_STORE_CTX_get_error_depth(ctx);
    err = X509_STORE_CTX_get_error(ctx);

    if (depth > 0) {
        if (preverify_ok)
            return 1;
        g_warning("Error in certificate chain verification: %s (num=%d:depth%d:%s)",
                  X509_verify_cert_error_string(err), err, depth, buf);
        v->all_preverify_ok = 0;
        if (err == X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN) {
            g_debug("server certificate not being signed by the provided CA");
            return (v->verifyop & SPICE_SSL_VERIFY_OP_PUBKEY) ? 1 : 0;
        }
        if (err == X509_V_ERR_CERT_HAS_EXPIRED)
            g_debug("server certificate has been expired");
        return 0;
    }

    if (!cert) {
        g_debug("failed to get server certificate");
        return 0;
    }

    if (v->verifyop & SPICE_SSL_VERIFY_OP_PUBKEY) {
        if (verify_pubkey(cert, v->pubkey, v->pubkey_size)) {
            if (preverify_ok)
                return 1;
            g_warning("Error in certificate pubkey verification: %s (num=%d:depth%d:%s)",
                      X509_verify_cert_error_string(err), err, depth, buf);
            switch (err) {
            case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
                g_debug("server certificate is self-signed");
                return 1;
            case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
                g_debug("intermediate certificate is missing from the local trust store");
                return 0;
            case X509_V_ERR_CERT_HAS_EXPIRED:
                g_debug("server certificate has been expired");
                return 0;
            default:
                return 0;
            }
        }
        failed_verifications |= SPICE_SSL_VERIFY_OP_PUBKEY;
    }

    if (!preverify_ok) {
        g_warning("Error in server certificate verification: %s (num=%d:depth%d:%s)",
                  X509_verify_cert_error_string(err), err, depth, buf);
        return 0;
    }
    if (!v->all_preverify_ok)
        return 0;

    if (v->verifyop & SPICE_SSL_VERIFY_OP_SUBJECT) {
        if (!verify_subject(cert, v))
            failed_verifications |= SPICE_SSL_VERIFY_OP_SUBJECT;
    }
    if (v->verifyop & SPICE_SSL_VERIFY_OP_HOSTNAME) {
        if (!verify_hostname(cert, v->hostname))
            failed_verifications |= SPICE_SSL_VERIFY_OP_HOSTNAME;
    }

    if (!(v->verifyop & SPICE_SSL_VERIFY_OP_PUBKEY) && failed_verifications == 0) {
        g_info("ssl: verification successful");
        return 1;
    }
    if (failed_verifications & SPICE_SSL_VERIFY_OP_PUBKEY)
        g_warning("ssl: pubkey verification failed");
    if (failed_verifications & SPICE_SSL_VERIFY_OP_HOSTNAME)
        g_warning("ssl: hostname '%s' verification failed", v->hostname ? v->hostname : "");
    if (failed_verifications & SPICE_SSL_VERIFY_OP_SUBJECT)
        g_warning("ssl: subject '%s' verification failed", v->subject ? v->subject : "");
    g_warning("ssl: verification failed");
    return 0;
}

SpiceOpenSSLVerify *spice_openssl_verify_new(SSL *ssl, SPICE_SSL_VERIFY_OP verifyop,
                                             const char *hostname,
                                             const char *pubkey, size_t pubkey_size,
                                             const char *subject)
{
    SpiceOpenSSLVerify *v;

    if (ssl == NULL)
        return NULL;

    v = g_new0(SpiceOpenSSLVerify, 1);
    v->ssl = ssl;
    v->verifyop = verifyop;
    v->hostname = g_strdup(hostname);
    v->pubkey = pubkey && pubkey_size ? g_memdup2(pubkey, pubkey_size) : NULL;
    v->pubkey_size = v->pubkey ? pubkey_size : 0;
    v->subject = g_strdup(subject);
    v->all_preverify_ok = 1;

    SSL_set_app_data(ssl, v);
    /* Peer verification is always on: without flags the chain alone decides. */
    SSL_set_verify(ssl, SSL_VERIFY_PEER, openssl_verify);
    return v;
}

void spice_openssl_verify_free(SpiceOpenSSLVerify *verify)
{
    if (!verify)
        return;
    if (verify->ssl && SSL_get_app_data(verify->ssl) == verify)
        SSL_set_app_data(verify->ssl, NULL);
    g_free(verify->pubkey);
    g_free(verify->subject);
    g_free(verify->hostname);
    g_free(verify);
}
