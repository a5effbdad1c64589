// The sealed envelope against independent references: zlib for the
// compressor layer, OpenSSL's BF-ECB (legacy provider) for the cipher, MD5
// and a Base64 with the URL-safe alphabet built from OpenSSL's encoder.
#include "launchers/paramscipher.h"

#include <QByteArray>
#include <QSet>

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/md5.h>
#include <openssl/provider.h>
#include <zlib.h>

namespace {

// --- references ------------------------------------------------------------

QByteArray refBase64Url(const QByteArray &data)
{
    QByteArray out(4 * ((data.size() + 2) / 3) + 1, '\0');
    const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char *>(out.data()),
                                  reinterpret_cast<const unsigned char *>(data.constData()), data.size());
    out.resize(n);
    out.replace('+', '-').replace('/', '_');
    return out;
}

QByteArray refBase64UrlDecode(QByteArray text)
{
    text.replace('-', '+').replace('_', '/');
    QByteArray out(text.size(), '\0');
    const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char *>(out.data()),
                                  reinterpret_cast<const unsigned char *>(text.constData()), text.size());
    if (n < 0)
        return QByteArray();
    out.resize(n - text.count('='));  // EVP_DecodeBlock keeps the pad bytes as zeros
    return out;
}

QByteArray refBlowfish(const QByteArray &key, const QByteArray &data, bool encrypt, bool pad = true)
{
    static OSSL_PROVIDER *legacy = OSSL_PROVIDER_load(nullptr, "legacy");
    static OSSL_PROVIDER *deflt = OSSL_PROVIDER_load(nullptr, "default");
    (void)legacy;
    (void)deflt;
    EVP_CIPHER *bf = EVP_CIPHER_fetch(nullptr, "BF-ECB", nullptr);
    if (!bf)
        return QByteArray();
    EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
    QByteArray out(data.size() + 16, '\0');
    int len = 0, fin = 0;
    bool ok = EVP_CipherInit_ex(ctx, bf, nullptr, nullptr, nullptr, encrypt ? 1 : 0)
              && EVP_CIPHER_CTX_set_key_length(ctx, key.size())
              && EVP_CipherInit_ex(ctx, nullptr, nullptr, reinterpret_cast<const unsigned char *>(key.constData()),
                                   nullptr, encrypt ? 1 : 0)
              && EVP_CIPHER_CTX_set_padding(ctx, pad ? 1 : 0)
              && EVP_CipherUpdate(ctx, reinterpret_cast<unsigned char *>(out.data()), &len,
                                  reinterpret_cast<const unsigned char *>(data.constData()), data.size())
              && EVP_CipherFinal_ex(ctx, reinterpret_cast<unsigned char *>(out.data()) + len, &fin);
    EVP_CIPHER_CTX_free(ctx);
    EVP_CIPHER_free(bf);
    if (!ok)
        return QByteArray();
    out.resize(len + fin);
    return out;
}

QByteArray refZlib(const QByteArray &data)
{
    uLongf size = compressBound(uLong(data.size()));
    QByteArray out(int(size) + 4, '\0');
    compress2(reinterpret_cast<Bytef *>(out.data() + 4), &size,
              reinterpret_cast<const Bytef *>(data.constData()), uLong(data.size()), 9);
    const quint32 n = quint32(data.size());
    out[0] = char(n >> 24);
    out[1] = char(n >> 16);
    out[2] = char(n >> 8);
    out[3] = char(n);
    out.resize(int(size) + 4);
    return out;
}

QByteArray refUnzlib(const QByteArray &data)
{
    if (data.size() < 4)
        return QByteArray();
    uLongf n = (uchar(data[0]) << 24) | (uchar(data[1]) << 16) | (uchar(data[2]) << 8) | uchar(data[3]);
    QByteArray out(int(n), '\0');
    if (uncompress(reinterpret_cast<Bytef *>(out.data()), &n,
                   reinterpret_cast<const Bytef *>(data.constData() + 4), uLong(data.size() - 4)) != Z_OK)
        return QByteArray();
    out.resize(int(n));
    return out;
}

QByteArray refMd5(const QByteArray &data)
{
    unsigned char digest[16];
    unsigned int len = 0;
    EVP_Digest(data.constData(), size_t(data.size()), digest, &len, EVP_md5(), nullptr);
    return QByteArray(reinterpret_cast<const char *>(digest), int(len));
}

QByteArray le32(quint32 v)
{
    QByteArray b(4, '\0');
    for (int i = 0; i < 4; ++i)
        b[i] = char(v >> (8 * i));
    return b;
}

QByteArray hashLayer(const QByteArray &text)
{
    return "1" + le32(16) + refMd5(text) + text;
}

