// The session's clipboard policy texts as the broker sends them: the first
// byte says which of the three texts follows (size limit, restriction,
// filter); a restriction is on. Whatever the text, nothing that is no data
// kind ever crosses, and a filter that named no type it knows and no "0"
// lets nothing through.
#include "clipboardsynchronizer.h"

#include <QString>

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1)
        return 0;
    const QString text = QString::fromUtf8(reinterpret_cast<const char *>(data + 1), int(size - 1));
    using T = ClipboardSynchronizer;
    ClipboardSynchronizer model;
    setClipboardFilterRestrict(model, QStringLiteral("1"));
    switch (data[0] % 3) {
    case 0: {
        setClipboardSizeLimit(model, text);
        QString probe(64, QLatin1Char('x'));
        model.adjustText(probe);
        if (probe.size() > 64 || (model.getTextMaxLen() > 0 && probe.size() > model.getTextMaxLen()))
            __builtin_trap();
        break;
    }
    case 1:
        setClipboardFilterRestrict(model, text);
        break;
    default: {
        const bool applied = setClipboardFilter(model, text);
        if (model.getAllowedTypes().contains(T::None))
            __builtin_trap();
        for (int t : model.getAllowedTypes())
            if (!T::getKnownTypes().contains(t))
                __builtin_trap();
        // Closed unless a type was named or "0" lifted the restriction.
        if (applied && model.getAllowedTypes().isEmpty() && !model.isAllTypesAllowed() &&
            (model.isAllowed(T::Text) || model.isAllowed(T::Image)))
            __builtin_trap();
        if (!applied && (model.isAllowed(T::Text) || model.isAllowed(T::RichText)))
            __builtin_trap();
        break;
    }
    }
    for (int t : {-1, 0, 5, 7, 255, 0x7fffffff})
        if (model.isAllowed(T::Type(t)))
            __builtin_trap();
    return 0;
}
