// The main channel wrapper and the TPM answers against the library's
// scripted SPICE server: agent state, Orva guest services (time, time zone,
// keyboard layout, login sessions, folder sharing), clipboard offers, file
// copy, and the hardware-authentication exchange.
#include "viewer_support.h"

#include "qspicemainchannel.h"
#include "session_support.h"

#include <spice-client.h>

#include <QDateTime>
#include <atomic>
#include <map>
#include <mutex>
#include <QFile>
#include <QTimeZone>
#include <QUrl>

#include <testkit/testkit.h>

#include <gtest/gtest.h>

using namespace viewer_test;
using session_test::ScriptedServer;

namespace {

int countIn(const std::string &haystack, const std::string &needle)
{
    int n = 0;
    for (size_t p = haystack.find(needle); p != std::string::npos; p = haystack.find(needle, p + 1))
        n++;
    return n;
}

std::string hex(const QByteArray &bytes)
{
    return bytes.toHex().toStdString();
}

class ScriptTest : public ::testing::Test {
protected:
    void open(ScriptedServer &server, const SettingsMap &extra = SettingsMap(), bool waitMain = true)
    {
        ASSERT_TRUE(server.ok()) << server.log();
        runner = std::make_unique<SessionRunner>(context);
        // Wired on the GLib thread as the channel is announced, so that no
        // early report is missed; the reports then queue to this thread.
        QObject::connect(
            runner->session(), &QSpiceSession::mainChannelCreated, runner->session(),
            [this](QSpiceMainChannel *channel) {
                main = channel;
                wire(channel);
            },
            Qt::DirectConnection);
        QObject::connect(runner->session(), &QSpiceSession::errorConnecting, &runner->receiver,
                         [this](int e) { events.push_back("error:" + std::to_string(e)); });
        QObject::connect(runner->session(), &QSpiceSession::sessionOpeningFailed, &runner->receiver,
                         [this] { events.push_back("failed"); });
        QObject::connect(runner->session(), &QSpiceSession::channelStateChanged, &runner->receiver,
                         [this](int type, int id, bool opened) {
                             if (opened)
                                 events.push_back("open:" + std::to_string(type) + ":" + std::to_string(id));
                         });
        SettingsMap settings = connectSettings(server.port());
        for (auto g = extra.constBegin(); g != extra.constEnd(); ++g)
            for (auto k = g.value().constBegin(); k != g.value().constEnd(); ++k)
                settings[g.key()][k.key()] = k.value();
        runner->start();
        runner->open(settings);
        if (waitMain)
            ASSERT_TRUE(waitFor([&] { return has("open:1:0"); })) << server.log() << logText();
    }

