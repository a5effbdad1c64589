// The viewer reads its start parameters from files, standard input and URLs
// the client hands it, and protected values out of them: any bytes must give
// a settings map whose keys the parameter grammar allows, a sealed envelope
// that opens or is refused, and protected values that open or read empty.
#include "application/settingsourceresolver.h"
#include "application/storedvalue.h"
#include "application/viewerapplication.h"

#include <QRegularExpression>

#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QByteArray bytes(reinterpret_cast<const char *>(data), int(size));
    static const QRegularExpression key(QStringLiteral("^[0-9a-zA-Z\\-_\\\\]*$"));

    const SettingsMap map = createSettingsFromData(bytes);
    for (auto g = map.constBegin(); g != map.constEnd(); ++g) {
        if (g.key() != g.key().trimmed())
            abort();
        for (auto k = g->constBegin(); k != g->constEnd(); ++k) {
            if (!key.match(k.key()).hasMatch() || k.value() != k.value().trimmed())
                abort();
        }
    }

    ViewerApplication::StartParams params;
    params.detectFromData(bytes);
    if (params.decryptionError && !params.sealed)
        abort();
    if (!params.sealed && params.type == SESSION_RDP)
        abort();

    const QString text = QString::fromUtf8(bytes);
    (void)decrypt(text, QStringLiteral("0f8fad5b-d9cb-469f-a165-70867728950e"), "fuzz");
    (void)isAbsoluteURI(text);
    return 0;
}
