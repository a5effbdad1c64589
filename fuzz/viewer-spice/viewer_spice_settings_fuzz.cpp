// The first byte chooses the parser; the rest is its text. A stored
// password is "text<TAB>key".
#include "gerrortranslator.h"
#include "qorvachannelprioritiesconfig.h"
#include "qspicesession.h"

#include <QByteArray>
#include <QString>

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1)
        return 0;
    const QByteArray text(reinterpret_cast<const char *>(data + 1), int(size - 1));
    switch (data[0] % 3) {
    case 0: {
        const int tab = text.indexOf('\t');
        const QString password = QString::fromUtf8(tab < 0 ? text : text.left(tab));
        const QString key = tab < 0 ? QString() : QString::fromUtf8(text.mid(tab + 1));
        bool ok = false;
        const QString plain = QSpiceSession::decodePassword(password, key, &ok);
        // A failed decoding never yields a password.
        if (!ok && !plain.isEmpty())
            __builtin_trap();
        break;
    }
    case 1:
        parseChannelsDscp(text);
        break;
    default:
        GErrorTranslator::translate(QString::fromUtf8(text));
        break;
    }
    return 0;
}