    virtual void wire(QSpiceMainChannel *channel)
    {
        QObject *r = &runner->receiver;
        QObject::connect(channel, &QSpiceMainChannel::mainAgentConnected, r, [this](bool connected, int caps) {
            if (connected)
                agentCaps = caps;
        });
        QObject::connect(channel, &QSpiceMainChannel::mainResponseTime, r,
                         [this](gint32 t) { events.push_back("time:" + std::to_string(t)); });
        QObject::connect(channel, &QSpiceMainChannel::mainSetupTime, r,
                         [this](gint32 t) { events.push_back("settime:" + std::to_string(t)); });
        QObject::connect(channel, &QSpiceMainChannel::mainSetupTimeFail, r,
                         [this](gint c) { events.push_back("settimefail:" + std::to_string(c)); });
        QObject::connect(channel, &QSpiceMainChannel::mainResponseTimezone, r,
                         [this](QString name, QString abbreviation, gint32 transition, gint offset, gint dst) {
                             events.push_back("tz:" + name.toStdString() + "/" + abbreviation.toStdString() + "/" +
                                              std::to_string(transition) + "/" + std::to_string(offset) + "/" +
                                              std::to_string(dst));
                         });
        QObject::connect(channel, &QSpiceMainChannel::mainSetupTimezone, r,
                         [this](gint32 stamp, QString name, QString, gint32, gint, gint) {
                             events.push_back("settz:" + std::to_string(stamp) + "/" + name.toStdString());
                         });
        QObject::connect(channel, &QSpiceMainChannel::mainSetupTimezoneFail, r,
                         [this](gint c) { events.push_back("settzfail:" + std::to_string(c)); });
        QObject::connect(channel, &QSpiceMainChannel::mainResponseKeyboardLayout, r,
                         [this](gint c) { events.push_back("layout:" + std::to_string(c)); });
        QObject::connect(channel, &QSpiceMainChannel::mainChangeKeyboardLayout, r, [this](QString c, QString n) {
            events.push_back("kbd:" + c.toStdString() + "/" + n.toStdString());
        });
        auto login = [this](const char *what) {
            return [this, what](QString name, bool known, bool user) {
                events.push_back(std::string(what) + ":" + name.toStdString() + "/" + (known ? "1" : "0") + "/" +
                                 (user ? "1" : "0"));
            };
        };
        QObject::connect(channel, &QSpiceMainChannel::mainLoginSessionNew, r, login("login-new"));
        QObject::connect(channel, &QSpiceMainChannel::mainLoginSessionLock, r, login("login-lock"));
        QObject::connect(channel, &QSpiceMainChannel::mainLoginSessionUnlock, r, login("login-unlock"));
        QObject::connect(channel, &QSpiceMainChannel::mainLoginSessionRemoved, r, login("login-removed"));
        QObject::connect(channel, &QSpiceMainChannel::sharingDirEnableStatus, r,
                         [this](guint enabled) { events.push_back("share:" + std::to_string(enabled)); });
        QObject::connect(channel, &QSpiceMainChannel::newFileTransfer, r,
                         [this](QString name) { events.push_back("xfer:" + name.toStdString()); });
        QObject::connect(channel, &QSpiceMainChannel::fileTransferProgress, r,
                         [this](qlonglong current, qlonglong total) { progress.push_back({current, total}); });
        QObject::connect(channel, &QSpiceMainChannel::fileTransferIsCompleted, r,
                         [this] { events.push_back("completed"); });
        QObject::connect(channel, &QSpiceMainChannel::fileTransferIsCancelled, r,
                         [this] { events.push_back("cancelled"); });
        QObject::connect(channel, &QSpiceMainChannel::fileTransferErrorOccured, r,
                         [this](QString m) { events.push_back("xfer-error:" + m.toStdString()); });
    }

    std::string all() const
    {
        std::string text;
        for (const std::string &e : events)
            text += e + "\n";
        return text;
    }
    bool has(const std::string &event) const
    {
        return std::find(events.begin(), events.end(), event) != events.end();
    }
    void onMain(const std::function<void(QSpiceMainChannel *)> &work)
    {
        runner->onGlib([&] {
            if (QSpiceMainChannel *m = runner->session()->getMainChannel())
                work(m);
        });
    }
    bool waitReport(ScriptedServer &server, const std::string &needle, int n = 1)
    {
        return waitFor([&] { return countIn(server.report(), needle) >= n; });
    }

    void TearDown() override { runner.reset(); }

    SpiceAppContext context;
    std::unique_ptr<SessionRunner> runner;
    QSpiceMainChannel *main = nullptr;
    int agentCaps = 0;
    std::vector<std::string> events;
    std::vector<std::pair<qlonglong, qlonglong>> progress;
};

} // namespace

