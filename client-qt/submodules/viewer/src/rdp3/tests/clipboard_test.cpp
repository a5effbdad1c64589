// The clipboard channel against the scripted RDP server: the viewer's engine
// connects with the clipboard on, and the server checks the exact bytes the
// client sends and drives what the client receives, through the same join to
// the host clipboard that sessions use.

#include "clipboard.h"
#include "clipboard_bridge.h"
#include "clipboard_channel.h"
#include "entrypoints.h"
#include "freerdp-thread.h"
#include "rdp_logs.h"
#include "rdp_test_server.h"

#include <gtest/gtest.h>
#include <testkit/testkit.h>
#include <testkit/skip.h>

#include <QApplication>
#include <QBuffer>
#include <QClipboard>
#include <QDir>
#include <QFile>
#include <QMimeData>
#include <QSignalSpy>
#include <QTest>
#include <QThread>
#include <QTextCodec>
#include <QUrl>

#include <atomic>
#include <future>
#include <cstdlib>
#include <memory>
#include <unistd.h>

namespace {

using rdptest::Bytes;
using rdptest::CliprdrHook;
using rdptest::RdpTestServer;

constexpr uint32_t kServerFileListId = 0xc0de;

Bytes bytes(const QByteArray &b)
{
    return Bytes(b.begin(), b.end());
}
QByteArray qbytes(const Bytes &b)
{
    return QByteArray(reinterpret_cast<const char *>(b.data()), int(b.size()));
}

QByteArray descriptor(const QVector<ClipboardFileLoader::Item> &items)
{
    QByteArray out(4 + items.size() * 592, '\0');
    auto put32 = [&](int at, quint32 v) {
        for (int i = 0; i < 4; ++i)
            out[at + i] = char(v >> (8 * i));
    };
    put32(0, quint32(items.size()));
    for (int i = 0; i < items.size(); ++i) {
        const int at = 4 + 592 * i;
        put32(at, 0x4064);
        put32(at + 36, items[i].isFile ? 0x80 : 0x10);
        put32(at + 64, quint32(items[i].size >> 32));
        put32(at + 68, quint32(items[i].size));
        for (int u = 0; u < items[i].name.size(); ++u) {
            out[at + 72 + 2 * u] = char(items[i].name.at(u).unicode() & 0xff);
            out[at + 73 + 2 * u] = char(items[i].name.at(u).unicode() >> 8);
        }
    }
    return out;
}

class ClipboardSession : public ::testing::Test
{
protected:
    void SetUp() override
    {
        if (testkit::findProgram("openssl").empty())
            TESTKIT_SKIP_MISSING_TOOL() << "openssl";
        ASSERT_TRUE(m_server.start());
        m_server.exportClientEnvironment();
        QApplication::clipboard()->clear();

        m_engine = std::make_unique<EntryPoints>();
        RdpUrl::ArgumentList args;
        for (const char *a : {"/u:kstv", "/p:Secret-42", "/sec:tls", "+clipboard"})
            args.set(QString::fromLatin1(a), RdpUrl::ArgumentList::KeepPosition);
        args.set(QStringLiteral("/v:127.0.0.1:%1").arg(m_server.port()), RdpUrl::ArgumentList::MoveToEnd);
        ASSERT_TRUE(m_engine->setArguments(args));
        m_channel.attach(m_engine.get());
        applyPolicy(m_channel);
        QObject::connect(&m_channel, &ClipboardChannel::clipboardConnected, &m_bridge, &ClipboardBridge::attach);
        QObject::connect(&m_channel, &ClipboardChannel::clipboardConnected, &m_bridge,
                         [this](Clipboard *c) { m_clipboard = c; });
        m_thread = std::make_unique<FreeRDPThread>();
        m_engine->moveToThread(m_thread.get());
        m_thread->start(m_engine->instance());
        ASSERT_TRUE(RdpTestServer::waitUntil([&] {
            return m_clipboard && m_server.cliprdr().ready() && !m_server.cliprdr().clientFormatLists().empty();
        }));
    }
    void TearDown() override
    {
        if (m_thread)
            m_thread->stop();
        m_channel.detach();
        m_thread.reset();
        m_engine.reset();
        m_server.stop();
    }

    /** The session's clipboard policy, set before the thread starts. */
    virtual void applyPolicy(ClipboardChannel &) {}

    // Runs @p fn on the clipboard's thread and waits for it.
    void onClipboard(const std::function<void(Clipboard &)> &fn)
    {
        ASSERT_TRUE(m_clipboard);
        Clipboard *c = m_clipboard;
        QMetaObject::invokeMethod(c, [c, &fn] { fn(*c); }, Qt::BlockingQueuedConnection);
    }

    void setHost(QMimeData *mime)
    {
        const int lists = int(m_server.cliprdr().clientFormatLists().size());
        QApplication::clipboard()->setMimeData(mime);
        ASSERT_TRUE(RdpTestServer::waitUntil(
            [&] { return int(m_server.cliprdr().clientFormatLists().size()) > lists; }));
    }

    CliprdrHook::Response ask(uint32_t formatId)
    {
        const size_t before = m_server.cliprdr().dataResponses().size();
        EXPECT_TRUE(m_server.cliprdr().requestData(formatId));
        EXPECT_TRUE(RdpTestServer::waitUntil([&] { return m_server.cliprdr().dataResponses().size() > before; }));
        const auto responses = m_server.cliprdr().dataResponses();
        return responses.size() > before ? responses[before] : CliprdrHook::Response();
    }

