#include "core/qblowfish.h"

#include <QtEndian>
#include <QtGlobal>

#include <algorithm>
#include <cstdint>
#include <vector>

namespace {

constexpr int kSubkeys = 18;
constexpr int kSboxEntries = 256;
constexpr int kTableWords = kSubkeys + 4 * kSboxEntries; // 1042

// Fixed-point numbers of `words` 32-bit words: word 0 is the integer part,
// word i the i-th 32-bit fraction. Four guard words absorb the rounding of
// the series below.
//
// The tables are computed once, on the first key schedule, on whatever
// thread asks first (the GUI thread): each term of a series is therefore
// taken from the first non-zero word of the shrinking power on, in place,
// without a copy of the whole number per term.
using Words = std::vector<uint32_t>;

// x[from..] /= d; returns the index of the first non-zero word left.
size_t divideFrom(uint32_t *x, size_t from, size_t size, uint32_t d)
{
    uint64_t rem = 0;
    for (size_t i = from; i < size; ++i) {
        const uint64_t cur = (rem << 32) | x[i];
        x[i] = uint32_t(cur / d);
        rem = cur % d;
    }
    while (from < size && x[from] == 0)
        ++from;
    return from;
}

// sum += term (or -= when `subtract`), term being zero before `from`.
void accumulate(uint32_t *sum, const uint32_t *term, size_t from, size_t size, bool subtract)
{
    uint64_t carry = 0;
    size_t i = size;
    while (i-- > from) {
        const uint64_t t = uint64_t(term[i]) + carry;
        if (subtract) {
            carry = t > sum[i] ? 1 : 0;
            sum[i] = uint32_t(uint64_t(sum[i]) - t);
        } else {
            const uint64_t r = uint64_t(sum[i]) + t;
            sum[i] = uint32_t(r);
            carry = r >> 32;
        }
    }
    // The carry or borrow runs on into the words above `from`.
    for (i = from; carry != 0 && i-- > 0;) {
        if (subtract) {
            carry = sum[i] == 0 ? 1 : 0;
            sum[i] -= 1;
        } else {
            sum[i] += 1;
            carry = sum[i] == 0 ? 1 : 0;
        }
    }
}

void multiply(Words &x, uint32_t m)
{
    uint64_t carry = 0;
    for (size_t i = x.size(); i-- > 0;) {
        const uint64_t p = uint64_t(x[i]) * m + carry;
        x[i] = uint32_t(p);
        carry = p >> 32;
    }
}

// arctan(1/x) = sum (-1)^k / ((2k+1) x^(2k+1))
Words arctanInverse(size_t words, uint32_t x)
{
    Words sum(words, 0u), power(words, 0u), term(words, 0u);
    power[0] = 1;
    size_t from = divideFrom(power.data(), 0, words, x);
    const uint32_t x2 = x * x;
    for (uint32_t k = 0; from < words; ++k) {
        std::copy(power.begin() + long(from), power.end(), term.begin() + long(from));
        const size_t termFrom = divideFrom(term.data(), from, words, 2 * k + 1);
        accumulate(sum.data(), term.data(), termFrom, words, k % 2 != 0);
        from = divideFrom(power.data(), from, words, x2);
    }
    return sum;
}

// Machin's formula: pi = 16 arctan(1/5) - 4 arctan(1/239).
std::vector<quint32> computeTables()
{
    const size_t guard = 4;
    const size_t words = 1 + kTableWords + guard;
    Words pi = arctanInverse(words, 5);
    multiply(pi, 4);
    const Words small = arctanInverse(words, 239);
    accumulate(pi.data(), small.data(), 0, words, true);
    multiply(pi, 4);
    return std::vector<quint32>(pi.begin() + 1, pi.begin() + 1 + kTableWords);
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