TEST_F(ScriptTest, OrvaGuestServicesReachTheViewerAndItsRequestsTheAgent)
{
    ScriptedServer server("orva-services", {"--orva", "--linger", "10"});
    open(server);
    ASSERT_TRUE(waitFor([&] { return has("share:1"); })) << server.log() << logText();
    EXPECT_NE(agentCaps, 0);
    for (const char *e : {"time:1234", "settime:1", "settimefail:7", "tz:Europe/Berlin/CEST/1700000000/3600/1",
                          "settz:100/Europe/Berlin", "settzfail:9", "layout:2", "kbd:US/de-DE",
                          "login-removed:alice/1/1"})
        EXPECT_TRUE(has(e)) << e << "\n" << all();
    for (const std::string &e : events)
        EXPECT_EQ(e.find("login-new"), std::string::npos) << "an unknown event type emits nothing";

    bool time = false, zone = false, layout = false, noLayout = true;
    onMain([&](QSpiceMainChannel *m) {
        time = m->setupSystemTime();
        zone = m->setupTimezone();
        layout = m->setKeyboardLayout(QStringLiteral("US"), QString());
        noLayout = m->setKeyboardLayout(QString(), QString());
    });
    EXPECT_TRUE(time);
    EXPECT_TRUE(layout);
    EXPECT_FALSE(noLayout);
    EXPECT_TRUE(waitReport(server, "\"type\": 22, \"size\": 4")) << "setup time";
    EXPECT_TRUE(waitReport(server, "\"type\": 30, \"size\": 5, \"payload\": \"0002005553\""));
    const QByteArray zoneId = QTimeZone::systemTimeZoneId();
    if (!zoneId.isEmpty()) {
        EXPECT_TRUE(zone);
        EXPECT_TRUE(waitReport(server, "\"type\": 27")) << zoneId.constData();
    }
    // The shared-folder status as the folder manager sends it, from the GUI thread.
    Q_EMIT main->setSharingDirStatus(1, QStringLiteral("abcdefgh"));
    EXPECT_TRUE(waitReport(server, "\"type\": 113, \"size\": 20, \"body\": \"01000000080000000c0000006162636465666768\""));
}

TEST_F(ScriptTest, HostClipboardIsOfferedAsPolicyAllows)
{
    ScriptedServer server("agent", {"--linger", "10"});
    open(server);
    ASSERT_TRUE(waitFor([&] { return agentCaps != 0; })) << server.log();
    ClipboardSynchronizer::MimeData both;
    both[ClipboardSynchronizer::Text] = QStringLiteral("host text");
    QImage image(4, 4, QImage::Format_RGB32);
    image.fill(Qt::red);
    both[ClipboardSynchronizer::Image] = image;
    onMain([&](QSpiceMainChannel *m) {
        m->setClipboardEnabled(true);
        m->setClipboardEnabled(true);  // unique connections
        m->handleHostDataChanging();
        m->changeGuestClipboard(both);
        m->changeGuestClipboard(both);  // no host change since: nothing
    });
    // grab of selection 0 (then its serial) with text, PNG, BMP and JPEG
    const std::string grab = "\"type\": 7, \"size\": 24, \"payload\": \"0000000001000000010000000200000003000000050000";
    ASSERT_TRUE(waitReport(server, grab)) << server.report();
    // Text only under the policy; URLs alone release and grab nothing.
    ClipboardSynchronizer::MimeData text;
    text[ClipboardSynchronizer::Text] = QStringLiteral("only text");
    ClipboardSynchronizer::MimeData urls;
    urls[ClipboardSynchronizer::Urls] = QVariant::fromValue(QList<QUrl>{QUrl(QStringLiteral("file:///tmp"))});
    ClipboardSynchronizer::MimeData other = both;
    other[ClipboardSynchronizer::Text] = QStringLiteral("new host text");
    onMain([&](QSpiceMainChannel *m) {
        setClipboardFilterRestrict(m->clipboard, QStringLiteral("1"));
        setClipboardFilter(m->clipboard, QStringLiteral("1"));
        m->handleHostDataChanging();
        m->changeGuestClipboard(both);  // what was offered last: nothing new
        m->handleHostDataChanging();
        m->changeGuestClipboard(other);
        m->handleHostDataChanging();
        m->changeGuestClipboard(urls);
    });
    ASSERT_TRUE(waitReport(server, "\"type\": 7, \"size\": 12, \"payload\": \"000000000200000001000000\""))
        << server.report();
    ASSERT_TRUE(waitReport(server, "\"type\": 9,", 3)) << "a release before each offer and for the URLs";
    waitFor([] { return false; }, std::chrono::milliseconds(300));
    EXPECT_EQ(countIn(server.report(), "\"type\": 7,"), 2) << server.report();

    // The guest's grab of selection 0 (types 1 and 2) was released by the
    // guest: nothing is left to fetch, and the guest-data flag clears once.
    QVector<uint> types{99};
    bool flag = false;
    onMain([&](QSpiceMainChannel *m) {
        types = m->guestClipboardTypes();
        m->clipboardSelectionRequest();
        flag = m->clipboard.resetGuestData();
    });
    EXPECT_TRUE(types.isEmpty());
    EXPECT_FALSE(flag);
    EXPECT_EQ(countIn(server.report(), "\"type\": 8,"), 0) << "no request sent";
}

