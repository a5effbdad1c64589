// The image cache against the broker emulator: what is downloaded, what is
// written, which requests carry the broker's token, and how many run at once.
#include "mainwindow/networkimagescache.h"

#include "brokeremulator.h"

#include <QBuffer>
#include <QDateTime>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QImage>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <gtest/gtest.h>
#include <liblog/log.h>
#include <testkit/testkit.h>

namespace {

// The program's log, in a file of its own, read by the cases that look at
// what the cache says.
class LogCapture
{
public:
    LogCapture() : m_dir("kstv-images-log")
    {
        m_path = m_dir.file("client.log");
        log_params params;
        get_default_log_params(&params);
        params.path = m_path.c_str();
        params.level = LOG_CRITICAL | LOG_ERROR | LOG_WARNING | LOG_INFO;
        params.max_size = 0;
        init_logger(&params);
    }
    QString text() const
    {
        log_flush();
        return QString::fromStdString(testkit::readFile(m_path));
    }
    int count(const QString &needle) const { return text().count(needle); }

private:
    testkit::TempDir m_dir;
    std::string m_path;
};

LogCapture &logCapture()
{
    static LogCapture capture;
    return capture;
}

const QString kEvictedLine = QStringLiteral("the least recently used picture was removed");

QByteArray pngBytes(QColor colour)
{
    QImage image(4, 4, QImage::Format_ARGB32);
    image.fill(colour);
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    return bytes;
}

BrokerEmulator &broker()
{
    static BrokerEmulator emu;
    return emu;
}

BrokerEmulator &elsewhere()
{
    static BrokerEmulator emu;
    return emu;
}

class ImagesCache : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(broker().isRunning());
        ASSERT_TRUE(elsewhere().isRunning());
        broker().reset();
        elsewhere().reset();
        ASSERT_TRUE(dir.isValid());
        cache.reset(new NetworkImagesCache(nullptr, dir.path() + QStringLiteral("/srvimg/")));
    }

    // Requests @p url and waits for its end; returns the signal's ok.
    bool fetch(const QUrl &url, const QString &token = QStringLiteral("tok"))
    {
        QSignalSpy done(cache.get(), &NetworkImagesCache::requestFinished);
        EXPECT_EQ(cache->request(url, token, broker().url()), NetworkImagesCache::NotCached);
        EXPECT_EQ(cache->state(url), NetworkImagesCache::Downloading);
        EXPECT_TRUE(done.wait(10000) || done.count() == 1);
        if (done.count() != 1)
            return false;
        EXPECT_EQ(done.at(0).at(1).toUrl(), url);
        EXPECT_EQ(done.at(0).at(2).toString(), cache->fileName(url));
        return done.at(0).at(0).toBool();
    }

    QTemporaryDir dir;
    std::unique_ptr<NetworkImagesCache> cache;
};

struct StatusCase {
    const char *name;
    BrokerEmulator::Reply reply;
    bool stored;
};

class ImagesCacheStatus : public ImagesCache, public ::testing::WithParamInterface<StatusCase> {};

TEST_P(ImagesCacheStatus, OnlyA200WithABodyIsKept)
{
    const QByteArray png = pngBytes(Qt::red);
    broker().route("GET", "/img/a.png").reply(GetParam().reply);
    const QUrl url = broker().url("/img/a.png");
    EXPECT_EQ(fetch(url), GetParam().stored);
    EXPECT_EQ(QFile::exists(cache->fileName(url)), GetParam().stored);
    EXPECT_EQ(cache->state(url), GetParam().stored ? NetworkImagesCache::Cached : NetworkImagesCache::NotCached);
    EXPECT_EQ(cache->pixmap(url).isNull(), !GetParam().stored);
    if (GetParam().stored) {
        QFile f(cache->fileName(url));
        ASSERT_TRUE(f.open(QIODevice::ReadOnly));
        EXPECT_EQ(f.readAll(), png);
        EXPECT_EQ(cache->pixmap(url).toImage().pixelColor(1, 1), QColor(Qt::red));
    }
    // Nothing is left behind beside the cache file.
    const QStringList hosts = QDir(cache->folder()).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    int files = 0;
    for (const QString &h : hosts)
        files += QDir(cache->folder() + h).entryList(QDir::Files | QDir::Hidden).size();
    EXPECT_EQ(files, GetParam().stored ? 1 : 0);
}

