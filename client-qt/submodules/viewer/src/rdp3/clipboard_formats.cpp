#include "clipboard_formats.h"

#include <QBuffer>
#include <QTextCodec>

#include <cstring>

namespace ClipboardFormats {

namespace {

quint32 u32(const QByteArray &b, int at)
{
    if (at < 0 || at + 4 > b.size())
        return 0;
    const auto *p = reinterpret_cast<const uchar *>(b.constData() + at);
    return quint32(p[0]) | quint32(p[1]) << 8 | quint32(p[2]) << 16 | quint32(p[3]) << 24;
}
quint16 u16(const QByteArray &b, int at)
{
    if (at < 0 || at + 2 > b.size())
        return 0;
    const auto *p = reinterpret_cast<const uchar *>(b.constData() + at);
    return quint16(p[0] | p[1] << 8);
}
quint64 u64(const QByteArray &b, int at)
{
    return quint64(u32(b, at)) | quint64(u32(b, at + 4)) << 32;
}
void put32(QByteArray &b, int at, quint32 v)
{
    for (int i = 0; i < 4; ++i)
        b[at + i] = char((v >> (8 * i)) & 0xff);
}

} // namespace

QVector<ClipboardFileLoader::Item> parseFileGroupDescriptorW(const QByteArray &data)
{
    QVector<ClipboardFileLoader::Item> items;
    if (data.size() < 4)
        return items;
    const quint64 count = u32(data, 0);
    const quint64 present = quint64(data.size() - 4) / kDescriptorSize;
    const quint64 n = std::min(count, present);
    items.reserve(int(n));
    for (quint64 i = 0; i < n; ++i) {
        const int at = 4 + int(i) * kDescriptorSize;
        ClipboardFileLoader::Item item;
        const quint32 attributes = u32(data, at + 36);
        item.isFile = (attributes & 0x10) ? 0 : 1;
        item.creationTime = u64(data, at + 40);
        item.accessTime = u64(data, at + 48);
        item.writeTime = u64(data, at + 56);
        item.size = quint64(u32(data, at + 64)) << 32 | u32(data, at + 68);
        QString name;
        for (int unit = 0; unit < kMaxNameUnits; ++unit) {
            const quint16 c = u16(data, at + 72 + 2 * unit);
            if (!c)
                break;
            name.append(QChar(c));
        }
        item.name = name;
        items.append(item);
    }
    return items;
}

QByteArray fileGroupDescriptorW(const QVector<HostFile> &files)
{
    QByteArray out(4 + files.size() * kDescriptorSize, '\0');
    put32(out, 0, quint32(files.size()));
    for (int i = 0; i < files.size(); ++i) {
        const HostFile &f = files.at(i);
        const int at = 4 + i * kDescriptorSize;
        put32(out, at, 0x4064);
        put32(out, at + 36, f.isFile ? 0x80 : 0x10);
        if (f.lastModified.isValid()) {
            const quint64 t = quint64(ClipboardFileLoader::baseDateTime().msecsTo(f.lastModified)) * 10000;
            put32(out, at + 56, quint32(t));
            put32(out, at + 60, quint32(t >> 32));
        }
        const quint64 size = f.isFile ? f.size : 0;
        put32(out, at + 64, quint32(size >> 32));
        put32(out, at + 68, quint32(size));
        const QString name = f.name.left(kMaxNameUnits - 1);
        for (int u = 0; u < name.size(); ++u) {
            const ushort c = name.at(u).unicode();
            out[at + 72 + 2 * u] = char(c & 0xff);
            out[at + 73 + 2 * u] = char(c >> 8);
        }
    }
    return out;
}

QByteArray bmpFileHeader(const QByteArray &dib)
{
    const quint32 headerSize = u32(dib, 0);
    if (headerSize < 12 || headerSize > quint32(dib.size()))
        return QByteArray();
    quint64 extra = 0;
    if (headerSize == 12) {
        // BITMAPCOREHEADER: RGBTRIPLE colour table.
        const quint16 bpp = u16(dib, 10);
        if (bpp <= 8)
            extra = (quint64(1) << bpp) * 3;
    } else {
        if (headerSize < 40)
            return QByteArray();
        const quint16 bpp = u16(dib, 14);
        const quint32 compression = u32(dib, 16);
        const quint32 used = u32(dib, 32);
        // The three (four) masks follow only a plain BITMAPINFOHEADER; later
        // headers carry them inside.
        if (headerSize == 40 && compression == 3)
            extra += 12;
        else if (headerSize == 40 && compression == 6)
            extra += 16;
        quint64 colours = used;
        if (!colours && bpp <= 8)
            colours = quint64(1) << bpp;
        extra += colours * 4;
    }
    const quint64 offset = 14 + quint64(headerSize) + extra;
    const quint64 fileSize = 14 + quint64(dib.size());
    if (offset > fileSize || fileSize > 0xffffffffu)
        return QByteArray();
    QByteArray header(14, '\0');
    header[0] = 'B';
    header[1] = 'M';
    put32(header, 2, quint32(fileSize));
    put32(header, 10, quint32(offset));
    return header;
}

QImage dibToImage(const QByteArray &dib)
{
    const QByteArray header = bmpFileHeader(dib);
    if (header.isEmpty())
        return QImage();
    // Qt's reader allocates the whole picture first: absurd sizes stop here.
    const quint32 headerSize = u32(dib, 0);
    qint64 w = 0, h = 0;
    if (headerSize == 12) {
        w = u16(dib, 4);
        h = u16(dib, 6);
    } else {
        w = qint32(u32(dib, 4));
        h = qint32(u32(dib, 8));
    }
    if (w <= 0 || h == 0 || w > 32768 || qAbs(h) > 32768 || w * qAbs(h) > 64 * 1024 * 1024)
        return QImage();
    QImage image;
    image.loadFromData(header + dib, "BMP");
    return image;
}

QByteArray imageToDib(const QImage &image, bool v5)
{
    if (image.isNull())
        return QByteArray();
    QByteArray file;
    QBuffer buffer(&file);
    if (!buffer.open(QIODevice::WriteOnly) || !image.save(&buffer, "BMP") || file.size() < 18)
        return QByteArray();
    if (!v5)
        return file.mid(14);
    const quint32 n = u32(file, 14);
    if (n < 12 || 14 + quint64(n) > quint64(file.size()))
        return QByteArray();
    QByteArray block(124, '\0');
    std::memcpy(block.data(), file.constData() + 14, std::min<size_t>(n, 124));
    put32(block, 0, 124);
    if (n < 56) {
        put32(block, 56, 0x73524742); // LCS_sRGB
        put32(block, 108, 4);         // LCS_GM_IMAGES
    } else if (n < 108) {
        put32(block, 108, 4);
    }
    return block + file.mid(14 + int(n));
}

TextLocale textLocale(const QLocale &locale)
{
    struct Entry
    {
        QLocale::Language language;
        quint32 lcid;
        const char *ansi;
        const char *oem;
    };
    static const Entry table[] = {
        {QLocale::Russian, 0x0419, "windows-1251", "IBM 866"},
        {QLocale::Ukrainian, 0x0422, "windows-1251", "IBM 866"},
        {QLocale::Belarusian, 0x0423, "windows-1251", "IBM 866"},
        {QLocale::Kazakh, 0x043f, "windows-1251", "IBM 866"},
        {QLocale::Bulgarian, 0x0402, "windows-1251", "IBM 866"},
        {QLocale::German, 0x0407, "windows-1252", "IBM 850"},
        {QLocale::French, 0x040c, "windows-1252", "IBM 850"},
        {QLocale::Spanish, 0x0c0a, "windows-1252", "IBM 850"},
        {QLocale::Italian, 0x0410, "windows-1252", "IBM 850"},
        {QLocale::Polish, 0x0415, "windows-1250", "IBM 852"},
        {QLocale::Czech, 0x0405, "windows-1250", "IBM 852"},
        {QLocale::Turkish, 0x041f, "windows-1254", "IBM 857"},
        {QLocale::Greek, 0x0408, "windows-1253", "IBM 737"},
        {QLocale::Hebrew, 0x040d, "windows-1255", "IBM 862"},
        {QLocale::Japanese, 0x0411, "Shift_JIS", "Shift_JIS"},
        {QLocale::Chinese, 0x0804, "GBK", "GBK"},
        {QLocale::Korean, 0x0412, "cp949", "cp949"},
    };
    TextLocale result;
    if (locale.language() == QLocale::English && locale.country() == QLocale::UnitedKingdom)
        result.lcid = 0x0809;
    for (const Entry &e : table) {
        if (e.language == locale.language()) {
            result.lcid = e.lcid;
            result.ansiCodec = e.ansi;
            result.oemCodec = e.oem;
            break;
        }
    }
    // A code page this Qt lacks falls back to the Western one, with its own locale id.
    if (!QTextCodec::codecForName(result.ansiCodec) || !QTextCodec::codecForName(result.oemCodec))
        result = TextLocale();
    return result;
}

namespace {
QTextCodec *codecFor(quint32 formatId, const TextLocale &locale)
{
    switch (formatId) {
    case 1:
        return QTextCodec::codecForName(locale.ansiCodec);
    case 7:
        return QTextCodec::codecForName(locale.oemCodec);
    case 13:
        return QTextCodec::codecForName("UTF-16LE");
    default:
        return nullptr;
    }
}
} // namespace

QByteArray encodeText(const QString &text, quint32 formatId, const TextLocale &locale)
{
    QTextCodec *codec = codecFor(formatId, locale);
    if (!codec)
        return QByteArray();
    QStringList lines = text.split(QLatin1Char('\n'));
    for (QString &line : lines)
        if (line.endsWith(QLatin1Char('\r')))
            line.chop(1);
    const QString joined = lines.join(QStringLiteral("\r\n")) + QChar(0);
    QTextEncoder encoder(codec, QTextCodec::IgnoreHeader);
    return encoder.fromUnicode(joined);
}

QString decodeText(const QByteArray &data, quint32 formatId, const TextLocale &locale)
{
    QTextCodec *codec = codecFor(formatId, locale);
    if (!codec)
        return QString();
    int length = 0;
    if (formatId == 13) {
        const int units = data.size() / 2;
        while (length < units && (data.at(2 * length) || data.at(2 * length + 1)))
            ++length;
        length *= 2;
    } else {
        while (length < data.size() && data.at(length))
            ++length;
    }
    QTextDecoder decoder(codec, QTextCodec::IgnoreHeader);
    return decoder.toUnicode(data.constData(), length);
}

} // namespace ClipboardFormats