TEST_F(ScriptTest, DroppedFilesAreCopiedToTheGuest)
{
    testkit::TempDir dir("viewer-xfer");
    const std::string a = dir.file("a.txt"), b = dir.file("b.bin");
    testkit::writeFile(a, "first file");
    testkit::writeFile(b, std::string(100000, 'x'));
    ScriptedServer server("xfer", {"--linger", "30"});
    open(server);
    ASSERT_TRUE(waitFor([&] { return agentCaps != 0; })) << server.log();
    const QList<QUrl> urls{QUrl::fromLocalFile(QString::fromStdString(a)), QUrl::fromLocalFile(QString::fromStdString(b)),
                           QUrl::fromLocalFile(QString::fromStdString(dir.path())),
                           QUrl(QStringLiteral("https://example.org/x"))};
    onMain([&](QSpiceMainChannel *m) { m->fileCopyAsync(urls); });
    ASSERT_TRUE(waitFor([&] { return has("completed"); }, std::chrono::seconds(30))) << server.log() << logText();
    EXPECT_TRUE(has("xfer:a.txt"));
    EXPECT_TRUE(has("xfer:b.bin"));
    EXPECT_EQ(countIn(server.report(), "\"event\": \"xfer-done\""), 2);
    ASSERT_FALSE(progress.empty());
    EXPECT_EQ(progress.back(), std::make_pair(0ll, 100ll));
    for (const std::string &e : events)
        EXPECT_EQ(e.find("xfer-error"), std::string::npos) << e;

    // Nothing usable: completed at once, nothing sent.
    events.clear();
    onMain([&](QSpiceMainChannel *m) { m->fileCopyAsync({QUrl::fromLocalFile(QString::fromStdString(dir.path()))}); });
    ASSERT_TRUE(waitFor([&] { return has("completed"); }));
    EXPECT_EQ(countIn(server.report(), "\"event\": \"xfer-start\""), 2);
}

TEST_F(ScriptTest, FileCopyErrorsAreTranslatedAndACancelIsNoError)
{
    testkit::TempDir dir("viewer-xfer");
    const std::string a = dir.file("a.txt");
    testkit::writeFile(a, std::string(4 << 20, 'y'));
    {
        ScriptedServer server("plain", {"--linger", "30"});
        open(server);
        onMain([&](QSpiceMainChannel *m) { m->fileCopyAsync({QUrl::fromLocalFile(QString::fromStdString(a))}); });
        ASSERT_TRUE(waitFor([&] { return has("completed"); }, std::chrono::seconds(30))) << logText();
        ASSERT_TRUE(waitFor([&] { return events.size() >= 4; })) << all();
        EXPECT_TRUE(has("xfer-error:File copy error: Transferring 1 files: 0 succeed, 0 cancelled, 1 failed")) << all();
        runner.reset();
    }
    events.clear();
    {
        ScriptedServer server("xfer", {"--linger", "30", "--xfer", "client-cancel"});
        open(server);
        ASSERT_TRUE(waitFor([&] { return agentCaps != 0; }));
        onMain([&](QSpiceMainChannel *m) { m->fileCopyAsync({QUrl::fromLocalFile(QString::fromStdString(a))}); });
        ASSERT_TRUE(waitFor([&] { return countIn(server.report(), "xfer-start") == 1; }, std::chrono::seconds(30)));
        QMetaObject::invokeMethod(main, &QSpiceMainChannel::cancelFileCopyAsync, Qt::QueuedConnection);
        ASSERT_TRUE(waitFor([&] { return has("completed"); }, std::chrono::seconds(30))) << logText();
        EXPECT_TRUE(has("cancelled"));
        for (const std::string &e : events)
            EXPECT_EQ(e.find("xfer-error"), std::string::npos) << e;
    }
}

