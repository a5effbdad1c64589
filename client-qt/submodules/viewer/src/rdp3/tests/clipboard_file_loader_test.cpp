// The file downloader on its own: the test plays the clipboard channel,
// answering its size and range requests.

#include "clipboard_file_loader.h"

#include <gtest/gtest.h>
#include <testkit/testkit.h>

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QSignalSpy>
#include <QThread>

#include <csignal>
#include <sys/resource.h>

namespace {

using Item = ClipboardFileLoader::Item;

QString path(const testkit::TempDir &dir, const char *name)
{
    return QString::fromStdString(dir.file(name));
}

bool waitFor(const std::function<bool()> &condition)
{
    return testkit::waitUntil(
        [&] {
            QCoreApplication::processEvents();
            return condition();
        },
        std::chrono::seconds(20));
}

// Answers every request of the loader at once from @p files (by item index).
struct Server : QObject
{
    Server(ClipboardFileLoader &loader, QVector<QByteArray> files) : m_loader(loader), m_files(std::move(files))
    {
        connect(&loader, &ClipboardFileLoader::sizeRequested, this, [this](int stream, int index) {
            ++sizeRequests;
            if (answer)
                m_loader.currentItemUpdateSize(stream, qulonglong(m_files.value(index).size()));
        });
        connect(&loader, &ClipboardFileLoader::contentsRequested, this,
                [this](int stream, int index, qulonglong offset, qulonglong count) {
                    ++rangeRequests;
                    if (beforeRange)
                        beforeRange();
                    if (answer)
                        m_loader.currentItemHandleContents(stream, m_files.value(index).mid(int(offset), int(count)));
                });
    }
    ClipboardFileLoader &m_loader;
    QVector<QByteArray> m_files;
    bool answer = true;
    int sizeRequests = 0;
    int rangeRequests = 0;
    std::function<void()> beforeRange;
};

TEST(ClipboardFileLoader, NamesOutsideTheTargetAreRefused)
{
    const struct
    {
        const char *name;
        bool safe;
    } cases[] = {
        {"a.txt", true},
        {"docs\\a.txt", true},
        {"docs/sub/a.txt", true},
        {"..a", true},
        {"..", false},
        {"..\\evil", false},
        {"docs\\..\\..\\evil", false},
        {"docs\\.\\a", false},
        {"\\rooted", false},
        {"/etc/passwd", false},
        {"\\\\server\\share\\x", false},
        {"C:\\Windows\\x.dll", false},
        {"C:relative", false},
        {"a\\\\b", false},
        {"", false},
        {"stream:name", false},
        {"line\nbreak", false},
    };
    for (const auto &c : cases)
        EXPECT_EQ(ClipboardFileLoader::isSafeName(QString::fromUtf8(c.name)), c.safe) << c.name;
    EXPECT_FALSE(ClipboardFileLoader::isSafeName(QString(260, QLatin1Char('a'))));

    ClipboardFileLoader loader;
    EXPECT_FALSE(loader.setItemList({{1, QStringLiteral("ok"), 0, 0, 0, 0}, {1, QStringLiteral("..\\x"), 0, 0, 0, 0}}));
    EXPECT_TRUE(loader.getItemList().isEmpty());
    // A directory entry is checked as well.
    EXPECT_FALSE(loader.setItemList({{0, QStringLiteral("C:\\x"), 0, 0, 0, 0}}));
}

TEST(ClipboardFileLoader, DownloadsTheWorkedExample)
{
    QByteArray a(10000, 'a');
    ClipboardFileLoader loader;
    Server server(loader, {QByteArray(), a, QByteArray()});
    ASSERT_TRUE(loader.setItemList({{0, QStringLiteral("docs"), 0, 0, 0, 0},
                                    {1, QStringLiteral("docs\\a.txt"), 10000, 0, 0, 130000000000000000ull},
                                    {1, QStringLiteral("b.txt"), 0, 0, 0, 0}}));
    testkit::TempDir dir("kstv-loader");
    QSignalSpy progress(&loader, &ClipboardFileLoader::progress);
    QSignalSpy completed(&loader, &ClipboardFileLoader::completed);
    QSignalSpy stopped(&loader, &ClipboardFileLoader::stopped);
    EXPECT_TRUE(loader.start(QString::fromStdString(dir.path())));
    // Every answer came at once: the download is done when start returns.
    EXPECT_EQ(completed.size(), 1);
    EXPECT_EQ(stopped.size(), 1);
    EXPECT_EQ(server.sizeRequests, 2);
    EXPECT_EQ(server.rangeRequests, 4); // three for a.txt, one for the empty b.txt
    ASSERT_FALSE(progress.isEmpty());
    EXPECT_EQ(progress.last().at(0).toULongLong(), 10000u);
    EXPECT_EQ(progress.last().at(1).toULongLong(), 10000u);
    QFile file(path(dir, "docs/a.txt"));
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    EXPECT_EQ(file.readAll(), a);
    EXPECT_TRUE(QFileInfo::exists(path(dir, "b.txt")));
    // The write time of the item, a FILETIME, is the file's.
    EXPECT_EQ(QFileInfo(file).lastModified().toUTC(),
              ClipboardFileLoader::baseDateTime().addMSecs(13000000000000ll));
    EXPECT_FALSE(loader.isInProgress());
}

TEST(ClipboardFileLoader, StartChecksRefuseWithoutTouchingFiles)
{
    testkit::TempDir dir("kstv-loader");
    ASSERT_TRUE(testkit::writeFile(dir.file("taken.txt"), "x"));
    ASSERT_TRUE(testkit::writeFile(dir.file("half.txt.tmp"), "x"));
    ASSERT_TRUE(testkit::writeFile(dir.file("plain"), "x"));
    const struct
    {
        QString dir;
        QVector<Item> items;
        QString error;
    } cases[] = {
        {path(dir, "missing"), {}, QStringLiteral("Download directory doesn't exist")},
        {path(dir, "plain"), {}, QStringLiteral("Path doesn`t point to directory")},
        {QString::fromStdString(dir.path()), {{0, QStringLiteral("d1"), 0, 0, 0, 0}, {1, QStringLiteral("taken.txt"), 1, 0, 0, 0}},
         QStringLiteral("File taken.txt already exist")},
        // A leftover temporary file is not overwritten either.
        {QString::fromStdString(dir.path()), {{1, QStringLiteral("half.txt"), 1, 0, 0, 0}},
         QStringLiteral("File half.txt already exist")},
    };
    for (const auto &c : cases) {
        ClipboardFileLoader loader;
        Server server(loader, {});
        ASSERT_TRUE(loader.setItemList(c.items));
        QSignalSpy errors(&loader, &ClipboardFileLoader::errorOccurred);
        EXPECT_FALSE(loader.start(c.dir)) << c.error.toStdString();
        ASSERT_EQ(errors.size(), 1);
        EXPECT_EQ(errors.first().first().toString(), c.error);
        EXPECT_EQ(server.sizeRequests, 0);
    }
    EXPECT_EQ(testkit::readFile(dir.file("half.txt.tmp")), "x");
}

TEST(ClipboardFileLoader, ASymbolicLinkInTheTargetLeadsNowhere)
{
    testkit::TempDir dir("kstv-loader");
    testkit::TempDir outside("kstv-loader-outside");
    ASSERT_TRUE(QFile::link(QString::fromStdString(outside.path()), path(dir, "link")));
    ClipboardFileLoader loader;
    Server server(loader, {QByteArray("data")});
    ASSERT_TRUE(loader.setItemList({{1, QStringLiteral("link\\x.txt"), 4, 0, 0, 0}}));
    QSignalSpy errors(&loader, &ClipboardFileLoader::errorOccurred);
    QSignalSpy completed(&loader, &ClipboardFileLoader::completed);
    loader.start(QString::fromStdString(dir.path()));
    EXPECT_EQ(errors.size(), 1);
    EXPECT_TRUE(completed.isEmpty());
    EXPECT_FALSE(testkit::fileExists(outside.file("x.txt")));
    EXPECT_FALSE(testkit::fileExists(outside.file("x.txt.tmp")));
}

TEST(ClipboardFileLoader, AFailedRenameEndsWithAnErrorNeverCompleted)
{
    testkit::TempDir dir("kstv-loader");
    ClipboardFileLoader loader;
    Server server(loader, {QByteArray("abc")});
    // The final name appears while the file is being fetched.
    server.beforeRange = [&] { testkit::writeFile(dir.file("x.txt"), "someone else's"); };
    ASSERT_TRUE(loader.setItemList({{1, QStringLiteral("x.txt"), 3, 0, 0, 0}}));
    QSignalSpy errors(&loader, &ClipboardFileLoader::errorOccurred);
    QSignalSpy completed(&loader, &ClipboardFileLoader::completed);
    EXPECT_TRUE(loader.start(QString::fromStdString(dir.path())));
    EXPECT_TRUE(completed.isEmpty());
    ASSERT_EQ(errors.size(), 1);
    EXPECT_EQ(errors.first().first().toString(), QStringLiteral("Can`t rename file x.txt"));
    EXPECT_EQ(testkit::readFile(dir.file("x.txt")), "someone else's");
    EXPECT_FALSE(loader.isInProgress());
}

TEST(ClipboardFileLoader, AWriteErrorEndsWithAnErrorNeverCompleted)
{
    testkit::TempDir dir("kstv-loader");
    ClipboardFileLoader loader;
    Server server(loader, {QByteArray(12000, 'w')});
    ASSERT_TRUE(loader.setItemList({{1, QStringLiteral("big.bin"), 12000, 0, 0, 0}}));
    QSignalSpy errors(&loader, &ClipboardFileLoader::errorOccurred);
    QSignalSpy completed(&loader, &ClipboardFileLoader::completed);
    // A file size limit makes the writes fail part way.
    struct rlimit old = {};
    getrlimit(RLIMIT_FSIZE, &old);
    struct rlimit limit = old;
    limit.rlim_cur = 5000;
    auto previous = signal(SIGXFSZ, SIG_IGN);
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limit), 0);
    loader.start(QString::fromStdString(dir.path()));
    setrlimit(RLIMIT_FSIZE, &old);
    signal(SIGXFSZ, previous);
    EXPECT_TRUE(completed.isEmpty());
    ASSERT_EQ(errors.size(), 1);
    EXPECT_TRUE(errors.first().first().toString().startsWith(QStringLiteral("Can`t write file")));
    EXPECT_FALSE(testkit::fileExists(dir.file("big.bin")));
    EXPECT_FALSE(loader.isInProgress());
}

