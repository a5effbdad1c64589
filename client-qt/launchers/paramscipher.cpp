#include "launchers/paramscipher.h"

#include "core/qblowfish.h"

#include <QCryptographicHash>
#include <QRandomGenerator>
#include <QtEndian>

#include <zlib.h>

namespace ParamsCipher {

namespace {

constexpr int KeySize = 32;
constexpr int KeyHalf = KeySize / 2;
constexpr quint32 DigestSize = 16;

// One key byte, uniform over -127..127, from the system's CSPRNG. Rejection
// keeps the distribution even (255 values out of 256).
char randomKeyByte()
{
    for (;;) {
        const quint32 v = QRandomGenerator::system()->generate() & 0xff;
        if (v < 255)
            return static_cast<char>(int(v) - 127);
    }
}

QByteArray randomKey()
{
    QByteArray key(KeySize, '\0');
    for (int i = 0; i < KeySize; ++i)
        key[i] = randomKeyByte();
    return key;
}

// The flag as a signed 8-bit number in lower-case hexadecimal, at least two
// positions wide ("2" gives "32", 0xfe gives "-2").
QString flagText(char flag)
{
    const int value = static_cast<signed char>(flag);
    const QString digits = (value < 0 ? QStringLiteral("-") : QString()) + QString::number(qAbs(value), 16);
    return digits.rightJustified(2, QLatin1Char(' '));
}

// Inflates the form "4-byte big-endian length, zlib stream"; empty when the
// stream is damaged, does not give exactly the announced length, or announces
// more than MaxTextSize.
QByteArray uncompress(const QByteArray &data)
{
    if (data.size() < 4)
        return QByteArray();
    const quint32 expected = qFromBigEndian<quint32>(data.constData());
    if (expected == 0 || expected > quint32(MaxTextSize))
        return QByteArray();
    QByteArray out;
    out.resize(int(expected));
    z_stream zs = {};
    if (inflateInit(&zs) != Z_OK)
        return QByteArray();
    zs.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(data.constData() + 4));
    zs.avail_in = uInt(data.size() - 4);
    zs.next_out = reinterpret_cast<Bytef *>(out.data());
    zs.avail_out = uInt(expected);
    const int rc = inflate(&zs, Z_FINISH);
    const uLong produced = zs.total_out;
    inflateEnd(&zs);
    if (rc != Z_STREAM_END || produced != expected)
        return QByteArray();
    return out;
}

// Takes the flag byte off the front; false (with @p error set) when fewer
// than two bytes are left.
bool takeFlag(QByteArray &rest, char *flag, const char *sizeError, QString *error)
{
    if (rest.size() < 2) {
        *error = QString::fromLatin1(sizeError);
        return false;
    }
    *flag = rest.at(0);
    rest.remove(0, 1);
    return true;
}

} // namespace

QByteArray encrypt(const QByteArray &text)
{
    if (text.isEmpty())
        return QByteArray();

    QByteArray hashLayer;
    hashLayer.reserve(1 + 4 + int(DigestSize) + text.size());
    hashLayer.append('1');
    char len[4];
    qToLittleEndian<quint32>(DigestSize, len);
    hashLayer.append(len, 4);
    hashLayer.append(QCryptographicHash::hash(text, QCryptographicHash::Md5));
    hashLayer.append(text);

    const QByteArray compressed = qCompress(hashLayer, 9);
    if (compressed.isEmpty())
        return QByteArray();
    QByteArray compressorLayer;
    if (compressed.size() < hashLayer.size())
        compressorLayer = '1' + compressed;
    else
        compressorLayer = '0' + hashLayer;

    const QByteArray key = randomKey();
    QBlowfish cipher(key);
    cipher.setPaddingEnabled(true);
    const QByteArray cipherText = cipher.encrypted(compressorLayer);
    if (cipherText.isEmpty())
        return QByteArray();

    QByteArray body;
    body.reserve(1 + KeySize + cipherText.size());
    body.append('1');
    body.append(key.left(KeyHalf));
    body.append(cipherText);
    body.append(key.mid(KeyHalf));

    QByteArray token("1");
    token.append('1');
    token.append(body.toBase64(QByteArray::Base64UrlEncoding));
    return token;
}

Result decrypt(const QByteArray &token)
{
    Result result;
    QString &error = result.error;
    QByteArray rest = token;
    char flag = 0;

    if (!takeFlag(rest, &flag, "Wrong size Version", &error))
        return result;
    if (flag != '1') {
        error = QStringLiteral("Unknown version [%1]").arg(flagText(flag));
        return result;
    }

    if (!takeFlag(rest, &flag, "Wrong size Encoding", &error))
        return result;
    if (flag == '1') {
        rest = QByteArray::fromBase64(rest, QByteArray::Base64UrlEncoding);
    } else if (flag != '0') {
        error = QStringLiteral("Unknown encoder [%1]").arg(flagText(flag));
        return result;
    }

    if (!takeFlag(rest, &flag, "Wrong size Cipher", &error))
        return result;
    if (flag == '1') {
        if (rest.size() <= KeySize) {
            error = QStringLiteral("Wrong size Key");
            return result;
        }
        const QByteArray key = rest.left(KeyHalf) + rest.right(KeyHalf);
        const QByteArray cipherText = rest.mid(KeyHalf, rest.size() - KeySize);
        if (cipherText.size() <= 1) {
            error = QStringLiteral("Wrong size Encrypted");
            return result;
        }
        QBlowfish cipher(key);
        cipher.setPaddingEnabled(true);
        rest = cipher.decrypted(cipherText);
    } else if (flag != '0') {
        error = QStringLiteral("Unknown cipher [%1]").arg(flagText(flag));
        return result;
    }

    if (!takeFlag(rest, &flag, "Wrong size Compress", &error))
        return result;
    if (flag == '1') {
        rest = uncompress(rest);
    } else if (flag != '0') {
        error = QStringLiteral("Unknown compressor [%1]").arg(flagText(flag));
        return result;
    }

    if (!takeFlag(rest, &flag, "Wrong size Hash", &error))
        return result;
    if (flag == '1') {
        if (rest.size() <= 4) {
            error = QStringLiteral("Wrong size  Hash size");
            return result;
        }
        const quint32 n = qFromLittleEndian<quint32>(rest.constData());
        rest.remove(0, 4);
        if (n >= quint32(rest.size())) {
            error = QStringLiteral("Wrong size Hash value");
            return result;
        }
        const QByteArray digest = rest.left(int(n));
        rest.remove(0, int(n));
        if (QCryptographicHash::hash(rest, QCryptographicHash::Md5) != digest) {
            error = QStringLiteral("Wrong hash");
            return result;
        }
    } else if (flag != '0') {
        error = QStringLiteral("Unknown hash [%1]").arg(flagText(flag));
        return result;
    }

    result.data = rest;
    return result;
}

} // namespace ParamsCipher