    RdpTestServer m_server;
    std::unique_ptr<EntryPoints> m_engine;
    std::unique_ptr<FreeRDPThread> m_thread;
    ClipboardChannel m_channel;
    ClipboardBridge m_bridge{QApplication::clipboard(), 1};
    QPointer<Clipboard> m_clipboard;
};

TEST_F(ClipboardSession, CapabilitiesAndTheFirstEmptyList)
{
    // The server streams files: the client announces long names, streaming, no paths and huge files.
    EXPECT_EQ(m_server.cliprdr().clientGeneralFlags(), 0x2eu);
    EXPECT_TRUE(m_server.cliprdr().clientFormatLists().front().empty());
}

TEST_F(ClipboardSession, HostTextInEachTextFormat)
{
    onClipboard([](Clipboard &c) { c.setTextLocale(ClipboardFormats::textLocale(QLocale(QLocale::Russian))); });
    auto *mime = new QMimeData;
    mime->setText(QString::fromUtf8("a\nб\r\n"));
    setHost(mime);
    const std::vector<CliprdrHook::Format> expected = {{CF_UNICODETEXT, ""}, {CF_LOCALE, ""}, {CF_TEXT, ""},
                                                       {CF_OEMTEXT, ""}};
    EXPECT_EQ(m_server.cliprdr().clientFormatLists().back(), expected);

    struct Case
    {
        uint32_t id;
        Bytes data;
    } cases[] = {
        {CF_UNICODETEXT, {'a', 0, 0x0d, 0, 0x0a, 0, 0x31, 0x04, 0x0d, 0, 0x0a, 0, 0, 0}},
        {CF_TEXT, {'a', 0x0d, 0x0a, 0xe1, 0x0d, 0x0a, 0}},   // windows-1251
        {CF_OEMTEXT, {'a', 0x0d, 0x0a, 0xa1, 0x0d, 0x0a, 0}}, // IBM 866
        {CF_LOCALE, {0x19, 0x04, 0, 0}},                      // ru-RU, the locale of CF_TEXT
    };
    for (const Case &c : cases) {
        const auto response = ask(c.id);
        EXPECT_TRUE(response.ok) << c.id;
        EXPECT_EQ(response.data, c.data) << c.id;
    }

    // A Western host locale: CF_TEXT in windows-1252 and CF_LOCALE en-US.
    onClipboard([](Clipboard &c) { c.setTextLocale(ClipboardFormats::textLocale(QLocale(QLocale::English))); });
    auto *western = new QMimeData;
    western->setText(QString::fromUtf8("é"));
    setHost(western);
    EXPECT_EQ(ask(CF_TEXT).data, (Bytes{0xe9, 0}));
    EXPECT_EQ(ask(CF_LOCALE).data, (Bytes{0x09, 0x04, 0, 0}));
    EXPECT_EQ(ask(CF_UNICODETEXT).data, (Bytes{0xe9, 0, 0, 0}));
    // A format the client did not announce fails, and the channel goes on.
    EXPECT_FALSE(ask(CF_DIB).ok);
}

TEST_F(ClipboardSession, HostImageAsDibAndDibV5)
{
    QImage image(3, 2, QImage::Format_RGB32);
    image.fill(QColor(10, 20, 30));
    image.setPixel(2, 1, qRgb(200, 100, 50));
    auto *mime = new QMimeData;
    mime->setImageData(image);
    setHost(mime);
    EXPECT_EQ(m_server.cliprdr().clientFormatLists().back(),
              (std::vector<CliprdrHook::Format>{{CF_DIB, ""}, {CF_DIBV5, ""}}));

    QByteArray file;
    QBuffer buffer(&file);
    buffer.open(QIODevice::WriteOnly);
    ASSERT_TRUE(image.save(&buffer, "BMP"));
    const auto dib = ask(CF_DIB);
    ASSERT_TRUE(dib.ok);
    EXPECT_EQ(qbytes(dib.data), file.mid(14));

    const auto v5 = ask(CF_DIBV5);
    ASSERT_TRUE(v5.ok);
    const QByteArray d = qbytes(v5.data);
    const quint32 n = quint32(uchar(file[14]));
    ASSERT_EQ(d.size(), file.size() - 14 - int(n) + 124);
    EXPECT_EQ(quint8(d[0]), 124);
    EXPECT_EQ(d.mid(4, int(n) - 4), file.mid(18, int(n) - 4)); // the encoder's header fields
    EXPECT_EQ(d.mid(56, 4), QByteArray("BGRs"));              // LCS_sRGB
    EXPECT_EQ(quint8(d[108]), 4);                             // LCS_GM_IMAGES
    EXPECT_EQ(d.mid(124), file.mid(14 + int(n)));             // the pixels unchanged
    // What the client sends reads back as the same picture.
    EXPECT_EQ(ClipboardFormats::dibToImage(d).convertToFormat(QImage::Format_RGB32), image);
}

TEST_F(ClipboardSession, ServerTextReachesTheHostAndFailedFormatsDequeue)
{
    // The server lists text and a bitmap but has only the text: the bitmap's
    // failed response ends its request, and the text still reaches the host.
    QTextEncoder encoder(QTextCodec::codecForName("UTF-16LE"), QTextCodec::IgnoreHeader);
    const QByteArray utf16 = encoder.fromUnicode(QStringLiteral("Hi\r\nthere")) + QByteArray(2, '\0');
    m_server.cliprdr().setData(CF_UNICODETEXT, bytes(utf16));
    ASSERT_TRUE(m_server.cliprdr().sendFormatList({{CF_UNICODETEXT, ""}, {CF_DIB, ""}}));
    ASSERT_TRUE(RdpTestServer::waitUntil(
        [&] { return QApplication::clipboard()->text() == QStringLiteral("Hi\r\nthere"); }))
        << QApplication::clipboard()->text().toStdString();
    EXPECT_EQ(m_server.cliprdr().dataRequests(), (std::vector<uint32_t>{CF_UNICODETEXT, CF_DIB}));
    // What the server gave is not announced back to it.
    const size_t lists = m_server.cliprdr().clientFormatLists().size();
    QTest::qWait(200);
    EXPECT_EQ(m_server.cliprdr().clientFormatLists().size(), lists);

    // IBM 866 text from the server, with the host's Russian locale.
    onClipboard([](Clipboard &c) { c.setTextLocale(ClipboardFormats::textLocale(QLocale(QLocale::Russian))); });
    m_server.cliprdr().setData(CF_OEMTEXT, {0xa1, 0xa2, 0, 'x'});
    ASSERT_TRUE(m_server.cliprdr().sendFormatList({{CF_OEMTEXT, ""}}));
    EXPECT_TRUE(RdpTestServer::waitUntil(
        [&] { return QApplication::clipboard()->text() == QString::fromUtf8("бв"); }));
}

TEST_F(ClipboardSession, ABridgeJoiningAfterTheServerAnnouncedStillFetches)
{
    // The channel's notice reaches the GUI thread late when the GUI is busy;
    // the server's list that came before must still reach the host.
    QTextEncoder encoder(QTextCodec::codecForName("UTF-16LE"), QTextCodec::IgnoreHeader);
    m_server.cliprdr().setData(CF_UNICODETEXT, bytes(encoder.fromUnicode(QStringLiteral("early")) + QByteArray(2, '\0')));
    m_bridge.detachClipboard(m_clipboard);
    QObject::disconnect(m_clipboard, nullptr, &m_bridge, nullptr);
    ASSERT_TRUE(m_server.cliprdr().sendFormatList({{CF_UNICODETEXT, ""}}));
    ASSERT_TRUE(RdpTestServer::waitUntil([&] {
        bool listed = false;
        onClipboard([&](Clipboard &c) { listed = !c.getServerFormats().isEmpty(); });
        return listed;
    }));
    QTest::qWait(100);
    EXPECT_TRUE(m_server.cliprdr().dataRequests().empty());

    ClipboardBridge late(QApplication::clipboard(), 2);
    late.attach(m_clipboard);
    EXPECT_TRUE(RdpTestServer::waitUntil([&] { return QApplication::clipboard()->text() == QStringLiteral("early"); }))
        << QApplication::clipboard()->text().toStdString();
    EXPECT_EQ(m_server.cliprdr().dataRequests(), (std::vector<uint32_t>{CF_UNICODETEXT}));
}

TEST_F(ClipboardSession, ServerRequestsAreAnsweredWhileTheClientWaits)
{
    auto *mime = new QMimeData;
    mime->setText(QStringLiteral("x"));
    setHost(mime);
    // The server does not answer the client's request for its text...
    m_server.cliprdr().setAutoAnswer(false);
    ASSERT_TRUE(m_server.cliprdr().sendFormatList({{CF_UNICODETEXT, ""}}));
    ASSERT_TRUE(RdpTestServer::waitUntil([&] { return !m_server.cliprdr().dataRequests().empty(); }));
    // ...and still gets its own request answered.
    const auto response = ask(CF_UNICODETEXT);
    EXPECT_TRUE(response.ok);
    EXPECT_EQ(response.data, (Bytes{'x', 0, 0, 0}));
}

TEST_F(ClipboardSession, AnAnswerToAnAbandonedRequestIsNotTakenForTheNextOne)
{
    // The user copies text in the session, then an image before the server
    // answered the request for the text: the client asks for the image, and
    // the text's late answer must not stand in for it.
    m_server.cliprdr().setAutoAnswer(false);
    ASSERT_TRUE(m_server.cliprdr().sendFormatList({{CF_UNICODETEXT, ""}}));
    ASSERT_TRUE(RdpTestServer::waitUntil([&] { return m_server.cliprdr().dataRequests().size() == 1; }));
    ASSERT_TRUE(m_server.cliprdr().sendFormatList({{CF_DIB, ""}}));
    ASSERT_TRUE(RdpTestServer::waitUntil([&] { return m_server.cliprdr().dataRequests().size() == 2; }));
    EXPECT_EQ(m_server.cliprdr().dataRequests(), (std::vector<uint32_t>{CF_UNICODETEXT, CF_DIB}));

    QImage image(4, 3, QImage::Format_RGB32);
    image.fill(QColor(40, 80, 120));
    QByteArray file;
    QBuffer buffer(&file);
    buffer.open(QIODevice::WriteOnly);
    ASSERT_TRUE(image.save(&buffer, "BMP"));
    QTextEncoder encoder(QTextCodec::codecForName("UTF-16LE"), QTextCodec::IgnoreHeader);
    // The answers come in the order of the requests: the text's, then the image's.
    ASSERT_TRUE(m_server.cliprdr().sendDataResponse(bytes(encoder.fromUnicode(QStringLiteral("stale")) + QByteArray(2, '\0'))));
    ASSERT_TRUE(m_server.cliprdr().sendDataResponse(bytes(file.mid(14))));
    ASSERT_TRUE(RdpTestServer::waitUntil([&] {
        const QMimeData *mime = QApplication::clipboard()->mimeData();
        return mime && mime->hasImage();
    })) << QApplication::clipboard()->text().toStdString();
    EXPECT_EQ(qvariant_cast<QImage>(QApplication::clipboard()->mimeData()->imageData()).convertToFormat(QImage::Format_RGB32),
              image);
    EXPECT_NE(QApplication::clipboard()->text(), QStringLiteral("stale"));

    // The next request is answered as ever.
    m_server.cliprdr().setAutoAnswer(true);
    m_server.cliprdr().setData(CF_UNICODETEXT, bytes(encoder.fromUnicode(QStringLiteral("fresh")) + QByteArray(2, '\0')));
    ASSERT_TRUE(m_server.cliprdr().sendFormatList({{CF_UNICODETEXT, ""}}));
    EXPECT_TRUE(RdpTestServer::waitUntil([&] { return QApplication::clipboard()->text() == QStringLiteral("fresh"); }))
        << QApplication::clipboard()->text().toStdString();
}

TEST_F(ClipboardSession, ServerBitmapsWithMasksAndPalettes)
{
    // 2x1, 32 bits, BI_BITFIELDS with a plain info header: the masks sit between header and pixels.
    QByteArray masked(40 + 12 + 8, '\0');
    auto put = [](QByteArray &b, int at, quint32 v, int n) {
        for (int i = 0; i < n; ++i)
            b[at + i] = char(v >> (8 * i));
    };
    put(masked, 0, 40, 4);
    put(masked, 4, 2, 4);
    put(masked, 8, 1, 4);
    put(masked, 12, 1, 2);
    put(masked, 14, 32, 2);
    put(masked, 16, 3, 4); // BI_BITFIELDS
    put(masked, 40, 0x00ff0000, 4);
    put(masked, 44, 0x0000ff00, 4);
    put(masked, 48, 0x000000ff, 4);
    put(masked, 52, 0x00112233, 4);
    put(masked, 56, 0x00aabbcc, 4);
    // 2x1, 8 bits with two palette entries (biClrUsed 2).
    QByteArray palette(40 + 8 + 4, '\0');
    put(palette, 0, 40, 4);
    put(palette, 4, 2, 4);
    put(palette, 8, 1, 4);
    put(palette, 12, 1, 2);
    put(palette, 14, 8, 2);
    put(palette, 32, 2, 4);
    put(palette, 40, 0x00ff0000, 4); // red
    put(palette, 44, 0x000000ff, 4); // blue
    palette[48] = 1;
    palette[49] = 0;

    struct Case
    {
        const char *name;
        QByteArray dib;
        QRgb first, second;
    } cases[] = {{"bit masks", masked, qRgb(0x11, 0x22, 0x33), qRgb(0xaa, 0xbb, 0xcc)},
                 {"palette", palette, qRgb(0, 0, 0xff), qRgb(0xff, 0, 0)}};
    for (const Case &c : cases) {
        QApplication::clipboard()->clear();
        m_server.cliprdr().setData(CF_DIB, bytes(c.dib));
        ASSERT_TRUE(m_server.cliprdr().sendFormatList({{CF_DIB, ""}}));
        ASSERT_TRUE(RdpTestServer::waitUntil([&] {
            const QMimeData *mime = QApplication::clipboard()->mimeData();
            return mime && mime->hasImage();
        }))
            << c.name;
        const QImage image = QApplication::clipboard()->image();
        ASSERT_EQ(image.size(), QSize(2, 1)) << c.name;
        EXPECT_EQ(image.pixel(0, 0) & 0xffffff, c.first & 0xffffff) << c.name;
        EXPECT_EQ(image.pixel(1, 0) & 0xffffff, c.second & 0xffffff) << c.name;
    }
}

TEST_F(ClipboardSession, HostFilesAreListedAndServed)
{
    testkit::TempDir dir("kstv-clip-host");
    const QString root = QString::fromStdString(dir.path());
    ASSERT_TRUE(QDir(root).mkpath(QStringLiteral("docs/sub")));
    ASSERT_TRUE(testkit::writeFile(dir.file("docs/sub/z.txt"), "zz"));
    ASSERT_TRUE(testkit::writeFile(dir.file("docs/a.txt"), "hello files"));
    auto *mime = new QMimeData;
    mime->setUrls({QUrl::fromLocalFile(root + QStringLiteral("/docs"))});
    mime->setText(QStringLiteral("also text"));
    setHost(mime);
    EXPECT_EQ(m_server.cliprdr().clientFormatLists().back(),
              (std::vector<CliprdrHook::Format>{{Clipboard::FileGroupDescriptorId, "FileGroupDescriptorW"}}));

    const auto list = ask(Clipboard::FileGroupDescriptorId);
    ASSERT_TRUE(list.ok);
    const auto items = ClipboardFormats::parseFileGroupDescriptorW(qbytes(list.data));
    ASSERT_EQ(items.size(), 4);
    const QStringList names = {QStringLiteral("docs"), QStringLiteral("docs\\sub"), QStringLiteral("docs\\sub\\z.txt"),
                               QStringLiteral("docs\\a.txt")};
    for (int i = 0; i < 4; ++i)
        EXPECT_EQ(items[i].name, names[i]);
    EXPECT_EQ(items[0].isFile, 0u);
    EXPECT_EQ(items[3].isFile, 1u);
    EXPECT_EQ(items[3].size, 11u);
    EXPECT_EQ(qbytes(list.data).mid(4, 4), QByteArray("\x64\x40\x00\x00", 4));

    auto &clip = m_server.cliprdr();
    CliprdrHook::FileContentsRequest size;
    size.streamId = 7;
    size.listIndex = 3;
    size.flags = FILECONTENTS_SIZE;
    size.requested = 8;
    CliprdrHook::FileContentsRequest range;
    range.streamId = 8;
    range.listIndex = 3;
    range.flags = FILECONTENTS_RANGE;
    range.position = 6;
    range.requested = 0xffffffff; // capped: never sizes the client's buffer
    CliprdrHook::FileContentsRequest beyond = range;
    beyond.streamId = 9;
    beyond.listIndex = 4;
    for (const auto &r : {size, range, beyond})
        ASSERT_TRUE(clip.requestFileContents(r));
    ASSERT_TRUE(RdpTestServer::waitUntil([&] { return clip.fileContentsResponses().size() == 3; }));
    const auto responses = clip.fileContentsResponses();
    EXPECT_TRUE(responses[0].ok);
    EXPECT_EQ(responses[0].streamId, 7u);
    EXPECT_EQ(responses[0].data, (Bytes{11, 0, 0, 0, 0, 0, 0, 0}));
    EXPECT_TRUE(responses[1].ok);
    EXPECT_EQ(qbytes(responses[1].data), QByteArray("files"));
    EXPECT_FALSE(responses[2].ok);
    EXPECT_EQ(responses[2].streamId, 9u);
}

// The URL's clipboard policy: text only, at most 1 KiB of it.
class ClipboardPolicy : public ClipboardSession
{
protected:
    void applyPolicy(ClipboardChannel &channel) override
    {
        channel.setPolicy(QStringLiteral("1"), QStringLiteral("1"), QStringLiteral("1"));
    }
};

TEST_F(ClipboardPolicy, OnlyAllowedTypesWithinTheSizeLimitCross)
{
    // From the server: the bitmap is never asked for, the text is cut.
    QTextEncoder encoder(QTextCodec::codecForName("UTF-16LE"), QTextCodec::IgnoreHeader);
    const QString longText(3000, QLatin1Char('x'));
    m_server.cliprdr().setData(CF_UNICODETEXT, bytes(encoder.fromUnicode(longText) + QByteArray(2, '\0')));
    ASSERT_TRUE(m_server.cliprdr().sendFormatList({{CF_DIB, ""}, {CF_UNICODETEXT, ""}}));
    ASSERT_TRUE(RdpTestServer::waitUntil([&] { return !QApplication::clipboard()->text().isEmpty(); }));
    EXPECT_EQ(QApplication::clipboard()->text(), QString(1024, QLatin1Char('x')));
    EXPECT_EQ(m_server.cliprdr().dataRequests(), (std::vector<uint32_t>{CF_UNICODETEXT}));

    // To the server: text is announced, and cut as well; an image is not.
    auto *text = new QMimeData;
    text->setText(QString(2000, QLatin1Char('y')));
    setHost(text);
    EXPECT_EQ(m_server.cliprdr().clientFormatLists().back().front().id, uint32_t(CF_UNICODETEXT));
    EXPECT_EQ(ask(CF_UNICODETEXT).data.size(), size_t(2 * 1024 + 2));
    QImage image(2, 2, QImage::Format_RGB32);
    image.fill(Qt::red);
    auto *picture = new QMimeData;
    picture->setImageData(image);
    // FreeRDP does not send the empty list that follows; the server's
    // request for the earlier text then fails, and so does one for a bitmap.
    QApplication::clipboard()->setMimeData(picture);
    EXPECT_TRUE(RdpTestServer::waitUntil([&] { return !ask(CF_UNICODETEXT).ok; }));
    EXPECT_FALSE(ask(CF_DIB).ok);
    EXPECT_FALSE(ask(CF_DIBV5).ok);
}

class ClipboardDownload : public ClipboardSession
{
protected:
    // The server puts @p items on its clipboard; the list itself is fetched
    // only when asked for.
    void announce(const QVector<ClipboardFileLoader::Item> &items)
    {
        QSignalSpy available(&m_bridge, &ClipboardBridge::filesAvailable);
        const size_t requests = m_server.cliprdr().dataRequests().size();
        m_server.cliprdr().setData(kServerFileListId, bytes(descriptor(items)));
        ASSERT_TRUE(m_server.cliprdr().sendFormatList({{kServerFileListId, "FileGroupDescriptorW"}}));
        ASSERT_TRUE(RdpTestServer::waitUntil([&] { return !available.isEmpty(); }));
        EXPECT_TRUE(available.last().first().toBool());
        QTest::qWait(50);
        for (size_t i = requests; i < m_server.cliprdr().dataRequests().size(); ++i)
            EXPECT_NE(m_server.cliprdr().dataRequests()[i], kServerFileListId);
    }
    ClipboardFileLoader *offer(const QVector<ClipboardFileLoader::Item> &items)
    {
        QSignalSpy offered(&m_bridge, &ClipboardBridge::filesOffered);
        announce(items);
        m_bridge.requestFiles();
        EXPECT_TRUE(RdpTestServer::waitUntil([&] { return !offered.isEmpty(); }));
        return offered.isEmpty() ? nullptr : offered.first().first().value<ClipboardFileLoader *>();
    }

