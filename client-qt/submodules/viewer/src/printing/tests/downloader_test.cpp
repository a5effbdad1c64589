// Print file download: announcements, piece requests, the temporary file.
#include "cupsd_support.h"
#include "gsconverter.h"
#include "printerstorage.h"
#include "printfiledownloader.h"
#include "printprotocoljsonmsg.h"

#include <QDir>
#include <QFileInfo>
#include <QJsonDocument>
#include <QSignalSpy>
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>

#include <atomic>
#include <climits>
#include <thread>

namespace {

QJsonObject announcement(const QString &id, int size, int mss, const QString &printer = QStringLiteral("Office"))
{
    return QJsonObject{{QStringLiteral("id"), id},
                       {QStringLiteral("size"), size},
                       {QStringLiteral("name"), QStringLiteral("doc.pdf")},
                       {QStringLiteral("mss"), mss},
                       {QStringLiteral("mimetype"), QStringLiteral("application/pdf")},
                       {QStringLiteral("meta"), QJsonObject{{QStringLiteral("device-id"), PrintProtocolActionsHelper::deviceId(printer)},
                                                            {QStringLiteral("copies"), 2},
                                                            {QStringLiteral("title"), QStringLiteral("T")}}}};
}

QJsonObject requestData(const QList<QVariant> &args)
{
    const QByteArray payload = args.at(0).toByteArray();
    PrintProtocolJsonMsg msg = PrintProtocolJsonMsg::fromRawData(const_cast<char *>(payload.constData()),
                                                                 (unsigned long long)payload.size());
    EXPECT_EQ(msg.getMethod(), PrintProtocolJsonMsg::SendFile);
    EXPECT_EQ(msg.getType(), PrintProtocolJsonMsg::Request);
    return msg.value(QStringLiteral("data")).toObject();
}

QJsonObject response(const QString &id, int offset, int size, const QByteArray &chunk)
{
    return QJsonObject{{QStringLiteral("id"), id}, {QStringLiteral("offset"), offset},
                       {QStringLiteral("size"), size}, {QStringLiteral("chunk"), QString::fromLatin1(chunk.toBase64())}};
}

class Downloader : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(cupsd.ok());
        ASSERT_TRUE(cupsd.addQueue("Office"));
    }
    PrivateCupsd cupsd;
};

} // namespace