QByteArray fixedKey()
{
    QByteArray key;
    for (int i = 0; i < 32; ++i)
        key.append(char((i * 37) % 255 - 127));
    return key;
}

// A token built by hand from the references, with every layer present.
QByteArray handToken(const QByteArray &compressorLayer, const QByteArray &key = fixedKey())
{
    const QByteArray ct = refBlowfish(key, compressorLayer, true);
    return "11" + refBase64Url("1" + key.left(16) + ct + key.mid(16));
}

// What a token holds, peeled with the references only.
struct Peeled
{
    QByteArray key;
    char compressorFlag = 0;
    QByteArray text;
    bool ok = false;
};

Peeled peel(const QByteArray &token)
{
    Peeled p;
    if (!token.startsWith("11"))
        return p;
    const QByteArray body = refBase64UrlDecode(token.mid(2));
    if (body.size() <= 33 || body.at(0) != '1')
        return p;
    p.key = body.mid(1, 16) + body.right(16);
    const QByteArray layer = refBlowfish(p.key, body.mid(17, body.size() - 33), false);
    if (layer.isEmpty())
        return p;
    p.compressorFlag = layer.at(0);
    const QByteArray hash = p.compressorFlag == '1' ? refUnzlib(layer.mid(1)) : layer.mid(1);
    if (hash.size() < 21 || hash.at(0) != '1' || hash.mid(1, 4) != le32(16))
        return p;
    p.text = hash.mid(21);
    p.ok = hash.mid(5, 16) == refMd5(p.text);
    return p;
}

QByteArray sample(int size)
{
    QByteArray b(size, '\0');
    quint32 x = 12345;
    for (int i = 0; i < size; ++i) {
        x = x * 1103515245u + 12345u;
        b[i] = char(x >> 23);
    }
    return b;
}

} // namespace

TEST(ParamsCipher, TokensOpenWithTheReferencesAndRoundTrip)
{
    struct Case
    {
        const char *name;
        QByteArray text;
        char compressorFlag;
    };
    const Case cases[] = {
        {"three bytes are stored", QByteArrayLiteral("abc"), '0'},
        {"repetitive text is compressed", QByteArray(1000, 'x'), '1'},
        {"an rdp URL", QByteArrayLiteral("rdp://user@host:3389?server_id=1&/t=VDI-Connection&/cert=ignore"), '0'},
        {"binary with zero bytes", QByteArray("\0\1\2\0\xff\x80", 6), '0'},
        {"random bytes do not compress", sample(4096), '0'},
        {"a long parameter file", QByteArray("[virt-viewer]\ntype=spice\nhost=h\n").repeated(300), '1'},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const QByteArray token = ParamsCipher::encrypt(c.text);
        ASSERT_FALSE(token.isEmpty());
        for (char ch : token)
            ASSERT_TRUE(isalnum(uchar(ch)) || ch == '-' || ch == '_' || ch == '=') << ch;
        const Peeled p = peel(token);
        ASSERT_TRUE(p.ok);
        EXPECT_EQ(p.text, c.text);
        EXPECT_EQ(p.compressorFlag, c.compressorFlag);

        const ParamsCipher::Result r = ParamsCipher::decrypt(token);
        EXPECT_EQ(r.error, QString());
        EXPECT_EQ(r.data, c.text);
    }
}

TEST(ParamsCipher, SizesFollowTheLayers)
{
    // 1 + 4 + 16 + 3 = 24 bytes of hash layer, stored; 25 encrypt to 32; Base64 of 65 is 88.
    EXPECT_EQ(ParamsCipher::encrypt("abc").size(), 90);
    // 11 random bytes: a stored layer of 33 bytes encrypts to 40 (whole padding block past 32).
    EXPECT_EQ(refBase64UrlDecode(ParamsCipher::encrypt(sample(11)).mid(2)).size(), 1 + 32 + 40);
    // 7 random bytes: 29 bytes encrypt to 32.
    EXPECT_EQ(refBase64UrlDecode(ParamsCipher::encrypt(sample(7)).mid(2)).size(), 1 + 32 + 32);
    EXPECT_TRUE(ParamsCipher::encrypt(QByteArray()).isEmpty());
}

TEST(ParamsCipher, EveryTokenHasItsOwnKeyInRange)
{
    QSet<QByteArray> keys;
    for (int i = 0; i < 200; ++i) {
        const QByteArray token = ParamsCipher::encrypt("same text");
        const Peeled p = peel(token);
        ASSERT_TRUE(p.ok);
        ASSERT_EQ(p.key.size(), 32);
        for (char b : p.key) {
            ASSERT_NE(uchar(b), 0x80);
        }
        keys.insert(p.key);
        ASSERT_EQ(ParamsCipher::decrypt(token).data, QByteArray("same text"));
    }
    EXPECT_EQ(keys.size(), 200);
}

