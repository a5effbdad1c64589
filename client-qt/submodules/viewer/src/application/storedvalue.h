// Protected values among the start parameters ("blowfish:<hex>", "clear:...").
#ifndef KSTV_VIEWER_STOREDVALUE_H
#define KSTV_VIEWER_STOREDVALUE_H

#include <QString>

/**
 * The plain text of a protected value, or empty text when it cannot be read.
 * @p key is the server id the client keyed the value with (its "-" are
 * dropped); @p tag starts every log line of the call. Opened values are never
 * logged.
 *
 * The "blowfish" form (Blowfish-ECB keyed by the server id, which travels
 * beside it) only keeps the value out of casual sight: it is not a security
 * boundary. It stays because the client's launchers write it.
 */
QString decrypt(const QString &value, const QString &key, const char *tag);

#endif
