// The legacy transport script comes from the broker: as base64 text it must
// decode to at most the script limit or to nothing, and whatever the two
// expressions find, only a known viewer's bare name may come out as a
// program to start.
#include "connect/legacytransportscript.h"
#include "launchers/remoteviewerfromscript.h"

#include <cstdint>
#include <cstdlib>

namespace {

void check(const QByteArray &text)
{
    const LegacyTransportScript::Parsed parsed = LegacyTransportScript::parse(text);
    if (parsed.viewerMatched != !parsed.viewer.isEmpty() || parsed.parametersMatched != !parsed.parameters.isEmpty())
        abort();
    const QString program = LegacyTransportScript::allowedViewer(parsed.viewer);
    if (!program.isEmpty() && !LegacyTransportScript::knownViewers().contains(program))
        abort();
    // What follows "password=" in the logged copy is the mask or nothing.
    const QString masked = RemoteViewerFromScript::maskedText(QString::fromLatin1(text));
    for (int at = masked.indexOf(QLatin1String("password=")); at >= 0;
         at = masked.indexOf(QLatin1String("password="), at + 1)) {
        const QString rest = masked.mid(at + 9);
        if (!rest.isEmpty() && !rest.startsWith(QLatin1Char('\n')) && !rest.startsWith(QLatin1Char('\r'))
            && !rest.startsWith(QLatin1String("*****")))
            abort();
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QByteArray bytes(reinterpret_cast<const char *>(data), int(size));
    check(bytes);
    const QByteArray decoded = LegacyTransportScript::decode(QString::fromLatin1(bytes));
    if (decoded.size() > LegacyTransportScript::maxScriptSize)
        abort();
    if (!decoded.isNull())
        check(decoded);
    return 0;
}