    // A download of offered files into a folder of its own, the loader's two ends watched.
    struct Download
    {
        explicit Download(ClipboardFileLoader *loader)
            : loader(loader), completed(loader, &ClipboardFileLoader::completed),
              errors(loader, &ClipboardFileLoader::errorOccurred)
        {
        }
        bool ended() const { return !completed.isEmpty() || !errors.isEmpty(); }

        ClipboardFileLoader *loader;
        testkit::TempDir target{"kstv-clip-target"};
        QSignalSpy completed;
        QSignalSpy errors;
    };

    // The server offers @p items and their download starts, from this (the GUI) thread:
    // the loader runs it on its own. Null when nothing was offered.
    std::unique_ptr<Download> download(const QVector<ClipboardFileLoader::Item> &items)
    {
        ClipboardFileLoader *loader = offer(items);
        if (!loader)
            return nullptr;
        auto started = std::make_unique<Download>(loader);
        EXPECT_TRUE(loader->start(QString::fromStdString(started->target.path())));
        return started;
    }
};

TEST_F(ClipboardDownload, FilesArriveInChunksDespiteDelays)
{
    QByteArray big(10000, '\0');
    for (int i = 0; i < big.size(); ++i)
        big[i] = char(i * 7);
    const QVector<QByteArray> contents = {QByteArray(), big, QByteArray()};
    std::atomic<int> ranges{0};
    m_server.cliprdr().setFileContentsHandler([&](const CliprdrHook::FileContentsRequest &r) {
        CliprdrHook::FileAnswer answer;
        const QByteArray &file = contents.value(int(r.listIndex));
        if (r.flags == FILECONTENTS_SIZE) {
            const quint64 n = quint64(file.size());
            for (int i = 0; i < 8; ++i)
                answer.data.push_back(uint8_t(n >> (8 * i)));
            return answer;
        }
        const QByteArray chunk = file.mid(int(r.position), int(r.requested));
        answer.data = bytes(chunk);
        // The first chunk comes late: the client asks again meanwhile and
        // must write the chunk once.
        if (ranges++ == 0)
            answer.delay = std::chrono::milliseconds(1200);
        return answer;
    });
    QVector<ClipboardFileLoader::Item> items(3);
    items[0] = {0, QStringLiteral("docs"), 0, 0, 0, 0};
    items[1] = {1, QStringLiteral("docs\\a.bin"), 10000, 0, 0, 0};
    items[2] = {1, QStringLiteral("b.txt"), 0, 0, 0, 0};
    const std::unique_ptr<Download> files = download(items);
    ASSERT_TRUE(files);
    ASSERT_TRUE(RdpTestServer::waitUntil([&] { return files->ended(); }));
    ASSERT_TRUE(files->errors.isEmpty()) << files->errors.first().first().toString().toStdString();
    QFile a(QString::fromStdString(files->target.file("docs/a.bin")));
    ASSERT_TRUE(a.open(QIODevice::ReadOnly));
    EXPECT_EQ(a.readAll(), big);
    EXPECT_TRUE(testkit::fileExists(files->target.file("b.txt")));
    EXPECT_FALSE(testkit::fileExists(files->target.file("docs/a.bin.tmp")));
    // Every request asked 4000 bytes at most, sizes asked 8.
    for (const auto &r : m_server.cliprdr().fileContentsRequests())
        EXPECT_EQ(r.requested, r.flags == FILECONTENTS_SIZE ? 8u : 4000u);
}

// FreeRDP calls the server's messages on a channel thread of its own, while
// the clipboard, its loader and their state live on the session's thread:
// every message is handled there (formats, text, the file list, sizes and
// contents), never beside what that thread does with the same state.
TEST_F(ClipboardDownload, TheServersMessagesAreHandledOnTheClipboardsThread)
{
    ASSERT_TRUE(m_clipboard);
    Clipboard *clipboard = m_clipboard;
    QThread *own = clipboard->thread();
    std::atomic<int> seen{0};
    std::atomic<int> foreign{0};
    auto watch = [&] {
        ++seen;
        if (QThread::currentThread() != own)
            ++foreign;
    };
    QObject::connect(clipboard, &Clipboard::guestFormatDataChanged, clipboard, watch, Qt::DirectConnection);
    QObject::connect(clipboard, &Clipboard::guestFileDesriptorStatusChanged, clipboard, watch, Qt::DirectConnection);
    QObject::connect(clipboard, &Clipboard::guestClipboardMimeDataChanged, clipboard, watch, Qt::DirectConnection);
    QObject::connect(clipboard, &Clipboard::fileDescriptorReady, clipboard, watch, Qt::DirectConnection);
    QObject::connect(clipboard, &Clipboard::sizeResponded, clipboard, watch, Qt::DirectConnection);
    QObject::connect(clipboard, &Clipboard::contentsResponded, clipboard, watch, Qt::DirectConnection);

    QTextEncoder encoder(QTextCodec::codecForName("UTF-16LE"), QTextCodec::IgnoreHeader);
    m_server.cliprdr().setData(CF_UNICODETEXT, bytes(encoder.fromUnicode(QStringLiteral("own")) + QByteArray(2, '\0')));
    ASSERT_TRUE(m_server.cliprdr().sendFormatList({{CF_UNICODETEXT, ""}}));
    ASSERT_TRUE(RdpTestServer::waitUntil([&] { return QApplication::clipboard()->text() == QStringLiteral("own"); }));

    m_server.cliprdr().setFileContentsHandler([](const CliprdrHook::FileContentsRequest &r) {
        CliprdrHook::FileAnswer answer;
        if (r.flags == FILECONTENTS_SIZE)
            answer.data = {3, 0, 0, 0, 0, 0, 0, 0};
        else
            answer.data = {'o', 'w', 'n'};
        return answer;
    });
    const std::unique_ptr<Download> files = download({{1, QStringLiteral("own.txt"), 3, 0, 0, 0}});
    ASSERT_TRUE(files);
    ASSERT_TRUE(RdpTestServer::waitUntil([&] { return files->ended(); }));
    EXPECT_TRUE(files->errors.isEmpty());
    // Two format lists (each its formats and files flag), the text, the file
    // list, one size and one range at least.
    EXPECT_GE(seen.load(), 8);
    EXPECT_EQ(foreign.load(), 0);
}

TEST_F(ClipboardDownload, ARefusedFileEndsTheDownloadWithAnError)
{
    m_server.cliprdr().setFileContentsHandler([](const CliprdrHook::FileContentsRequest &r) {
        CliprdrHook::FileAnswer answer;
        if (r.flags == FILECONTENTS_SIZE) {
            answer.data = {4, 0, 0, 0, 0, 0, 0, 0};
            return answer;
        }
        answer.ok = false; // the range fails
        return answer;
    });
    const std::unique_ptr<Download> files = download({{1, QStringLiteral("x.txt"), 4, 0, 0, 0}});
    ASSERT_TRUE(files);
    ASSERT_TRUE(RdpTestServer::waitUntil([&] { return !files->errors.isEmpty(); }));
    EXPECT_TRUE(files->completed.isEmpty());
    EXPECT_FALSE(testkit::fileExists(files->target.file("x.txt")));
}

// The server's two kinds of answer are counted apart: an answer of the wrong
// kind is dropped as unasked, and the real answer that follows still ends its
// request.
TEST_F(ClipboardDownload, AnAnswerOfTheOtherKindLeavesTheRealAnswerItsPlace)
{
    const QByteArray file("own file");
    m_server.cliprdr().setFileContentsHandler([&](const CliprdrHook::FileContentsRequest &r) {
        CliprdrHook::FileAnswer answer;
        if (r.flags == FILECONTENTS_SIZE) {
            for (int i = 0; i < 8; ++i)
                answer.data.push_back(uint8_t(quint64(file.size()) >> (8 * i)));
            return answer;
        }
        // A format-data answer first, on the wire before the range itself.
        EXPECT_TRUE(m_server.cliprdr().sendDataResponse(bytes(QByteArray("not asked for"))));
        answer.data = bytes(file.mid(int(r.position), int(r.requested)));
        return answer;
    });
    const std::unique_ptr<Download> files = download({{1, QStringLiteral("own.txt"), quint64(file.size()), 0, 0, 0}});
    ASSERT_TRUE(files);
    ASSERT_TRUE(RdpTestServer::waitUntil([&] { return files->ended(); }));
    ASSERT_TRUE(files->errors.isEmpty()) << files->errors.first().first().toString().toStdString();
    QFile own(QString::fromStdString(files->target.file("own.txt")));
    ASSERT_TRUE(own.open(QIODevice::ReadOnly));
    EXPECT_EQ(own.readAll(), file);

    // The other way round: a file-contents answer to the client's request for text.
    QTextEncoder encoder(QTextCodec::codecForName("UTF-16LE"), QTextCodec::IgnoreHeader);
    m_server.cliprdr().setAutoAnswer(false);
    const size_t asked = m_server.cliprdr().dataRequests().size();
    ASSERT_TRUE(m_server.cliprdr().sendFormatList({{CF_UNICODETEXT, ""}}));
    ASSERT_TRUE(RdpTestServer::waitUntil([&] { return m_server.cliprdr().dataRequests().size() > asked; }));
    ASSERT_TRUE(m_server.cliprdr().sendFileContentsResponse(0, {8, 0, 0, 0, 0, 0, 0, 0}));
    ASSERT_TRUE(m_server.cliprdr().sendDataResponse(
        bytes(encoder.fromUnicode(QStringLiteral("after")) + QByteArray(2, '\0'))));
    EXPECT_TRUE(RdpTestServer::waitUntil([&] { return QApplication::clipboard()->text() == QStringLiteral("after"); }))
        << QApplication::clipboard()->text().toStdString();
}

TEST_F(ClipboardDownload, AHostileFileListIsNeverOffered)
{
    const QStringList hostile = {QStringLiteral("..\\evil.txt"), QStringLiteral("C:\\Windows\\x.dll"),
                                 QStringLiteral("\\\\server\\share\\x"), QStringLiteral("/etc/passwd"),
                                 QStringLiteral("docs\\..\\..\\x")};
    for (const QString &name : hostile) {
        QSignalSpy offered(&m_bridge, &ClipboardBridge::filesOffered);
        announce({{1, QStringLiteral("fine.txt"), 1, 0, 0, 0}, {1, name, 1, 0, 0, 0}});
        const size_t answered = m_server.cliprdr().dataRequests().size();
        m_bridge.requestFiles();
        ASSERT_TRUE(RdpTestServer::waitUntil([&] { return m_server.cliprdr().dataRequests().size() > answered; }));
        // A later, harmless list is offered: the hostile one was refused, not delayed.
        QTest::qWait(100);
        EXPECT_TRUE(offered.isEmpty()) << name.toStdString();
    }
    EXPECT_TRUE(offer({{1, QStringLiteral("fine.txt"), 1, 0, 0, 0}}));
}

} // namespace

