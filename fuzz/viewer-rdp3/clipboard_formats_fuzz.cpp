// Clipboard data comes from the server: any bytes must parse as a file list
// and as a DIB without reading past the data, with every file-list entry
// inside the data and a pixel offset inside the bitmap.
#include "clipboard_formats.h"

#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QByteArray bytes = QByteArray::fromRawData(reinterpret_cast<const char *>(data), int(size));

    const auto items = ClipboardFormats::parseFileGroupDescriptorW(bytes);
    if (size < 4 ? !items.isEmpty() : quint64(items.size()) > (size - 4) / 592)
        abort();
    for (const auto &item : items) {
        if (item.name.size() > 260 || item.name.contains(QChar(0)) || item.isFile > 1)
            abort();
    }

    const QByteArray header = ClipboardFormats::bmpFileHeader(bytes);
    if (!header.isEmpty()) {
        const auto *h = reinterpret_cast<const uchar *>(header.constData());
        const quint32 offset = quint32(h[10]) | quint32(h[11]) << 8 | quint32(h[12]) << 16 | quint32(h[13]) << 24;
        if (header.size() != 14 || offset < 14 + 12 || offset > 14 + size)
            abort();
    }
    const QImage image = ClipboardFormats::dibToImage(bytes);
    if (!image.isNull() && header.isEmpty())
        abort();
    return 0;
}