TEST_F(ScriptTest, TpmExchangeAnswersWithTheHostTimeAndRepliesTheChallenge)
{
    SettingsMap tpm;
    tpm[QStringLiteral("virt-viewer")][QStringLiteral("hardware-authentication-tpm")] = QStringLiteral("1");
    ScriptedServer server("plain", {"--orva", "--auth", "tpm", "--linger", "10"});
    open(server, tpm, false);
    ASSERT_TRUE(waitReport(server, "\"event\": \"tpm-step\"")) << server.log() << logText();
    EXPECT_GE(logCount("not hardware-backed"), 1);
    const std::string report = server.report();
    // The opening is the local date and time in ISO 8601.
    const size_t start = report.find("\"event\": \"tpm-start\", \"data\": \"");
    ASSERT_NE(start, std::string::npos);
    const std::string startHex = report.substr(start + 31, report.find('"', start + 31) - start - 31);
    const QString opening = QString::fromLatin1(QByteArray::fromHex(QByteArray::fromStdString(startHex)));
    EXPECT_TRUE(QDateTime::fromString(opening.left(19), Qt::ISODate).isValid()) << opening.toStdString();
    // Each step answers the server's data followed by the date and time again.
    const size_t step = report.find("\"event\": \"tpm-step\", \"data\": \"");
    ASSERT_NE(step, std::string::npos);
    EXPECT_EQ(report.substr(step + 30, 8), hex("chal"));
    // This server wants its challenge reversed: the viewer's answer fails the main channel.
    ASSERT_TRUE(waitFor([&] { return has("error:23"); })) << logText();
}

TEST_F(ScriptTest, ATpmDemandedFromTheCommandLineEndsTheOpening)
{
    context.hardwareTpm = 1;
    ScriptedServer server("plain", {"--linger", "5"});
    open(server, SettingsMap(), false);
    ASSERT_TRUE(waitFor([&] { return has("failed"); })) << logText();
    EXPECT_EQ(logCount("Can't start authentication using Trusted Platform Module (TPM)"), 1);
    EXPECT_EQ(countIn(server.report(), "\"event\": \"link\""), 0) << "nothing was sent";
}

TEST_F(ScriptTest, StoredCredentialsAreDecodedAndABadOneEndsTheOpening)
{
    // Guest logon credentials travel only over TLS.
    testkit::TempDir pki("viewer-pki");
    ASSERT_TRUE(session_test::makeTestCerts(pki.path()));
    SettingsMap creds;
    creds[QStringLiteral("virt-viewer")][QStringLiteral("host")] = QStringLiteral("localhost");
    creds[QStringLiteral("virt-viewer")][QStringLiteral("ca-file")] = QString::fromStdString(pki.file("ca-cert.pem"));
    auto &k = creds[QStringLiteral("kestravon")];
    k[QStringLiteral("credentials-username")] = QStringLiteral("bob");
    k[QStringLiteral("credentials-password")] = QStringLiteral("plain:hunter2");
    k[QStringLiteral("credentials-domain")] = QStringLiteral("CORP");
    {
        ScriptedServer server("plain", {"--orva", "--auth", "creds", "--linger", "5", "--tls-dir", pki.path()});
        creds[QStringLiteral("virt-viewer")][QStringLiteral("tls-port")] = QString::number(server.port());
        open(server, creds, false);
        ASSERT_TRUE(waitReport(server, "\"event\": \"credentials\"")) << server.report() << logText();
        EXPECT_EQ(countIn(server.report(), "\"username\": \"bob\", \"password\": \"hunter2\", \"domain\": \"CORP\""), 1)
            << server.report();
        runner.reset();
    }
    events.clear();
    k[QStringLiteral("credentials-password")] = QStringLiteral("rot13:uhagre2");
    QString message;
    ScriptedServer server("plain", {"--orva", "--auth", "creds", "--linger", "5", "--tls-dir", pki.path()});
    creds[QStringLiteral("virt-viewer")][QStringLiteral("tls-port")] = QString::number(server.port());
    open(server, creds, false);
    ASSERT_TRUE(waitFor([&] { return has("failed"); })) << logText();
    EXPECT_EQ(countIn(server.report(), "\"event\": \"credentials\""), 0) << "no placeholder password is sent";
}

