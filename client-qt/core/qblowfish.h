#ifndef KSTV_CORE_QBLOWFISH_H
#define KSTV_CORE_QBLOWFISH_H

#include <QByteArray>

/**
 * Blowfish (64-bit blocks, 16 rounds) in ECB mode, every 8-byte block on its
 * own, with optional padding: n bytes of value n (1..8) appended on
 * encryption, checked and stripped on decryption.
 *
 * The output of encrypted() equals any standard Blowfish ECB implementation
 * over the padded input. One object per key; the key schedule is computed on
 * first use. An object is used by one thread at a time.
 */
class QBlowfish
{
public:
    explicit QBlowfish(const QByteArray &key);
    ~QBlowfish();

    void setPaddingEnabled(bool enabled);
    bool isPaddingEnabled() const;

    /** The ciphertext, or an empty array on failure. */
    QByteArray encrypted(const QByteArray &clearText);
    /** The clear text, or an empty array on failure (including bad padding). */
    QByteArray decrypted(const QByteArray &cipherText);

    /** The standard initial tables (the fractional hexadecimal digits of pi):
     *  18 subkeys then four S-boxes of 256 entries, 1042 words in all. */
    static const quint32 *initialTables();

private:
    bool init();
    void coreCrypt(char *block, bool decrypt);
    void coreEncrypt(char *block);
    void coreDecrypt(char *block);
    quint32 f(quint32 x) const;

    QByteArray key;
    bool initialized = false;
    bool paddingEnabled = false;
    QByteArray pArray;
    QByteArray sBox1;
    QByteArray sBox2;
    QByteArray sBox3;
    QByteArray sBox4;
};

#endif