TEST(ParamsCipher, HandMadeEnvelopesOpen)
{
    const QByteArray text = "[virt-viewer]\nhost=example\n";
    struct Case
    {
        const char *name;
        QByteArray token;
    };
    const Case cases[] = {
        {"all layers, compressed", handToken("1" + refZlib(hashLayer(text)))},
        {"all layers, stored", handToken("0" + hashLayer(text))},
        {"no encoder", "10" + QByteArray("1") + fixedKey().left(16) + refBlowfish(fixedKey(), "0" + hashLayer(text), true)
                           + fixedKey().mid(16)},
        {"no cipher", "11" + refBase64Url("00" + hashLayer(text))},
        {"no digest", "11" + refBase64Url(QByteArray("000") + text)},
        {"every optional layer absent", "10000" + text},
        {"padding dropped from the Base64 text", handToken("0" + hashLayer(text)).replace("=", "")},
        {"characters outside the alphabet are skipped", handToken("0" + hashLayer(text)).insert(10, "\n \t")},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const ParamsCipher::Result r = ParamsCipher::decrypt(c.token);
        EXPECT_EQ(r.error, QString());
        EXPECT_EQ(r.data, text);
    }
    EXPECT_EQ(ParamsCipher::decrypt("10000x").data, QByteArray("x"));
}

TEST(ParamsCipher, EveryRefusalNamesItsLayer)
{
    const QByteArray text = "abc";
    const QByteArray key = fixedKey();
    QByteArray badDigest = hashLayer(text);
    badDigest[7] = char(badDigest[7] ^ 1);
    QByteArray badZlib = refZlib(hashLayer(text));
    badZlib[8] = char(badZlib[8] ^ 0x55);
    QByteArray hugeLength = refZlib(hashLayer(text));
    hugeLength[0] = char(0xff);

    struct Case
    {
        const char *name;
        QByteArray token;
        QString error;
    };
    const Case cases[] = {
        {"empty", QByteArray(), QStringLiteral("Wrong size Version")},
        {"one byte", "1", QStringLiteral("Wrong size Version")},
        {"version 2", "2" + QByteArray(20, 'A'), QStringLiteral("Unknown version [32]")},
        {"version 0 is refused", "0" + QByteArray(20, 'A'), QStringLiteral("Unknown version [30]")},
        {"negative flag byte", QByteArray("\xfe") + "1", QStringLiteral("Unknown version [-2]")},
        {"no encoder byte", "11", QStringLiteral("Wrong size Encoding")},
        {"encoder 7", "17abc", QStringLiteral("Unknown encoder [37]")},
        {"no cipher byte", "10" + QByteArray("1"), QStringLiteral("Wrong size Cipher")},
        {"cipher x", "10x0", QStringLiteral("Unknown cipher [78]")},
        {"32 key bytes only", "101" + key, QStringLiteral("Wrong size Key")},
        {"one byte of ciphertext", "101" + key.left(16) + "z" + key.mid(16), QStringLiteral("Wrong size Encrypted")},
        {"ciphertext not a block multiple", "101" + key.left(16) + "zzzzz" + key.mid(16),
         QStringLiteral("Wrong size Compress")},
        {"wrong key", "101" + key.left(16) + refBlowfish(QByteArray(32, 'k'), "0" + hashLayer(text), true)
                          + key.mid(16),
         QStringLiteral("Wrong size Compress")},
        {"compressor 9", "1009" + hashLayer(text), QStringLiteral("Unknown compressor [39]")},
        {"no compressor payload", "100" + QByteArray("0"), QStringLiteral("Wrong size Compress")},
        {"damaged zlib stream", handToken("1" + badZlib), QStringLiteral("Wrong size Hash")},
        {"absurd uncompressed length", handToken("1" + hugeLength), QStringLiteral("Wrong size Hash")},
        {"hash 5", "10005" + text, QStringLiteral("Unknown hash [35]")},
        {"digest length cut", "10001" + le32(16), QStringLiteral("Wrong size  Hash size")},
        {"digest without text", "10001" + le32(16) + refMd5(text), QStringLiteral("Wrong size Hash value")},
        {"digest length past the end", "10001" + le32(0xffffffffu) + refMd5(text) + text,
         QStringLiteral("Wrong size Hash value")},
        {"wrong digest", handToken("0" + badDigest), QStringLiteral("Wrong hash")},
        {"digest of another length", "10001" + le32(4) + "abcd" + text, QStringLiteral("Wrong hash")},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const ParamsCipher::Result r = ParamsCipher::decrypt(c.token);
        EXPECT_EQ(r.error, c.error);
        EXPECT_TRUE(r.data.isEmpty());
    }
}
