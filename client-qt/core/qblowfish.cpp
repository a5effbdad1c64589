#include "core/qblowfish.h"

#include <QtEndian>
#include <QtGlobal>

#include <cstdint>
#include <vector>

namespace {

constexpr int kSubkeys = 18;
constexpr int kSboxEntries = 256;
constexpr int kTableWords = kSubkeys + 4 * kSboxEntries; // 1042

// Fixed-point number: word 0 is the integer part, word i the i-th 32-bit
// fraction. Four guard words absorb the rounding of the series below.
class Fixed
{
public:
    explicit Fixed(int fractionWords) : w(size_t(fractionWords) + 1, 0u) {}

    static Fixed reciprocal(int fractionWords, uint32_t d)
    {
        Fixed r(fractionWords);
        r.w[0] = 1;
        r.divide(d);
        return r;
    }
    void divide(uint32_t d)
    {
        uint64_t rem = 0;
        for (uint32_t &x : w) {
            const uint64_t cur = (rem << 32) | x;
            x = uint32_t(cur / d);
            rem = cur % d;
        }
    }
    Fixed divided(uint32_t d) const
    {
        Fixed r = *this;
        r.divide(d);
        return r;
    }
    void add(const Fixed &o)
    {
        uint64_t carry = 0;
        for (size_t i = w.size(); i-- > 0;) {
            const uint64_t s = uint64_t(w[i]) + o.w[i] + carry;
            w[i] = uint32_t(s);
            carry = s >> 32;
        }
    }
    void subtract(const Fixed &o)
    {
        int64_t borrow = 0;
        for (size_t i = w.size(); i-- > 0;) {
            int64_t s = int64_t(w[i]) - int64_t(o.w[i]) - borrow;
            borrow = s < 0 ? 1 : 0;
            if (s < 0)
                s += int64_t(1) << 32;
            w[i] = uint32_t(s);
        }
    }
    void multiply(uint32_t m)
    {
        uint64_t carry = 0;
        for (size_t i = w.size(); i-- > 0;) {
            const uint64_t p = uint64_t(w[i]) * m + carry;
            w[i] = uint32_t(p);
            carry = p >> 32;
        }
    }
    bool isZero() const
    {
        for (uint32_t x : w)
            if (x)
                return false;
        return true;
    }

    std::vector<uint32_t> w;
};

// arctan(1/x) = sum (-1)^k / ((2k+1) x^(2k+1))
Fixed arctanInverse(int fractionWords, uint32_t x)
{
    Fixed sum(fractionWords);
    Fixed power = Fixed::reciprocal(fractionWords, x);
    const uint32_t x2 = x * x;
    for (uint32_t k = 0; !power.isZero(); ++k) {
        const Fixed term = power.divided(2 * k + 1);
        if (k % 2 == 0)
            sum.add(term);
        else
            sum.subtract(term);
        power.divide(x2);
    }
    return sum;
}

// Machin's formula: pi = 16 arctan(1/5) - 4 arctan(1/239).
std::vector<quint32> computeTables()
{
    const int guard = 4;
    const int words = kTableWords + guard;
    Fixed pi = arctanInverse(words, 5);
    pi.multiply(4);
    pi.subtract(arctanInverse(words, 239));
    pi.multiply(4);
    return std::vector<quint32>(pi.w.begin() + 1, pi.w.begin() + 1 + kTableWords);
}

inline quint32 readWord(const QByteArray &a, int index)
{
    return qFromBigEndian<quint32>(reinterpret_cast<const uchar *>(a.constData()) + 4 * index);
}

inline void writeWord(QByteArray &a, int index, quint32 value)
{
    qToBigEndian<quint32>(value, reinterpret_cast<uchar *>(a.data()) + 4 * index);
}

QByteArray wordsToBytes(const quint32 *words, int count)
{
    QByteArray out(4 * count, '\0');
    for (int i = 0; i < count; ++i)
        writeWord(out, i, words[i]);
    return out;
}

} // namespace

const quint32 *QBlowfish::initialTables()
{
    static const std::vector<quint32> tables = computeTables();
    return tables.data();
}

QBlowfish::QBlowfish(const QByteArray &key) : key(key) {}

QBlowfish::~QBlowfish() = default;

void QBlowfish::setPaddingEnabled(bool enabled)
{
    paddingEnabled = enabled;
}