#include "qspiceinputschannel.h"

TEST_F(ScriptTest, KeyboardLayoutsFollowTheHostOneRequestAtATime)
{
    std::vector<std::string> hostLayouts;
    std::mutex hostMutex;
    context.setHostKeyboardLayout = [&](const QString &country, const QString &name) {
        std::lock_guard<std::mutex> lock(hostMutex);
        hostLayouts.push_back(country.toStdString() + "/" + name.toStdString());
    };
    ScriptedServer server("orva-services", {"--orva", "--linger", "10"});
    open(server);
    ASSERT_TRUE(waitFor([&] { return has("share:1"); })) << server.log();
    QSpiceInputsChannel *inputs = nullptr;
    ASSERT_TRUE(waitFor([&] {
        runner->onGlib([&] { inputs = runner->session()->getInputs(); });
        return inputs != nullptr;
    }));
    inputs->keyboardHasFocus();
    bool requested = false, delayed = false;
    runner->onGlib([&] {
        inputs->guestSwitchKeyboardLayout(QStringLiteral("US"), QStringLiteral("us"));
        inputs->guestSwitchKeyboardLayout(QStringLiteral("DE"), QStringLiteral("de"));  // waits for the answer
        requested = inputs->guestKeyboardLayoutSwitchRequested();
        delayed = inputs->guestKeyboardLayoutSwitchDelayed();
    });
    EXPECT_TRUE(requested);
    EXPECT_TRUE(delayed);
    ASSERT_TRUE(waitReport(server, "\"type\": 30, \"size\": 7, \"payload\": \"00020255537573\""));
    EXPECT_EQ(countIn(server.report(), "\"type\": 30,"), 1) << "one request at a time";

    // The guest's answer: the first layout is the guest's now, the delayed one goes out.
    runner->onGlib([&] { inputs->guestResponseKeyboardLayout(0); });
    EXPECT_EQ(inputs->getGuestKeyboardLayout(), qMakePair(QStringLiteral("US"), QStringLiteral("us")));
    ASSERT_TRUE(waitReport(server, "\"type\": 30, \"size\": 7, \"payload\": \"00020244456465\""));
    // A failed answer leaves the guest's layout as it was.
    runner->onGlib([&] {
        inputs->guestResponseKeyboardLayout(5);
        requested = inputs->guestKeyboardLayoutSwitchRequested();
    });
    EXPECT_FALSE(requested);
    EXPECT_EQ(inputs->getGuestKeyboardLayout(), qMakePair(QStringLiteral("US"), QStringLiteral("us")));

    // A guest report right after a host change is remembered but not applied
    // to the host; without focus it is only remembered too.
    runner->onGlib([&] {
        inputs->clientKeyboardLayoutChanged(1, QStringLiteral("FR"), QStringLiteral("fr"));
        inputs->guestResponseKeyboardLayout(0);
        inputs->guestKeyboardLayoutChanged(QStringLiteral("IT"), QStringLiteral("it"));
    });
    EXPECT_EQ(inputs->getGuestKeyboardLayout(), qMakePair(QStringLiteral("IT"), QStringLiteral("it")));
    {
        std::lock_guard<std::mutex> lock(hostMutex);
        EXPECT_TRUE(hostLayouts.empty());
    }
    waitFor([] { return false; }, std::chrono::milliseconds(2100));  // the ignore window passes
    runner->onGlib([&] { inputs->guestKeyboardLayoutChanged(QStringLiteral("ES"), QStringLiteral("es")); });
    {
        std::lock_guard<std::mutex> lock(hostMutex);
        EXPECT_EQ(hostLayouts, std::vector<std::string>{"ES/es"});
    }
    inputs->keyboardLostFocus();
    runner->onGlib([&] { inputs->guestKeyboardLayoutChanged(QStringLiteral("PL"), QStringLiteral("pl")); });
    std::lock_guard<std::mutex> lock(hostMutex);
    EXPECT_EQ(hostLayouts.size(), 1u);
}

