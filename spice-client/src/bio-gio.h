/* OpenSSL BIO over a GIOStream, non-blocking, for TLS driven from a coroutine. */
#ifndef SPICE_BIO_GIO_H
#define SPICE_BIO_GIO_H

#include <gio/gio.h>
#include <openssl/bio.h>

G_BEGIN_DECLS

G_GNUC_INTERNAL BIO *bio_new_giostream (GIOStream *stream);

G_END_DECLS

#endif