TEST(ClipboardFileLoader, StaleAndRepeatedAnswers)
{
    testkit::TempDir dir("kstv-loader");
    ClipboardFileLoader loader;
    Server server(loader, {QByteArray(5000, 'r')});
    server.answer = false;
    QVector<std::tuple<int, qulonglong>> ranges;
    QObject::connect(&loader, &ClipboardFileLoader::contentsRequested, &loader,
            [&](int stream, int, qulonglong offset, qulonglong) { ranges.append({stream, offset}); });
    int sizeStream = 0;
    QObject::connect(&loader, &ClipboardFileLoader::sizeRequested, &loader, [&](int stream, int) { sizeStream = stream; });
    ASSERT_TRUE(loader.setItemList({{1, QStringLiteral("r.bin"), 1, 0, 0, 0}}));
    ASSERT_TRUE(loader.start(QString::fromStdString(dir.path())));
    // A size that differs from the list decides the chunks.
    loader.currentItemUpdateSize(sizeStream, 5000);
    ASSERT_EQ(ranges.size(), 1);
    // No answer: the chunk is asked again under a new stream id.
    ASSERT_TRUE(waitFor([&] { return ranges.size() >= 2; }));
    const int firstStream = std::get<0>(ranges.at(0));
    const int latest = std::get<0>(ranges.last());
    EXPECT_GT(latest, firstStream);
    EXPECT_EQ(std::get<1>(ranges.last()), 0u);
    // The late answer to the first request is ignored; the latest is written.
    loader.currentItemHandleContents(firstStream, QByteArray(4000, 'x'));
    loader.currentItemHandleContents(latest, QByteArray(4000, 'r'));
    ASSERT_FALSE(ranges.isEmpty());
    EXPECT_EQ(std::get<1>(ranges.last()), 4000u);
    // A refusal of the current request ends the download with an error.
    QSignalSpy errors(&loader, &ClipboardFileLoader::errorOccurred);
    QSignalSpy completed(&loader, &ClipboardFileLoader::completed);
    loader.currentItemFailed(std::get<0>(ranges.last()) + 100); // not the current request
    EXPECT_TRUE(errors.isEmpty());
    loader.currentItemFailed(std::get<0>(ranges.last()));
    EXPECT_EQ(errors.size(), 1);
    EXPECT_TRUE(completed.isEmpty());
    EXPECT_TRUE(testkit::fileExists(dir.file("r.bin.tmp")));
    // Late answers after the end are ignored.
    loader.currentItemHandleContents(std::get<0>(ranges.last()), QByteArray(1000, 'r'));
    EXPECT_FALSE(testkit::fileExists(dir.file("r.bin")));
}