INSTANTIATE_TEST_SUITE_P(
    All, ImagesCacheStatus,
    ::testing::Values(StatusCase{"ok", BrokerEmulator::Reply::text(200, pngBytes(Qt::red), "image/png"), true},
                      StatusCase{"not_modified", BrokerEmulator::Reply::text(304, QByteArray()), false},
                      StatusCase{"not_found", BrokerEmulator::Reply::text(404, "<html>no</html>"), false},
                      StatusCase{"empty_ok", BrokerEmulator::Reply::text(200, QByteArray()), false},
                      StatusCase{"server_error", BrokerEmulator::Reply::text(500, "x"), false},
                      StatusCase{"closed", BrokerEmulator::Reply::closed(), false}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(ImagesCache, TokenGoesOnlyToTheBrokersOrigin)
{
    const QByteArray png = pngBytes(Qt::blue);
    broker().route("GET", "/img/own.png").reply(BrokerEmulator::Reply::text(200, png, "image/png"));
    elsewhere().route("GET", "/img/other.png").reply(BrokerEmulator::Reply::text(200, png, "image/png"));
    ASSERT_TRUE(fetch(broker().url("/img/own.png")));
    ASSERT_TRUE(fetch(elsewhere().url("/img/other.png")));
    ASSERT_EQ(broker().requests().size(), 1);
    EXPECT_EQ(broker().requests().at(0).header("X-Auth-Token"), "tok");
    ASSERT_EQ(elsewhere().requests().size(), 1);
    EXPECT_FALSE(elsewhere().requests().at(0).hasHeader("X-Auth-Token"));

    // An empty token sends no header at all, also to the broker.
    broker().route("GET", "/img/anon.png").reply(BrokerEmulator::Reply::text(200, png, "image/png"));
    ASSERT_TRUE(fetch(broker().url("/img/anon.png"), QString()));
    EXPECT_FALSE(broker().requests().last().hasHeader("X-Auth-Token"));
}

TEST_F(ImagesCache, RedirectToAnotherOriginDropsTheToken)
{
    const QByteArray png = pngBytes(Qt::green);
    elsewhere().route("GET", "/img/moved.png").reply(BrokerEmulator::Reply::text(200, png, "image/png"));
    broker().route("GET", "/img/r.png").reply(BrokerEmulator::Reply::redirect(302, elsewhere().url("/img/moved.png").toString()));
    const QUrl url = broker().url("/img/r.png");
    ASSERT_TRUE(fetch(url));
    EXPECT_EQ(broker().requests().at(0).header("X-Auth-Token"), "tok");
    ASSERT_EQ(elsewhere().requests().size(), 1);
    EXPECT_FALSE(elsewhere().requests().at(0).hasHeader("X-Auth-Token"));
    EXPECT_EQ(cache->pixmap(url).toImage().pixelColor(0, 0), QColor(Qt::green));
}

TEST_F(ImagesCache, TwoRequestsOneDownloadAndADeletedFileComesBack)
{
    broker().route("GET", "/img/shared.png").reply(
        BrokerEmulator::Reply::text(200, pngBytes(Qt::red), "image/png").delay(200));
    const QUrl url = broker().url("/img/shared.png");
    QSignalSpy done(cache.get(), &NetworkImagesCache::requestFinished);
    EXPECT_EQ(cache->request(url, "tok", broker().url()), NetworkImagesCache::NotCached);
    EXPECT_EQ(cache->request(url, "tok", broker().url()), NetworkImagesCache::Downloading);
    ASSERT_TRUE(done.wait(10000));
    EXPECT_EQ(cache->request(url, "tok", broker().url()), NetworkImagesCache::Cached);
    QTest::qWait(100);
    EXPECT_EQ(done.count(), 1);
    EXPECT_EQ(broker().requests().size(), 1);

    ASSERT_TRUE(QFile::remove(cache->fileName(url)));
    EXPECT_EQ(cache->state(url), NetworkImagesCache::NotCached);
    EXPECT_TRUE(fetch(url));
    EXPECT_EQ(broker().requests().size(), 2);
}

TEST_F(ImagesCache, FileNamesKeepThePathsLetterCase)
{
    const QUrl a(QStringLiteral("https://Broker.Example/Images/A.png"));
    const QUrl b(QStringLiteral("HTTPS://broker.example/Images/A.png"));
    const QUrl c(QStringLiteral("https://broker.example/images/a.png"));
    EXPECT_EQ(cache->fileName(a), cache->fileName(b));
    EXPECT_NE(cache->fileName(a), cache->fileName(c));
    EXPECT_TRUE(cache->fileName(a).startsWith(cache->folder()));
    // One folder per host.
    EXPECT_EQ(QFileInfo(cache->fileName(a)).path(), QFileInfo(cache->fileName(c)).path());
    EXPECT_NE(QFileInfo(cache->fileName(a)).path(),
              QFileInfo(cache->fileName(QUrl(QStringLiteral("https://other/x.png")))).path());

    // Without a host or a path nothing is asked for.
    QSignalSpy done(cache.get(), &NetworkImagesCache::requestFinished);
    for (const char *bad : {"https://broker.example", "/relative/only.png", ""}) {
        const QUrl url(QString::fromLatin1(bad));
        EXPECT_TRUE(cache->fileName(url).isEmpty()) << bad;
        EXPECT_EQ(cache->request(url, "tok", broker().url()), NetworkImagesCache::NotCached);
        EXPECT_EQ(cache->state(url), NetworkImagesCache::NotCached);
        EXPECT_TRUE(cache->pixmap(url).isNull());
    }
    QTest::qWait(50);
    EXPECT_EQ(done.count(), 0);
}

TEST_F(ImagesCache, DownloadsRunBoundedInParallel)
{
    cache->setMaxParallelDownloads(2);
    broker().route("GET", "/img/slow/*").reply(
        BrokerEmulator::Reply::text(200, pngBytes(Qt::red), "image/png").delay(150));
    int most = 0;
    QSignalSpy done(cache.get(), &NetworkImagesCache::requestFinished);
    QObject::connect(cache.get(), &NetworkImagesCache::requestFinished, [&] { most = qMax(most, cache->activeDownloads() + 1); });
    for (int i = 0; i < 6; ++i) {
        const QUrl url = broker().url(QStringLiteral("/img/slow/%1.png").arg(i));
        EXPECT_EQ(cache->request(url, "tok", broker().url()), NetworkImagesCache::NotCached);
        EXPECT_EQ(cache->state(url), NetworkImagesCache::Downloading) << "queued counts as downloading";
        EXPECT_LE(cache->activeDownloads(), 2);
    }
    EXPECT_EQ(cache->activeDownloads(), 2);
    ASSERT_TRUE(QTest::qWaitFor([&] { return done.count() == 6; }, 20000));
    EXPECT_LE(most, 2);
    for (const auto &args : done)
        EXPECT_TRUE(args.at(0).toBool());
    EXPECT_EQ(broker().requests().size(), 6);
    EXPECT_EQ(cache->activeDownloads(), 0);
}

TEST_F(ImagesCache, UnreadableFileGivesANullPixmapAndStays)
{
    broker().route("GET", "/img/text.png").reply(BrokerEmulator::Reply::text(200, "not an image"));
    const QUrl url = broker().url("/img/text.png");
    EXPECT_TRUE(fetch(url));
    EXPECT_EQ(cache->state(url), NetworkImagesCache::Cached);
    EXPECT_TRUE(cache->pixmap(url).isNull());
    EXPECT_TRUE(QFile::exists(cache->fileName(url)));
}

TEST_F(ImagesCache, UnwritableFolderReportsFailure)
{
    // A file where the host folder should go.
    const QUrl url = broker().url("/img/blocked.png");
    broker().route("GET", "/img/blocked.png").reply(BrokerEmulator::Reply::text(200, pngBytes(Qt::red), "image/png"));
    const QString hostDir = QFileInfo(cache->fileName(url)).path();
    QDir().mkpath(QFileInfo(hostDir).path());
    QFile blocker(hostDir);
    ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
    blocker.close();
    EXPECT_FALSE(fetch(url));
    EXPECT_EQ(cache->state(url), NetworkImagesCache::NotCached);
}

// Files under the folder and the bytes they hold (their sizes, not the
// cache's own count).
struct FolderContent {
    int files = 0;
    qint64 bytes = 0;
};

FolderContent folderContent(const QString &folder)
{
    FolderContent c;
    QDirIterator it(folder, QDir::Files | QDir::Hidden | QDir::NoDotAndDotDot, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        it.next();
        ++c.files;
        c.bytes += it.fileInfo().size();
    }
    return c;
}

constexpr qint64 kMiB = 1024 * 1024;

// A picture of 1 MiB takes 1 MiB of blocks and its entry: 63 of them fit in
// the folder's 64 MiB, the 64th removes the least recently used.
constexpr int kFitting = 63;

QUrl manyUrl(int i)
{
    return broker().url(QStringLiteral("/img/many/%1.png").arg(i));
}

// The broker names 80 distinct pictures of 1 MiB, one after the other; the
// first one is shown again after the 40th. The folder never goes past its
// bound; what goes is what was used longest ago, the picture shown again
// stays; the log says so at the 1st, 2nd, 4th... removal.
TEST_F(ImagesCache, ManyPicturesKeepTheFolderWithinItsBoundLeastRecentlyUsedGoFirst)
{
    ASSERT_EQ(NetworkImagesCache::folderBound(), 64 * kMiB);
    const int logged = logCapture().count(kEvictedLine);
    QByteArray body(kMiB, '\0');
    for (int i = 0; i < body.size(); ++i)
        body[i] = char(i * 131 % 251);
    broker().route("GET", "/img/many/*").reply(BrokerEmulator::Reply::text(200, body, "image/png"));

    for (int i = 0; i < 80; ++i) {
        ASSERT_TRUE(fetch(manyUrl(i))) << i;
        if (i == 40) {
            // Shown again: the list asks for it and draws it.
            EXPECT_EQ(cache->request(manyUrl(0), "tok", broker().url()), NetworkImagesCache::Cached);
            cache->pixmap(manyUrl(0));
        }
        const FolderContent now = folderContent(cache->folder());
        ASSERT_LE(cache->folderBytes(), NetworkImagesCache::folderBound()) << i;
        ASSERT_LE(now.bytes, NetworkImagesCache::folderBound()) << i;
        ASSERT_EQ(now.files, qMin(i + 1, kFitting)) << i;
        if (i == kFitting - 1) {
            // The ordinary case: up to the bound nothing goes and nothing is said.
            EXPECT_EQ(logCapture().count(kEvictedLine), logged);
        }
    }
    // Kept: the one shown again, and the newest 62; gone: 1 to 17.
    EXPECT_EQ(cache->state(manyUrl(0)), NetworkImagesCache::Cached);
    for (int i = 1; i < 80; ++i)
        EXPECT_EQ(cache->state(manyUrl(i)), i <= 17 ? NetworkImagesCache::NotCached : NetworkImagesCache::Cached)
            << i;
    EXPECT_EQ(broker().requests().size(), 80) << "a picture shown again is not downloaded again";
    // 17 removals: lines at the 1st, 2nd, 4th, 8th and 16th.
    EXPECT_EQ(logCapture().count(kEvictedLine) - logged, 5) << logCapture().text().toStdString();

    // A removed picture named again comes back and the folder stays bound.
    ASSERT_TRUE(fetch(manyUrl(1)));
    EXPECT_EQ(cache->state(manyUrl(1)), NetworkImagesCache::Cached);
    EXPECT_EQ(cache->state(manyUrl(18)), NetworkImagesCache::NotCached);
    EXPECT_LE(folderContent(cache->folder()).bytes, NetworkImagesCache::folderBound());
}

// Tiny pictures count by the blocks they take and their entries: many
// distinct names cannot fill the disk with files while the bytes stay small.
TEST_F(ImagesCache, TinyPicturesCountByTheBlocksTheyTake)
{
    // 64 MiB / (4 KiB + 256) = 15,420 files of one byte; an earlier run left
    // 16,000 of them.
    const int fitting = int(NetworkImagesCache::folderBound() / (4096 + 256));
    ASSERT_EQ(fitting, 15420);
    for (int i = 0; i < 16000; ++i) {
        const QString file = cache->fileName(broker().url(QStringLiteral("/img/tiny/%1.png").arg(i)));
        if (i == 0) {
            ASSERT_TRUE(QDir().mkpath(QFileInfo(file).path()));
        }
        QFile f(file);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        ASSERT_EQ(f.write("x", 1), 1);
    }
    broker().route("GET", "/img/tiny/*").reply(BrokerEmulator::Reply::text(200, "y", "image/png"));
    ASSERT_TRUE(fetch(broker().url("/img/tiny/new.png")));
    EXPECT_EQ(cache->state(broker().url("/img/tiny/new.png")), NetworkImagesCache::Cached);
    EXPECT_EQ(folderContent(cache->folder()).files, fitting);
    EXPECT_LE(cache->folderBytes(), NetworkImagesCache::folderBound());
}

// A folder an earlier run left past the bound (or an older client that
// removed nothing) shrinks to it as soon as the cache is first used; the
// order of use survives the restart through the files' times.
TEST_F(ImagesCache, AFolderLeftPastTheBoundShrinksOnFirstUse)
{
    const QString hostDir = QFileInfo(cache->fileName(broker().url("/img/old/0.png"))).path();
    ASSERT_TRUE(QDir().mkpath(hostDir));
    const QByteArray body(2 * kMiB, 'p');
    const QDateTime base = QDateTime::currentDateTimeUtc().addDays(-10);
    // 40 pictures of 2 MiB (80 MiB), each used an hour after the one before;
    // the first one was used last.
    for (int i = 0; i < 40; ++i) {
        QFile f(cache->fileName(broker().url(QStringLiteral("/img/old/%1.png").arg(i))));
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        ASSERT_EQ(f.write(body), body.size());
        ASSERT_TRUE(f.setFileTime(base.addSecs(3600 * (i == 0 ? 100 : i)), QFileDevice::FileModificationTime));
    }
    cache.reset(new NetworkImagesCache(nullptr, dir.path() + QStringLiteral("/srvimg/")));
    const QUrl oldest = broker().url("/img/old/1.png");
    EXPECT_EQ(cache->state(oldest), NetworkImagesCache::Cached) << "nothing happens before the cache is used";

    // 2 MiB + 256 bytes each: 31 fit.
    EXPECT_EQ(cache->request(broker().url("/img/old/0.png"), "tok", broker().url()), NetworkImagesCache::Cached);
    EXPECT_EQ(folderContent(cache->folder()).files, 31);
    EXPECT_LE(folderContent(cache->folder()).bytes, NetworkImagesCache::folderBound());
    for (int i = 1; i < 40; ++i)
        EXPECT_EQ(cache->state(broker().url(QStringLiteral("/img/old/%1.png").arg(i))),
                  i <= 9 ? NetworkImagesCache::NotCached : NetworkImagesCache::Cached)
            << i;
    EXPECT_EQ(cache->state(broker().url("/img/old/0.png")), NetworkImagesCache::Cached);
    EXPECT_TRUE(broker().requests().isEmpty());
}

TEST(ImagesCacheOrigin, SameOriginRule)
{
    struct {
        const char *a, *b;
        bool same;
    } cases[] = {
        {"https://h/x", "https://h", true},
        {"https://h:443/x", "https://H/", true},
        {"http://h/x", "https://h/", false},
        {"https://h:8443/x", "https://h/", false},
        {"https://h.evil/x", "https://h/", false},
        {"http://h:80/x", "http://h/", true},
        {"https://h/x", "", false},
    };
    for (const auto &c : cases)
        EXPECT_EQ(NetworkImagesCache::isSameOrigin(QUrl(c.a), QUrl(c.b)), c.same) << c.a << " " << c.b;
}

}  // namespace