namespace {

// A server that lists every id of every channel kind: the viewer's session
// links the channels the viewer takes (displays and their cursors 0-7 in
// multi-monitor mode, else display 0 and cursor 0 alone; USB redirections
// 0-15; ports 0-7; one of each other kind) and no other, so that no channel
// nothing shows holds a connection or surfaces.
struct ViewerListCase {
    const char *name;
    bool multimon;
    int displays;
};

class ViewerChannelList : public ::testing::TestWithParam<ViewerListCase> {};

TEST_P(ViewerChannelList, OnlyTheChannelsTheViewerTakesAreLinked)
{
    const ViewerListCase &c = GetParam();
    ScriptedServer server("channels-every-id", {"--linger", "60"});
    ASSERT_TRUE(server.ok()) << server.log();
    std::map<int, int> made;  // channel kind -> channels the session made
    std::mutex madeMutex;
    std::atomic<bool> idled{false};
    SpiceAppContext context;
    SessionRunner runner(context);
    runner.session()->setMultimonModeEnabled(c.multimon);
    QObject::connect(runner.session(), &QSpiceSession::channelNew, runner.session(),
                     [&](int type, int) {
                         std::lock_guard<std::mutex> lock(madeMutex);
                         made[type]++;
                     },
                     Qt::DirectConnection);
    runner.start();
    runner.open(connectSettings(server.port()));
    // the ping after the list is answered: the list was handled before it,
    // and the channels it asked for are made by the time an idle callback
    // added now has run on the session's thread
    ASSERT_TRUE(waitFor([&] { return countIn(server.report(), "\"type\": 3, \"size\": 12, \"body\": \"4d000000") > 0; },
                        std::chrono::seconds(30)))
        << server.log() << logText();
    runner.onGlib([&] {
        g_idle_add(+[](gpointer d) -> gboolean {
            static_cast<std::atomic<bool> *>(d)->store(true);
            return G_SOURCE_REMOVE;
        }, &idled);
    });
    ASSERT_TRUE(waitFor([&] { return idled.load(); }));

    const std::map<int, int> expected = {{SPICE_CHANNEL_MAIN, 1},      {SPICE_CHANNEL_DISPLAY, c.displays},
                                         {SPICE_CHANNEL_INPUTS, 1},    {SPICE_CHANNEL_CURSOR, c.displays},
                                         {SPICE_CHANNEL_PLAYBACK, 1},  {SPICE_CHANNEL_RECORD, 1},
                                         {SPICE_CHANNEL_SMARTCARD, 1}, {SPICE_CHANNEL_USBREDIR, 16},
                                         {SPICE_CHANNEL_PORT, 8},      {SPICE_CHANNEL_WEBDAV, 1}};
    {
        std::lock_guard<std::mutex> lock(madeMutex);
        EXPECT_EQ(made, expected);
    }
    int total = 0;
    for (const auto &[type, n] : expected) {
        total += n;
        EXPECT_TRUE(waitFor([&, type = type, n = n] {
            return countIn(server.report(), "\"channel_type\": " + std::to_string(type) + ", \"channel_id\"") >= n;
        }, std::chrono::seconds(30)))
            << "type " << type;
    }
    EXPECT_EQ(countIn(server.report(), "\"event\": \"link\""), total);
    EXPECT_EQ(logCount("wrong display id"), 0);
    EXPECT_EQ(logCount("wrong cursor id"), 0);
    EXPECT_EQ(logCount("wrong USB redirect id"), 0);
    EXPECT_EQ(logCount("Additional screen has not been created"), 0);
    runner.stop();
}

INSTANTIATE_TEST_SUITE_P(Modes, ViewerChannelList,
                         ::testing::Values(ViewerListCase{"MultiMonitor", true, 8},
                                           ViewerListCase{"OneMonitor", false, 1}),
                         [](const auto &info) { return std::string(info.param.name); });

} // namespace