TEST(ClipboardFileLoader, StartFromAnotherThreadRunsOnTheLoadersThread)
{
    QThread worker;
    worker.start();
    auto *loader = new ClipboardFileLoader;
    loader->moveToThread(&worker);
    ASSERT_TRUE(loader->setItemList({{1, QStringLiteral("t.txt"), 2, 0, 0, 0}}));
    std::atomic<QThread *> requestedOn{nullptr};
    QObject::connect(loader, &ClipboardFileLoader::sizeRequested, loader,
                     [&](int stream, int) {
                         requestedOn = QThread::currentThread();
                         loader->currentItemUpdateSize(stream, 2);
                     },
                     Qt::DirectConnection);
    QObject::connect(loader, &ClipboardFileLoader::contentsRequested, loader,
                     [&](int stream, int, qulonglong, qulonglong) { loader->currentItemHandleContents(stream, "ok"); },
                     Qt::DirectConnection);
    QSignalSpy completed(loader, &ClipboardFileLoader::completed);
    testkit::TempDir dir("kstv-loader");
    EXPECT_TRUE(loader->start(QString::fromStdString(dir.path())));
    ASSERT_TRUE(waitFor([&] { return completed.size() == 1; }));
    EXPECT_EQ(requestedOn.load(), &worker);
    EXPECT_EQ(testkit::readFile(dir.file("t.txt")), "ok");
    QMetaObject::invokeMethod(loader, [loader] { delete loader; }, Qt::BlockingQueuedConnection);
    worker.quit();
    worker.wait();
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
