#pragma once

// The clipboard channel's data formats, apart from the channel: the
// "FileGroupDescriptorW" file list, device-independent bitmaps and the
// code pages of the text formats.

#include "clipboard_file_loader.h"

#include <QByteArray>
#include <QFileInfo>
#include <QImage>
#include <QLocale>
#include <QString>
#include <QVector>

namespace ClipboardFormats {

constexpr int kDescriptorSize = 592;
constexpr int kMaxNameUnits = 260;

/** Parses "FileGroupDescriptorW" data. A count beyond the data is cut to the
 *  descriptors present; a count that cannot be read gives an empty list. */
QVector<ClipboardFileLoader::Item> parseFileGroupDescriptorW(const QByteArray &data);

struct HostFile
{
    QString name; ///< relative, "/" separated
    bool isFile = true;
    quint64 size = 0;
    QDateTime lastModified;
};
QByteArray fileGroupDescriptorW(const QVector<HostFile> &files);

/** A DIB (CF_DIB or CF_DIBV5 data) as an image: the pixels start after the
 *  header, its bit masks and its colour table. Null for data that is not a
 *  well-formed DIB. */
QImage dibToImage(const QByteArray &dib);
/** The BMP file header that turns @p dib into a file; empty when the DIB is malformed. */
QByteArray bmpFileHeader(const QByteArray &dib);
/** An image as CF_DIB data, or with a 124-byte BITMAPV5HEADER as CF_DIBV5 data. */
QByteArray imageToDib(const QImage &image, bool v5);

/** The Windows locale id and code pages that stand for a host locale. */
struct TextLocale
{
    quint32 lcid = 0x0409;
    QByteArray ansiCodec = "windows-1252";
    QByteArray oemCodec = "IBM 437";
};
TextLocale textLocale(const QLocale &locale);

/** Host text as clipboard text of format id 1 (CF_TEXT, ANSI), 7 (CF_OEMTEXT)
 *  or 13 (CF_UNICODETEXT): CR LF line ends and a terminating NUL. */
QByteArray encodeText(const QString &text, quint32 formatId, const TextLocale &locale);
/** Clipboard text up to its first NUL. */
QString decodeText(const QByteArray &data, quint32 formatId, const TextLocale &locale);

} // namespace ClipboardFormats
