#include "core/qblowfish.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/provider.h>

#include <QRandomGenerator>

namespace {

QByteArray hex(const char *text) { return QByteArray::fromHex(text); }

struct Vector {
    const char *key, *plain, *cipher;
};

// Published Blowfish ECB vectors (Eric Young's set).
const Vector kVectors[] = {
    {"0000000000000000", "0000000000000000", "4ef997456198dd78"},
    {"ffffffffffffffff", "ffffffffffffffff", "51866fd5b85ecb8a"},
    {"3000000000000000", "1000000000000001", "7d856f9a613063f2"},
    {"1111111111111111", "1111111111111111", "2466dd878b963c9d"},
    {"0123456789abcdef", "1111111111111111", "61f9c3802281b096"},
    {"1111111111111111", "0123456789abcdef", "7d0cc630afda1ec7"},
    {"fedcba9876543210", "0123456789abcdef", "0aceab0fc6a0a28d"},
    {"7ca110454a1a6e57", "01a1d6d039776742", "59c68245eb05282b"},
    {"0131d9619dc1376e", "5cd54ca83def57da", "b1b8cc0b250f09a0"},
};

class BlowfishVector : public ::testing::TestWithParam<Vector> {};

TEST_P(BlowfishVector, EncryptsAndDecryptsWithoutPadding)
{
    const Vector &v = GetParam();
    QBlowfish bf(hex(v.key));
    EXPECT_EQ(bf.encrypted(hex(v.plain)).toHex(), QByteArray(v.cipher));
    EXPECT_EQ(bf.decrypted(hex(v.cipher)).toHex(), QByteArray(v.plain));
}

INSTANTIATE_TEST_SUITE_P(Published, BlowfishVector, ::testing::ValuesIn(kVectors));

TEST(Blowfish, InitialTablesAreTheDigitsOfPi)
{
    const quint32 *t = QBlowfish::initialTables();
    EXPECT_EQ(t[0], 0x243f6a88u);
    EXPECT_EQ(t[1], 0x85a308d3u);
    EXPECT_EQ(t[17], 0x8979fb1bu);
    EXPECT_EQ(t[18], 0xd1310ba6u);          // S1[0]
    EXPECT_EQ(t[18 + 255], 0x6e85076au);    // S1[255]
    EXPECT_EQ(t[18 + 256], 0x4b7a70e9u);    // S2[0]
    EXPECT_EQ(t[18 + 3 * 256 + 255], 0x3ac372e6u); // S4[255]
}

// OpenSSL's BF-ECB from the legacy provider, no padding.
QByteArray opensslEncrypt(const QByteArray &key, const QByteArray &data)
{
    static OSSL_PROVIDER *legacy = OSSL_PROVIDER_load(nullptr, "legacy");
    static OSSL_PROVIDER *deflt = OSSL_PROVIDER_load(nullptr, "default");
    if (!legacy || !deflt)
        return QByteArray();
    EVP_CIPHER *cipher = EVP_CIPHER_fetch(nullptr, "BF-ECB", nullptr);
    EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
    QByteArray out(data.size() + 16, '\0');
    int len = 0, fin = 0;
    bool ok = cipher && ctx && EVP_EncryptInit_ex(ctx, cipher, nullptr, nullptr, nullptr) == 1
              && EVP_CIPHER_CTX_set_key_length(ctx, key.size()) == 1
              && EVP_EncryptInit_ex(ctx, nullptr, nullptr, reinterpret_cast<const uchar *>(key.constData()), nullptr) == 1
              && EVP_CIPHER_CTX_set_padding(ctx, 0) == 1
              && EVP_EncryptUpdate(ctx, reinterpret_cast<uchar *>(out.data()), &len,
                                   reinterpret_cast<const uchar *>(data.constData()), data.size()) == 1
              && EVP_EncryptFinal_ex(ctx, reinterpret_cast<uchar *>(out.data()) + len, &fin) == 1;
    EVP_CIPHER_CTX_free(ctx);
    EVP_CIPHER_free(cipher);
    if (!ok)
        return QByteArray();
    out.resize(len + fin);
    return out;
}

QByteArray randomBytes(QRandomGenerator &rng, int n)
{
    QByteArray b(n, '\0');
    for (char &c : b)
        c = char(rng.bounded(256));
    return b;
}

TEST(Blowfish, MatchesOpenSslForKeysOfEveryLength)
{
    QRandomGenerator rng(4711);
    for (int keyLen = 4; keyLen <= 56; keyLen += 1) { // OpenSSL's BF accepts 32..448 bits
        const QByteArray key = randomBytes(rng, keyLen);
        const QByteArray clear = randomBytes(rng, 8 * (1 + rng.bounded(8)));
        const QByteArray reference = opensslEncrypt(key, clear);
        ASSERT_FALSE(reference.isEmpty()) << "OpenSSL legacy provider unavailable";
        QBlowfish bf(key);
        EXPECT_EQ(bf.encrypted(clear).toHex(), reference.toHex()) << "key length " << keyLen;
        EXPECT_EQ(bf.decrypted(reference), clear);
    }
}

TEST(Blowfish, PaddingMatchesOpenSslOverThePaddedText)
{
    QRandomGenerator rng(99);
    for (int len = 1; len <= 24; ++len) {
        const QByteArray key = randomBytes(rng, 16);
        const QByteArray clear = randomBytes(rng, len);
        const int n = 8 - len % 8;
        QBlowfish bf(key);
        bf.setPaddingEnabled(true);
        const QByteArray sealed = bf.encrypted(clear);
        EXPECT_EQ(sealed, opensslEncrypt(key, clear + QByteArray(n, char(n))));
        EXPECT_EQ(bf.decrypted(sealed), clear);
    }
}

TEST(Blowfish, EightBytesGainAWholePaddingBlock)
{
    QBlowfish bf("secret key");
    bf.setPaddingEnabled(true);
    const QByteArray sealed = bf.encrypted("12345678");
    ASSERT_EQ(sealed.size(), 16);
    QBlowfish raw("secret key");
    EXPECT_EQ(raw.decrypted(sealed.mid(8)), QByteArray(8, '\x08'));
    EXPECT_TRUE(bf.encrypted(QByteArray()).isEmpty());
}

TEST(Blowfish, RejectsBadInput)
{
    QBlowfish bf("key");
    EXPECT_TRUE(bf.encrypted("1234567").isEmpty()); // no padding, not a multiple of 8
    bf.setPaddingEnabled(true);
    EXPECT_TRUE(bf.decrypted(QByteArray(12, 'x')).isEmpty());
    EXPECT_TRUE(bf.decrypted(QByteArray()).isEmpty());
    QBlowfish empty{QByteArray()};
    EXPECT_TRUE(empty.encrypted("12345678").isEmpty());
}

// Padding that does not check out is refused: a length of 0 or above 8, or
// padding bytes that differ from the length.
TEST(Blowfish, RefusesMalformedPadding)
{
    const QByteArray key("k3y");
    const QByteArray bad[] = {
        QByteArray("abcdefg") + char(0),
        QByteArray("abcdefg") + char(9),
        QByteArray("abcdefgh") + QByteArray(7, '\x10') + char(16),
        QByteArray("abcdef") + char(3) + char(2),
        QByteArray(8, '\xff'),
    };
    for (const QByteArray &clear : bad) {
        QBlowfish raw(key);
        const QByteArray sealed = raw.encrypted(clear);
        ASSERT_EQ(sealed.size(), clear.size());
        QBlowfish padded(key);
        padded.setPaddingEnabled(true);
        EXPECT_TRUE(padded.decrypted(sealed).isEmpty()) << clear.toHex().constData();
    }
    QBlowfish raw(key);
    QBlowfish padded(key);
    padded.setPaddingEnabled(true);
    EXPECT_EQ(padded.decrypted(raw.encrypted(QByteArray("abcde") + QByteArray(3, '\x03'))), QByteArray("abcde"));
}

TEST(Blowfish, WrongKeyFails)
{
    QBlowfish a("right key");
    a.setPaddingEnabled(true);
    const QByteArray sealed = a.encrypted("my password");
    int recovered = 0;
    for (int i = 0; i < 50; ++i) {
        QBlowfish b(QByteArray("wrong key ") + QByteArray::number(i));
        b.setPaddingEnabled(true);
        if (b.decrypted(sealed) == "my password")
            ++recovered;
    }
    EXPECT_EQ(recovered, 0);
}

TEST(Blowfish, OnlyTheFirst72KeyBytesCount)
{
    QRandomGenerator rng(7);
    const QByteArray longKey = randomBytes(rng, 100);
    QBlowfish a(longKey), b(longKey.left(72));
    EXPECT_EQ(a.encrypted("abcdefgh"), b.encrypted("abcdefgh"));
}

} // namespace