namespace {

// The resident memory of this process, in bytes.
qint64 residentBytes()
{
    QFile statm(QStringLiteral("/proc/self/statm"));
    if (!statm.open(QIODevice::ReadOnly))
        return -1;
    const QList<QByteArray> fields = statm.readAll().split(' ');
    return fields.size() > 1 ? fields[1].toLongLong() * sysconf(_SC_PAGESIZE) : -1;
}

UINT acceptAnything(CliprdrClientContext *, const CLIPRDR_FORMAT_LIST_RESPONSE *)
{
    return CHANNEL_RC_OK;
}

template <class Request>
UINT sendAnyRequest(CliprdrClientContext *, const Request *)
{
    return CHANNEL_RC_OK;
}

} // namespace

// A server that floods the clipboard while the clipboard's thread is busy:
// the messages waiting for that thread hold a bounded amount (answers nobody
// asked for, or of another kind than asked for, are not kept at all; answers
// to real requests past the room end their request as failed ones), and the
// clipboard takes the server's messages again once its thread is free.
TEST(ClipboardFlood, WhatWaitsForTheClipboardsThreadStaysBounded)
{
    constexpr qint64 kMiB = 1024 * 1024;
    const std::string name(255, 'n');
    std::vector<CLIPRDR_FORMAT> formats(16000);
    for (size_t i = 0; i < formats.size(); ++i) {
        formats[i].formatId = 0xC000 + UINT32(i);
        formats[i].formatName = const_cast<char *>(name.c_str());
    }
    std::vector<char> data(16 * kMiB, 'x');
    // Requests the clipboard sent before its thread got busy, each answered by one message.
    const auto askFileList = [](Clipboard &c) { c.requestFileDesriptor(); };
    const auto askSize = [](Clipboard &c) { c.requestSize(1, 0); };
    const auto askNothing = [](Clipboard &) {};
    const auto formatData = [&](CliprdrClientContext &c) {
        CLIPRDR_FORMAT_DATA_RESPONSE r = {};
        r.common.msgFlags = CB_RESPONSE_OK;
        r.common.dataLen = UINT32(data.size());
        r.requestedFormatData = reinterpret_cast<const BYTE *>(data.data());
        c.ServerFormatDataResponse(&c, &r);
    };
    const auto fileContents = [&](CliprdrClientContext &c) {
        CLIPRDR_FILE_CONTENTS_RESPONSE r = {};
        r.common.msgFlags = CB_RESPONSE_OK;
        r.common.dataLen = UINT32(data.size());
        r.streamId = 1;
        r.cbRequested = UINT32(data.size());
        r.requestedData = reinterpret_cast<const BYTE *>(data.data());
        c.ServerFileContentsResponse(&c, &r);
    };
    struct Row
    {
        const char *what;
        std::function<void(Clipboard &)> ask;  // on the clipboard's thread, count times
        std::function<void(CliprdrClientContext &)> send;  // one message
        int count;
    };
    const Row rows[] = {
        {"unasked answers of 16 MiB", askNothing, formatData, 64},
        // Past the room, an answer still ends its request, as a failed one.
        {"answers of 16 MiB to the clipboard's requests", askFileList, formatData, 64},
        {"file contents of 16 MiB to the clipboard's requests", askSize, fileContents, 64},
        // Answers of the other kind are unasked: none of them waits.
        {"file contents of 16 MiB to requests for formats", askFileList, fileContents, 64},
        {"format lists of 8 MiB", askNothing,
         [&](CliprdrClientContext &c) {
             CLIPRDR_FORMAT_LIST list = {};
             list.numFormats = UINT32(formats.size());
             list.formats = formats.data();
             c.ServerFormatList(&c, &list);
         },
         64},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.what);
        CliprdrClientContext context = {};
        context.ClientFormatListResponse = acceptAnything;
        context.ClientFormatDataRequest = sendAnyRequest<CLIPRDR_FORMAT_DATA_REQUEST>;
        context.ClientFileContentsRequest = sendAnyRequest<CLIPRDR_FILE_CONTENTS_REQUEST>;
        QThread own;
        own.start();
        auto *clipboard = new Clipboard(context);
        clipboard->moveToThread(&own);
        // The server's clipboard holds a file list, which the clipboard asks for.
        CLIPRDR_FORMAT files = {kServerFileListId, const_cast<char *>("FileGroupDescriptorW")};
        CLIPRDR_FORMAT_LIST offered = {};
        offered.numFormats = 1;
        offered.formats = &files;
        ASSERT_EQ(context.ServerFormatList(&context, &offered), UINT(CHANNEL_RC_OK));
        QMetaObject::invokeMethod(
            clipboard, [clipboard, &row] { for (int i = 0; i < row.count; ++i) row.ask(*clipboard); },
            Qt::BlockingQueuedConnection);
        // The clipboard's thread is busy until released.
        std::promise<void> release;
        std::shared_future<void> released = release.get_future().share();
        QMetaObject::invokeMethod(clipboard, [released] { released.wait(); }, Qt::QueuedConnection);
        const qint64 before = residentBytes();
        for (int i = 0; i < row.count; ++i)
            row.send(context);  // on this thread: FreeRDP's channel thread in a session
        const qint64 grown = residentBytes() - before;
        release.set_value();
        EXPECT_LT(grown, 300 * kMiB) << grown / kMiB << " MiB wait for the clipboard's thread";
        // Its thread free again (what waited for it handled), the clipboard takes a message of the server.
        QMetaObject::invokeMethod(clipboard, [] {}, Qt::BlockingQueuedConnection);
        std::atomic<int> lastListSize{-1};
        QObject::connect(clipboard, &Clipboard::guestFormatDataChanged, clipboard,
                         [&lastListSize](const QVector<QPair<quint32, QString>> &list) { lastListSize = list.size(); },
                         Qt::DirectConnection);
        CLIPRDR_FORMAT text = {CF_UNICODETEXT, nullptr};
        CLIPRDR_FORMAT_LIST list = {};
        list.numFormats = 1;
        list.formats = &text;
        EXPECT_EQ(context.ServerFormatList(&context, &list), UINT(CHANNEL_RC_OK));
        EXPECT_TRUE(RdpTestServer::waitUntil([&] { return lastListSize.load() == 1; }));
        QMetaObject::invokeMethod(clipboard, [clipboard] { delete clipboard; }, Qt::BlockingQueuedConnection);
        own.quit();
        own.wait();
    }
}

int main(int argc, char **argv)
{
    QApplication app(argc, argv);
    qRegisterMetaType<ClipboardFileLoader *>("ClipboardFileLoader*");
    if (!getenv("KSTV_TEST_CONSOLE_LOG"))
        init_rdp_log();
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
