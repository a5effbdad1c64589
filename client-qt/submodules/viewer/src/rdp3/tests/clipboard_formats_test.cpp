// The clipboard's data formats without a channel: the file list, DIBs and
// the code pages of the text formats.

#include "clipboard_formats.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QGuiApplication>

namespace {

using namespace ClipboardFormats;

QByteArray le32(quint32 v)
{
    QByteArray b(4, '\0');
    for (int i = 0; i < 4; ++i)
        b[i] = char(v >> (8 * i));
    return b;
}

TEST(ClipboardFormats, FileListRoundTripAndLayout)
{
    const QDateTime when(QDate(2024, 5, 6), QTime(7, 8, 9, 10), Qt::UTC);
    const QByteArray data = fileGroupDescriptorW({{QStringLiteral("dir"), false, 0, when},
                                                  {QStringLiteral("dir\\файл.txt"), true, 0x123456789ull, when}});
    ASSERT_EQ(data.size(), 4 + 2 * 592);
    EXPECT_EQ(data.left(4), le32(2));
    EXPECT_EQ(data.mid(4, 4), le32(0x4064));
    EXPECT_EQ(data.mid(4 + 36, 4), le32(0x10));
    EXPECT_EQ(data.mid(4 + 592 + 36, 4), le32(0x80));
    EXPECT_EQ(data.mid(4 + 592 + 64, 4), le32(1));          // size, high half
    EXPECT_EQ(data.mid(4 + 592 + 68, 4), le32(0x23456789)); // size, low half
    const auto items = parseFileGroupDescriptorW(data);
    ASSERT_EQ(items.size(), 2);
    EXPECT_EQ(items[0].isFile, 0u);
    EXPECT_EQ(items[0].name, QStringLiteral("dir"));
    EXPECT_EQ(items[1].isFile, 1u);
    EXPECT_EQ(items[1].name, QStringLiteral("dir\\файл.txt"));
    EXPECT_EQ(items[1].size, 0x123456789ull);
    EXPECT_EQ(ClipboardFileLoader::baseDateTime().addMSecs(qint64(items[1].writeTime / 10000)), when);
}

TEST(ClipboardFormats, FileListBadInput)
{
    EXPECT_TRUE(parseFileGroupDescriptorW(QByteArray()).isEmpty());
    EXPECT_TRUE(parseFileGroupDescriptorW(QByteArray(3, '\1')).isEmpty());
    // A count far beyond the data gives the descriptors present, no more.
    QByteArray one = fileGroupDescriptorW({{QStringLiteral("a"), true, 1, QDateTime()}});
    one.replace(0, 4, le32(0xffffffff));
    EXPECT_EQ(parseFileGroupDescriptorW(one).size(), 1);
    EXPECT_EQ(parseFileGroupDescriptorW(one.left(500)).size(), 0);
    // A name without its NUL stops at 260 units.
    QByteArray full = fileGroupDescriptorW({{QStringLiteral("x"), true, 1, QDateTime()}});
    for (int u = 0; u < 260; ++u) {
        full[4 + 72 + 2 * u] = 'n';
        full[4 + 73 + 2 * u] = 0;
    }
    EXPECT_EQ(parseFileGroupDescriptorW(full).first().name.size(), 260);
}

TEST(ClipboardFormats, DibPixelOffsets)
{
    auto info = [](quint32 size, quint16 bpp, quint32 compression, quint32 used) {
        QByteArray h(int(size), '\0');
        h.replace(0, 4, le32(size));
        h.replace(4, 4, le32(1));
        h.replace(8, 4, le32(1));
        h[12] = 1;
        h[14] = char(bpp);
        h.replace(16, 4, le32(compression));
        h.replace(32, 4, le32(used));
        return h;
    };
    const struct
    {
        const char *name;
        QByteArray dib;
        int offset; // 0: refused
    } cases[] = {
        {"24 bits", info(40, 24, 0, 0) + QByteArray(4, '\0'), 14 + 40},
        {"32 bits, bit fields", info(40, 32, 3, 0) + QByteArray(16, '\0'), 14 + 40 + 12},
        {"32 bits, alpha bit fields", info(40, 32, 6, 0) + QByteArray(20, '\0'), 14 + 40 + 16},
        {"8 bits, full table", info(40, 8, 0, 0) + QByteArray(1024 + 4, '\0'), 14 + 40 + 1024},
        {"8 bits, two colours", info(40, 8, 0, 2) + QByteArray(8 + 4, '\0'), 14 + 40 + 8},
        {"1 bit", info(40, 1, 0, 0) + QByteArray(8 + 4, '\0'), 14 + 40 + 8},
        {"V5 with masks inside", info(124, 32, 3, 0) + QByteArray(4, '\0'), 14 + 124},
        {"core header, 4 bits", QByteArray::fromHex("0c000000010001000100" "0400") + QByteArray(48 + 4, '\0'),
         14 + 12 + 48},
        {"table beyond the data", info(40, 8, 0, 0) + QByteArray(10, '\0'), 0},
        {"absurd colour count", info(40, 8, 0, 0x40000000), 0},
        {"header beyond the data", le32(124) + QByteArray(20, '\0'), 0},
        {"tiny header", le32(8) + QByteArray(20, '\0'), 0},
        {"empty", QByteArray(), 0},
    };
    for (const auto &c : cases) {
        const QByteArray header = bmpFileHeader(c.dib);
        if (c.offset == 0) {
            EXPECT_TRUE(header.isEmpty()) << c.name;
            EXPECT_TRUE(dibToImage(c.dib).isNull()) << c.name;
            continue;
        }
        ASSERT_EQ(header.size(), 14) << c.name;
        EXPECT_EQ(header.left(2), QByteArray("BM")) << c.name;
        EXPECT_EQ(header.mid(2, 4), le32(quint32(14 + c.dib.size()))) << c.name;
        EXPECT_EQ(header.mid(10, 4), le32(quint32(c.offset))) << c.name;
    }
    // Absurd dimensions never reach the image reader.
    QByteArray huge = info(40, 24, 0, 0) + QByteArray(4, '\0');
    huge.replace(4, 4, le32(30000));
    huge.replace(8, 4, le32(30000));
    EXPECT_TRUE(dibToImage(huge).isNull());
}

TEST(ClipboardFormats, TextCodePagesFollowTheLocale)
{
    const struct
    {
        QLocale locale;
        quint32 lcid;
        QByteArray ansi, oem;
    } cases[] = {
        {QLocale(QLocale::Russian, QLocale::Russia), 0x0419, "windows-1251", "IBM 866"},
        {QLocale(QLocale::English, QLocale::UnitedStates), 0x0409, "windows-1252", "IBM 437"},
        {QLocale(QLocale::English, QLocale::UnitedKingdom), 0x0809, "windows-1252", "IBM 437"},
        {QLocale(QLocale::German, QLocale::Germany), 0x0407, "windows-1252", "IBM 850"},
        {QLocale(QLocale::Polish, QLocale::Poland), 0x0415, "windows-1250", "IBM 852"},
        {QLocale::c(), 0x0409, "windows-1252", "IBM 437"},
    };
    for (const auto &c : cases) {
        const TextLocale t = textLocale(c.locale);
        EXPECT_EQ(t.lcid, c.lcid) << c.locale.name().toStdString();
        EXPECT_EQ(t.ansiCodec, c.ansi) << c.locale.name().toStdString();
        EXPECT_EQ(t.oemCodec, c.oem) << c.locale.name().toStdString();
    }
    const TextLocale ru = textLocale(QLocale(QLocale::Russian));
    const struct
    {
        const char *text;
        quint32 id;
        QByteArray bytes;
    } texts[] = {
        {"a\nb", 13, QByteArray("a\0\r\0\n\0b\0\0\0", 10)},
        {"a\r\nb", 13, QByteArray("a\0\r\0\n\0b\0\0\0", 10)},
        {"a\n", 1, QByteArray("a\r\n\0", 4)},
        {"Жж", 1, QByteArray("\xc6\xe6\0", 3)},
        {"Жж", 7, QByteArray("\x86\xa6\0", 3)},
        {"", 13, QByteArray(2, '\0')},
    };
    for (const auto &t : texts) {
        EXPECT_EQ(encodeText(QString::fromUtf8(t.text), t.id, ru), t.bytes) << t.text;
        QString expected = QString::fromUtf8(t.text);
        expected.replace(QStringLiteral("\r\n"), QStringLiteral("\n")).replace(QStringLiteral("\n"), QStringLiteral("\r\n"));
        EXPECT_EQ(decodeText(t.bytes + QByteArray("junk"), t.id, ru), expected) << t.text;
    }
    // UTF-16 without a NUL stops at the data's end; an odd byte is dropped.
    EXPECT_EQ(decodeText(QByteArray("h\0i\0!", 5), 13, ru), QStringLiteral("hi"));
    EXPECT_TRUE(encodeText(QStringLiteral("x"), 8, ru).isEmpty());
}

TEST(ClipboardFormats, DibV5KeepsThePixels)
{
    QImage image(5, 3, QImage::Format_ARGB32);
    image.fill(qRgba(1, 2, 3, 255));
    image.setPixel(4, 2, qRgba(250, 128, 0, 255));
    const QByteArray dib = imageToDib(image, false);
    const QByteArray v5 = imageToDib(image, true);
    ASSERT_FALSE(dib.isEmpty());
    ASSERT_FALSE(v5.isEmpty());
    EXPECT_EQ(v5.left(4), le32(124));
    EXPECT_EQ(dibToImage(dib).convertToFormat(QImage::Format_ARGB32), image);
    EXPECT_EQ(dibToImage(v5).convertToFormat(QImage::Format_ARGB32), image);
    EXPECT_TRUE(imageToDib(QImage(), true).isEmpty());
}

} // namespace

int main(int argc, char **argv)
{
    QGuiApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