bool QBlowfish::isPaddingEnabled() const
{
    return paddingEnabled;
}

bool QBlowfish::init()
{
    if (initialized)
        return true;
    if (key.isEmpty()) {
        qWarning("Cannot init. Key is empty.");
        return false;
    }
    const quint32 *tables = initialTables();
    pArray = wordsToBytes(tables, kSubkeys);
    sBox1 = wordsToBytes(tables + kSubkeys, kSboxEntries);
    sBox2 = wordsToBytes(tables + kSubkeys + kSboxEntries, kSboxEntries);
    sBox3 = wordsToBytes(tables + kSubkeys + 2 * kSboxEntries, kSboxEntries);
    sBox4 = wordsToBytes(tables + kSubkeys + 3 * kSboxEntries, kSboxEntries);

    for (int i = 0; i < 4 * kSubkeys; ++i)
        pArray[i] = char(pArray[i] ^ key[i % key.size()]);

    char block[8] = {0, 0, 0, 0, 0, 0, 0, 0};
    for (int j = 0; j < 4 * kSubkeys; j += 8) {
        coreEncrypt(block);
        memcpy(pArray.data() + j, block, 8);
    }
    for (QByteArray *box : {&sBox1, &sBox2, &sBox3, &sBox4}) {
        for (int j = 0; j < 4 * kSboxEntries; j += 8) {
            coreEncrypt(block);
            memcpy(box->data() + j, block, 8);
        }
    }
    initialized = true;
    return true;
}

quint32 QBlowfish::f(quint32 x) const
{
    const quint32 a = readWord(sBox1, (x >> 24) & 0xff);
    const quint32 b = readWord(sBox2, (x >> 16) & 0xff);
    const quint32 c = readWord(sBox3, (x >> 8) & 0xff);
    const quint32 d = readWord(sBox4, x & 0xff);
    return ((a + b) ^ c) + d;
}

// Sixteen Feistel rounds over one 8-byte block with the subkeys in order;
// decryption is the same network with the subkeys taken backwards.
void QBlowfish::coreCrypt(char *block, bool decrypt)
{
    auto subkey = [&](int k) { return readWord(pArray, decrypt ? 17 - k : k); };
    uchar *b = reinterpret_cast<uchar *>(block);
    quint32 l = qFromBigEndian<quint32>(b);
    quint32 r = qFromBigEndian<quint32>(b + 4);
    for (int i = 0; i < 16; ++i) {
        l ^= subkey(i);
        r ^= f(l);
        qSwap(l, r);
    }
    qSwap(l, r);
    r ^= subkey(16);
    l ^= subkey(17);
    qToBigEndian<quint32>(l, b);
    qToBigEndian<quint32>(r, b + 4);
}

void QBlowfish::coreEncrypt(char *block)
{
    coreCrypt(block, false);
}

void QBlowfish::coreDecrypt(char *block)
{
    coreCrypt(block, true);
}

QByteArray QBlowfish::encrypted(const QByteArray &clearText)
{
    if (clearText.isEmpty())
        return QByteArray();
    QByteArray copy = clearText;
    if (paddingEnabled) {
        const int n = 8 - (copy.size() % 8);
        copy.append(QByteArray(n, char(n)));
    } else if (copy.size() % 8 != 0) {
        qWarning("Cannot encrypt. Clear-text length is not a multiple of 8 and padding is not enabled.");
        return QByteArray();
    }
    if (!init())
        return QByteArray();
    char *data = copy.data();
    for (int i = 0; i < copy.size(); i += 8)
        coreEncrypt(data + i);
    return copy;
}

QByteArray QBlowfish::decrypted(const QByteArray &cipherText)
{
    if (cipherText.isEmpty() || cipherText.size() % 8 != 0 || !init())
        return QByteArray();
    QByteArray copy = cipherText;
    char *data = copy.data();
    for (int i = 0; i < copy.size(); i += 8)
        coreDecrypt(data + i);
    if (paddingEnabled) {
        // A padding length outside 1..8 or a padding byte of another value
        // means a wrong key or damaged data: never hand back a guess.
        const int n = uchar(copy.at(copy.size() - 1));
        if (n < 1 || n > 8)
            return QByteArray();
        for (int i = copy.size() - n; i < copy.size(); ++i) {
            if (uchar(copy.at(i)) != n)
                return QByteArray();
        }
        copy.chop(n);
    }
    return copy;
}