TEST_F(Downloader, PiecesAreRequestedAndWritten)
{
    PrintFileDownloader d;
    QSignalSpy requests(&d, &PrintFileDownloader::sendfileRequest);
    QSignalSpy finished(&d, &PrintFileDownloader::downloadFinished);
    QSignalSpy errors(&d, &PrintFileDownloader::error);
    QByteArray file(1000, '\0');
    for (int i = 0; i < file.size(); ++i)
        file[i] = char(i * 7);
    // An id shaped like a path changes nothing about where the file goes.
    const QString id = QStringLiteral("../../etc/evil.x");
    QString err;
    ASSERT_EQ(d.addPrintFile(announcement(id, 1000, 400), nullptr, &err), id) << err.toStdString();
    const int expected[][2] = {{0, 400}, {400, 400}, {800, 200}};
    for (const auto &e : expected) {
        ASSERT_EQ(requests.size(), 1);
        const QJsonObject r = requestData(requests.takeFirst());
        EXPECT_EQ(r.value(QStringLiteral("offset")).toInt(), e[0]);
        EXPECT_EQ(r.value(QStringLiteral("size")).toInt(), e[1]);
        d.onSendfileResponse(response(id, e[0], e[1], file.mid(e[0], e[1])));
    }
    EXPECT_EQ(errors.size(), 0);
    ASSERT_EQ(finished.size(), 1);
    const auto info = finished.at(0).at(0).value<PrintProtocolActionsHelper::PrintFileInfo>();
    EXPECT_EQ(info.printer, QStringLiteral("Office"));
    EXPECT_EQ(info.copies, 2);
    EXPECT_EQ(QFileInfo(info.filePath).absolutePath(), d.folder());
    EXPECT_FALSE(info.filePath.contains(QStringLiteral("evil")));
    struct stat st{};
    ASSERT_EQ(stat(info.filePath.toUtf8().constData(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(stat(d.folder().toUtf8().constData(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    QFile f(info.filePath);
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    EXPECT_EQ(f.readAll(), file);
    d.removePrintFile(id);
    EXPECT_FALSE(QFileInfo::exists(info.filePath));
    EXPECT_FALSE(d.contains(id));
}

TEST_F(Downloader, RefusedAnnouncements)
{
    PrintFileDownloader d;
    QString err;
    ASSERT_FALSE(d.addPrintFile(announcement(QStringLiteral("a"), 10, 4), nullptr, &err).isEmpty());
    struct Case {
        QJsonObject data;
        const char *error;
    } cases[] = {
        {announcement(QStringLiteral("a"), 10, 4), "id is empty or not found"},
        {announcement(QString(), 10, 4), "id is empty or not found"},
        {announcement(QStringLiteral("b"), 0, 4), "file size is 0"},
        {announcement(QStringLiteral("b"), 10, 0), "maximum segment size is 0"},
        {announcement(QStringLiteral("b"), -10, 4), "file size or maximum segment size is negative"},
        {announcement(QStringLiteral("b"), 10, 4, QStringLiteral("Nope")), "printer is not found"},
    };
    for (const Case &c : cases) {
        err.clear();
        EXPECT_TRUE(d.addPrintFile(c.data, nullptr, &err).isEmpty()) << c.error;
        EXPECT_EQ(err, QString::fromLatin1(c.error));
    }
    QDir folder(d.folder());
    EXPECT_EQ(folder.entryList(QDir::Files).size(), 0);   // nothing was created
}

// A printer that discovery would not offer under the storage is not found.
TEST_F(Downloader, OnlyOfferedPrintersTakeJobs)
{
    ASSERT_TRUE(cupsd.addQueue("Lab"));
    PrinterStorage perPrinter(PrinterStorage::PerPrinter);
    perPrinter.update({{QStringLiteral("Office"), false}});
    PrinterStorage none(PrinterStorage::AllDisabled);
    PrinterStorage all(PrinterStorage::AllEnabled);
    all.update({{QStringLiteral("Office"), false}});
    const struct {
        const char *what;
        PrinterStorage *storage;
        const char *printer;
        bool taken;
    } cases[] = {
        {"no storage", nullptr, "Office", true},
        {"turned off by the user", &perPrinter, "Office", false},
        {"left on", &perPrinter, "Lab", true},
        {"policy: none", &none, "Lab", false},
        {"policy: all", &all, "Office", true},
    };
    PrintFileDownloader d;
    QSignalSpy requests(&d, &PrintFileDownloader::sendfileRequest);
    int n = 0;
    for (const auto &c : cases) {
        const QString id = QString::number(++n);
        QString err;
        const QString got = d.addPrintFile(announcement(id, 10, 4, QString::fromLatin1(c.printer)), c.storage, &err);
        EXPECT_EQ(got.isEmpty(), !c.taken) << c.what;
        EXPECT_EQ(err, c.taken ? QString() : QStringLiteral("printer is not found")) << c.what;
        EXPECT_EQ(d.contains(id), c.taken) << c.what;
    }
    EXPECT_EQ(requests.size(), 3);
}

// The guest cannot make the viewer hold more than the limits: one file's
// size, the transfers in progress and their announced bytes together.
TEST_F(Downloader, TransfersAreBounded)
{
    const PrintLimits limits;
    PrintFileDownloader d;
    QSignalSpy requests(&d, &PrintFileDownloader::sendfileRequest);
    QString err;
    for (int size : {INT_MAX, int(limits.maxFileSize + 1)}) {
        err.clear();
        EXPECT_TRUE(d.addPrintFile(announcement(QStringLiteral("big"), size, 4096), nullptr, &err).isEmpty());
        EXPECT_EQ(err, QStringLiteral("file size is too large")) << size;
    }
    EXPECT_EQ(requests.size(), 0);

    // Two of the largest size fill the bytes in flight exactly.
    const int largest = int(limits.maxFileSize);
    ASSERT_FALSE(d.addPrintFile(announcement(QStringLiteral("l1"), largest, 4096), nullptr, &err).isEmpty());
    ASSERT_FALSE(d.addPrintFile(announcement(QStringLiteral("l2"), largest, 4096), nullptr, &err).isEmpty());
    EXPECT_TRUE(d.addPrintFile(announcement(QStringLiteral("s"), 1, 1), nullptr, &err).isEmpty());
    EXPECT_EQ(err, QStringLiteral("too much data is being downloaded"));
    d.removePrintFile(QStringLiteral("l2"));
    ASSERT_FALSE(d.addPrintFile(announcement(QStringLiteral("s"), 1, 1), nullptr, &err).isEmpty());

    for (int i = 2; i < limits.maxTransfers; ++i)   // l1 and s are in progress
        ASSERT_FALSE(d.addPrintFile(announcement(QStringLiteral("n%1").arg(i), 1, 1), nullptr, &err).isEmpty()) << i;
    err.clear();
    EXPECT_TRUE(d.addPrintFile(announcement(QStringLiteral("one-more"), 1, 1), nullptr, &err).isEmpty());
    EXPECT_EQ(err, QStringLiteral("too many files are being downloaded"));
    EXPECT_EQ(requests.size(), 2 + 1 + (limits.maxTransfers - 2));
    // Nothing was written for any of them.
    EXPECT_EQ(QDir(d.folder()).entryList(QDir::Files).size(), 0);
}

TEST_F(Downloader, BadResponses)
{
    PrintFileDownloader d;
    QSignalSpy errors(&d, &PrintFileDownloader::error);
    QString err;
    ASSERT_FALSE(d.addPrintFile(announcement(QStringLiteral("x"), 10, 4), nullptr, &err).isEmpty());
    struct Case {
        QJsonObject data;
        QString id;
        QString text;
    } cases[] = {
        {response(QStringLiteral("y"), 0, 4, "abcd"), QString(), QStringLiteral("Printer id is invalid")},
        {response(QStringLiteral("x"), 5, 4, "abcd"), QStringLiteral("x"), QStringLiteral("File offset is invalid 5 0")},
        {response(QStringLiteral("x"), 0, 3, "abc"), QStringLiteral("x"), QStringLiteral("Chunk size is invalid 3 4")},
        {response(QStringLiteral("x"), 0, 4, ""), QStringLiteral("x"), QStringLiteral("Chunk is empty")},
        {response(QStringLiteral("x"), 0, 4, QByteArray(64, 'z')), QStringLiteral("x"),
         QStringLiteral("Chunk size is invalid 64 4")},
    };
    for (const Case &c : cases) {
        errors.clear();
        d.onSendfileResponse(c.data);
        ASSERT_EQ(errors.size(), 1) << c.text.toStdString();
        EXPECT_EQ(errors.at(0).at(0).toString(), c.id);
        EXPECT_EQ(errors.at(0).at(1).toString(), c.text);
    }
}

TEST_F(Downloader, DownloadedPostScriptIsPrintedAsPdf)
{
    PrintFileDownloader d;
    QSignalSpy requests(&d, &PrintFileDownloader::sendfileRequest);
    QSignalSpy finished(&d, &PrintFileDownloader::downloadFinished);
    const QByteArray ps("%!PS\n/Helvetica findfont 24 scalefont setfont 72 700 moveto (Kestravon print check) show showpage\n");
    QString err;
    ASSERT_FALSE(d.addPrintFile(announcement(QStringLiteral("job.1"), ps.size(), 7), nullptr, &err).isEmpty());
    while (finished.isEmpty()) {
        ASSERT_EQ(requests.size(), 1);
        const QJsonObject r = requestData(requests.takeFirst());
        const int off = r.value(QStringLiteral("offset")).toInt(), n = r.value(QStringLiteral("size")).toInt();
        d.onSendfileResponse(response(QStringLiteral("job.1"), off, n, ps.mid(off, n)));
    }
    const auto info = finished.at(0).at(0).value<PrintProtocolActionsHelper::PrintFileInfo>();
    ASSERT_TRUE(PrintProtocolActionsHelper::printFile(info, &err)) << err.toStdString();
    std::string copies;
    const std::string spooled = cupsd.waitJob(1, &copies);
    EXPECT_EQ(copies, "2\n");
    ASSERT_EQ(spooled.compare(0, 5, "%PDF-"), 0);
    testkit::TempDir tmp;
    testkit::writeFile(tmp.file("job.pdf"), spooled);
    testkit::ChildProcess::Options opt;
    opt.stdoutFile = tmp.file("text");
    testkit::ChildProcess pdftotext({"/usr/bin/pdftotext", tmp.file("job.pdf"), "-"}, opt);
    ASSERT_EQ(pdftotext.wait(), 0);
    EXPECT_NE(testkit::readFile(tmp.file("text")).find("Kestravon print check"), std::string::npos);
    // The converted file is gone; only the download remains until it is removed.
    EXPECT_EQ(QDir(d.folder()).entryList(QDir::Files).size(), 1);
    d.removePrintFile(QStringLiteral("job.1"));
    EXPECT_EQ(QDir(d.folder()).entryList(QDir::Files).size(), 0);
}

TEST(GSConverter, OutputNamesAndRevision)
{
    testkit::TempDir tmp;
    const QString in = QString::fromStdString(tmp.file("kstv_prt_a.b"));
    EXPECT_EQ(GSConverter::outputPathFor(in), QString::fromStdString(tmp.file("kstv_prt_a.pdfwrite")));
    testkit::writeFile(tmp.file("kstv_prt_a.pdfwrite"), "x");
    testkit::writeFile(tmp.file("kstv_prt_a_1.pdfwrite"), "x");
    EXPECT_EQ(GSConverter::outputPathFor(in), QString::fromStdString(tmp.file("kstv_prt_a_2.pdfwrite")));
    EXPECT_TRUE(GSConverter::revisionAccepted(10000));
    EXPECT_FALSE(GSConverter::revisionAccepted(9999));
    EXPECT_TRUE(GSConverter::checkVersion());
    // Not a document: the conversion fails and leaves no output behind.
    testkit::writeFile(tmp.file("junk"), "this is not postscript (((");
    EXPECT_TRUE(GSConverter::convert2PdfWrite(QString::fromStdString(tmp.file("junk"))).isEmpty());
    EXPECT_FALSE(testkit::fileExists(tmp.file("junk.pdfwrite")));
}

// Documents that never end: the conversion is killed at the time limit or
// when cancelled, leaves no output and no process behind, and the next
// conversion works.
TEST(GSConverter, EndlessDocumentsAreStopped)
{
    testkit::TempDir tmp;
    // The user's temporary folder: whatever Ghostscript keeps there must go
    // with the conversion, stopped or not.
    testkit::TempDir userTmp;
    struct TmpDirVariable {
        const QByteArray saved = qgetenv("TMPDIR");
        ~TmpDirVariable() { saved.isNull() ? qunsetenv("TMPDIR") : qputenv("TMPDIR", saved); }
    } restoreTmpDir;
    qputenv("TMPDIR", QByteArray::fromStdString(userTmp.path()));
    auto leftInUserTmp = [&userTmp] {
        return QDir(QString::fromStdString(userTmp.path())).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden);
    };
    const struct {
        const char *what;
        const char *document;
        bool cancel;
        GSConverter::Result want;
    } cases[] = {
        {"busy loop", "%!PS\n{ 1 pop } loop\n", false, GSConverter::Result::TimedOut},
        {"endless output", "%!PS\n{ (Guest text without end) = } loop\n", false, GSConverter::Result::TimedOut},
        {"cancelled", "%!PS\n{ 1 pop } loop\n", true, GSConverter::Result::Cancelled},
    };
    for (const auto &c : cases) {
        const std::string input = tmp.file("kstv_prt_loop");
        testkit::writeFile(input, c.document);
        GSConverter::Control control;
        control.timeLimit = std::chrono::milliseconds(c.cancel ? 60000 : 1500);
        StopFlag cancel{false};
        control.cancel = &cancel;
        std::thread canceller;
        if (c.cancel)
            canceller = std::thread([&cancel] {
                std::this_thread::sleep_for(std::chrono::milliseconds(500));
                cancel.store(true);
            });
        const auto started = std::chrono::steady_clock::now();
        GSConverter::Result result = GSConverter::Result::Converted;
        EXPECT_TRUE(GSConverter::convert2PdfWrite(QString::fromStdString(input), control, &result).isEmpty()) << c.what;
        const auto took = std::chrono::steady_clock::now() - started;
        if (canceller.joinable())
            canceller.join();
        EXPECT_EQ(result, c.want) << c.what;
        EXPECT_LT(took, std::chrono::seconds(6)) << c.what;
        EXPECT_FALSE(testkit::fileExists(tmp.file("kstv_prt_loop.pdfwrite"))) << c.what;
        EXPECT_EQ(waitpid(-1, nullptr, WNOHANG), -1) << c.what;   // no child left, not even a zombie
        EXPECT_EQ(leftInUserTmp(), QStringList()) << c.what;
    }
    testkit::writeFile(tmp.file("kstv_prt_page"), "%!PS\n72 72 moveto (x) show showpage\n");
    GSConverter::Result result = GSConverter::Result::Failed;
    const QString out = GSConverter::convert2PdfWrite(QString::fromStdString(tmp.file("kstv_prt_page")),
                                                      GSConverter::Control(), &result);
    EXPECT_EQ(result, GSConverter::Result::Converted);
    EXPECT_EQ(testkit::readFile(out.toStdString()).compare(0, 5, "%PDF-"), 0);
}

namespace {

// A page of noise drawn as an image, again and again with one byte changed:
// pdfwrite keeps each image in its scratch files (some 30 MB a second).
const char kEndlessImages[] =
    "%!PS\n/s 300000 string def 0 1 299999 { s exch rand 255 and put } for\n"
    "{ s 0 rand 255 and put 72 72 translate 400 400 scale 1000 300 8 [1000 0 0 300 0 0] { s } image showpage } loop\n";
// Pages of text without end: the output file grows.
const char kEndlessPages[] =
    "%!PS\n/Helvetica findfont 10 scalefont setfont\n"
    "{ 0 1 60 { 72 exch 12 mul 40 add moveto rand 16 string cvs show ( the guest's page without end) show } for "
    "showpage } loop\n";

} // namespace

// Documents that write without end: the conversion ends when one of its
// files reaches the bound of a file (the child ends by SIGXFSZ) or its files
// together reach theirs (also scratch files, where the output stays small),
// long before the time limit, as "too large" and not as another failure; it
// leaves no file and no process behind. A document that fits converts under
// the same bounds.
TEST(GSConverter, DocumentsWritingWithoutEndAreStopped)
{
    testkit::TempDir tmp;
    testkit::TempDir userTmp;
    struct TmpDirVariable {
        const QByteArray saved = qgetenv("TMPDIR");
        ~TmpDirVariable() { saved.isNull() ? qunsetenv("TMPDIR") : qputenv("TMPDIR", saved); }
    } restoreTmpDir;
    qputenv("TMPDIR", QByteArray::fromStdString(userTmp.path()));
    const qint64 MiB = qint64(1) << 20;
    const struct {
        const char *what;
        const char *document;
        qint64 fileLimit;
        qint64 filesLimit;
        GSConverter::Result want;
    } cases[] = {
        {"images, the files together past their bound", kEndlessImages, qint64(512) * MiB, 24 * MiB,
         GSConverter::Result::FilesTooLarge},
        {"images, a scratch file past its bound", kEndlessImages, 8 * MiB, qint64(1024) * MiB,
         GSConverter::Result::FileTooLarge},
        {"text pages, the output past its bound", kEndlessPages, MiB, qint64(1024) * MiB,
         GSConverter::Result::FileTooLarge},
        {"one page under the same bounds", "%!PS\n72 72 moveto (x) show showpage\n", MiB, MiB,
         GSConverter::Result::Converted},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        const std::string input = tmp.file("kstv_prt_writer");
        testkit::writeFile(input, c.document);
        GSConverter::Control control;
        // The program's own time limit: the bounds are reached within seconds.
        control.timeLimit = std::chrono::minutes(2);
        control.fileLimit = c.fileLimit;
        control.filesLimit = c.filesLimit;
        GSConverter::Result result = GSConverter::Result::Failed;
        const QString out = GSConverter::convert2PdfWrite(QString::fromStdString(input), control, &result);
        EXPECT_EQ(result, c.want);
        EXPECT_EQ(waitpid(-1, nullptr, WNOHANG), -1);   // no child left, not even a zombie
        EXPECT_EQ(QDir(QString::fromStdString(userTmp.path())).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden),
                  QStringList());
        if (c.want == GSConverter::Result::Converted) {
            EXPECT_EQ(testkit::readFile(out.toStdString()).compare(0, 5, "%PDF-"), 0);
            QFile::remove(out);
        } else {
            EXPECT_TRUE(out.isEmpty());
            EXPECT_FALSE(testkit::fileExists(tmp.file("kstv_prt_writer.pdfwrite")));
        }
    }
}
