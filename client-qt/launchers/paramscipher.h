// The sealed envelope of the own viewer's start parameters.
#ifndef KSTV_LAUNCHERS_PARAMSCIPHER_H
#define KSTV_LAUNCHERS_PARAMSCIPHER_H

#include <QByteArray>
#include <QString>

/**
 * Turns a byte string (an "rdp" URL, the text of a viewer parameter file) into
 * one printable token and back. Layers, outermost first, each behind a one-byte
 * flag ("1" present, "0" absent): version, URL-safe Base64, Blowfish-ECB with
 * the 32-byte key carried in the token, zlib (level 9, 4-byte big-endian
 * length prefix), MD5 digest of the text.
 *
 * The token carries its own key: it keeps parameters off the command line
 * and out of casual sight, it is NOT a security boundary. Anyone who holds a
 * token can open it.
 */
namespace ParamsCipher {

namespace Version {
/** The only version written. */
inline const char *const Version1 = "1";
} // namespace Version

struct Result
{
    QByteArray data;  ///< the opened bytes; empty on failure
    QString error;    ///< why opening failed; empty on success
};

/** The token as ASCII bytes; empty for an empty text or when compression fails. */
QByteArray encrypt(const QByteArray &text);
/** Opens a token; the first layer that fails names the reason. */
Result decrypt(const QByteArray &token);

/** Largest text an envelope may open to (a hostile length prefix is refused). */
constexpr qint64 MaxTextSize = 64 * 1024 * 1024;

} // namespace ParamsCipher

#endif
