// Inputs that reach the client's core from outside: bzip2 transport scripts
// from a broker, sealed secrets and stored passwords, start addresses. The
// first byte picks the decoder, the rest is its input. Besides surviving any
// input: a decompressed stream must compress and come back equal, a padded
// decryption that succeeds must encrypt back to the same ciphertext.
#include "core/commandlineurl.h"
#include "core/compressor.h"
#include "core/qblowfish.h"
#include "core/serverauth.h"
#include "core/settings.h"

#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1)
        return 0;
    const QByteArray input(reinterpret_cast<const char *>(data + 1), int(size - 1));
    switch (data[0] % 5) {
    case 0: {
        int error = 0;
        const QByteArray out = Compressor::decompress(input, &error, 1 << 20);
        if (!out.isNull() && Compressor::decompress(Compressor::compress(out)) != out)
            abort();
        break;
    }
    case 1: {
        QBlowfish bf(QByteArrayLiteral("fuzz-key"));
        bf.setPaddingEnabled(true);
        const QByteArray clear = bf.decrypted(input);
        if (!clear.isEmpty() && bf.encrypted(clear) != input)
            abort();
        break;
    }
    case 2:
        Settings::decodeStoredPassword(QString::fromUtf8(input), QStringLiteral("0123abcd"));
        break;
    case 3: {
        const CommandLineUrl a = CommandLineUrl::parseServerUrl(QString::fromUtf8(input));
        const CommandLineUrl b = CommandLineUrl::parseLaunchUrl(QString::fromUtf8(input));
        if ((a.error() == 0) != a.errorText().isEmpty() || (b.error() == 0) != b.errorText().isEmpty())
            abort();
        break;
    }
    case 4: {
        const QList<QByteArray> parts = input.split('\n');
        ServerAuth auth(1, QStringLiteral("a"), QStringLiteral("A"),
                        parts.size() > 0 ? QString::fromUtf8(parts.at(0)) : QString(), QString());
        auth.authMeta.webAuth = parts.size() > 1 ? QString::fromUtf8(parts.at(1)) : QString();
        auth.authMeta.redirectUri = parts.size() > 2 ? QString::fromUtf8(parts.at(2)) : QString();
        auth.authMeta.pkinit_support = parts.size() > 3 ? QString::fromUtf8(parts.at(3)) : QString();
        auth.authMeta.pkinit_login = parts.size() > 4 ? QString::fromUtf8(parts.at(4)) : QString();
        QString why;
        if (!auth.isValid(&why) && why.isEmpty())
            abort();
        break;
    }
    }
    return 0;
}
