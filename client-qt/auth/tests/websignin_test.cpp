// Web sign-in in the system browser: a stand-in browser behind
// QDesktopServices::setUrlHandler answers the sign-in page the way a
// broker's page does (CORS preflight, then the POST of the record) against
// the workflow's loopback listener.
#include "signintesting_support.h"

#include "auth/taskserverconnect.h"
#include "auth/websigninlistener.h"
#include "core/serverconnection.h"
#include "core/settings.h"

#include <QApplication>
#include <QDesktopServices>
#include <QDialog>
#include <QUrlQuery>

#include <testkit/testkit.h>

#include <arpa/inet.h>
#include <sys/resource.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

using namespace signintesting;
using taskrequesttesting::LogFile;
using S = TaskServerConnect;

namespace {

/**
 * Sends @p parts to 127.0.0.1:@p port one after the other and reads the answer to its end.
 * @p afterPart, when given, runs after each part but the last (it waits until the listener has
 * read it); otherwise the parts are 40 ms apart.
 */
std::string exchange(int port, const std::vector<std::string> &parts,
                     const std::function<void(size_t)> &afterPart = nullptr)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) {
        ::close(fd);
        return "connect failed";
    }
    timeval tv{10, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    for (size_t i = 0; i < parts.size(); ++i) {
        if (i > 0 && !afterPart) // separate reads on the other side, as a slow network gives them
            std::this_thread::sleep_for(std::chrono::milliseconds(40));
        ::send(fd, parts[i].data(), parts[i].size(), MSG_NOSIGNAL);
        if (afterPart && i + 1 < parts.size())
            afterPart(i);
    }
    std::string answer;
    char buf[4096];
    for (;;) {
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0)
            break;
        answer.append(buf, size_t(n));
    }
    ::close(fd);
    return answer;
}

class FakeBrowser : public QObject
{
    Q_OBJECT
public:
    enum Mode { Whole, Split, WithoutStateFirst, ForeignOriginFirst };
    Mode mode = Whole;
    std::string record = R"({"username":"webuser","token":"CANARYweb-token-77","expires_at":"2030-01-01T00:00:00Z"})";
    QList<QUrl> opened;
    std::vector<std::string> answers; // in order
    std::mutex lock;
    std::thread worker;

    ~FakeBrowser() override
    {
        if (worker.joinable())
            worker.join();
    }

public Q_SLOTS:
    void open(const QUrl &url)
    {
        opened << url;
        const QUrl callback(QUrlQuery(url).queryItemValue(QStringLiteral("callback"), QUrl::FullyDecoded));
        const int port = callback.port();
        const std::string target = callback.toString(QUrl::RemoveScheme | QUrl::RemoveAuthority).toStdString();
        if (worker.joinable())
            worker.join();
        worker = std::thread([this, port, target] {
            const std::string origin = "Origin: https://idp.emulator\r\n";
            auto keep = [this](const std::string &a) {
                std::lock_guard<std::mutex> g(lock);
                answers.push_back(a);
            };
            if (mode == WithoutStateFirst)
                keep(exchange(port, {"POST / HTTP/1.1\r\nHost: localhost\r\n" + origin
                                     + "Content-Length: " + std::to_string(record.size()) + "\r\n\r\n" + record}));
            if (mode == ForeignOriginFirst)
                keep(exchange(port, {"OPTIONS " + target + " HTTP/1.1\r\nOrigin: https://evil.example\r\n\r\n"}));
            keep(exchange(port, {"OPTIONS " + target + " HTTP/1.1\r\nHost: localhost\r\n" + origin
                                 + "Access-Control-Request-Method: POST\r\n\r\n"}));
            const std::string head = "post " + target + " HTTP/1.1\r\nHost: localhost\r\n" + origin
                                     + "Content-Type: application/json\r\nContent-Length: "
                                     + std::to_string(record.size()) + "\r\n\r\n";
            // Split: the first read ends inside the state value, a later one
            // inside the token.
            const size_t inToken = record.find("CANARY") + 9;
            if (mode == Split)
                keep(exchange(port, {head.substr(0, 20), head.substr(20), record.substr(0, 10),
                                     record.substr(10, inToken - 10), record.substr(inToken)}));
            else
                keep(exchange(port, {head + record}));
        });
    }
};

class WebSignIn : public ::testing::Test {
protected:
    void SetUp() override
    {
        LogFile::instance().mark();
        ASSERT_TRUE(emu().reset());
        ASSERT_TRUE(emu().setApiVersion("7.0"));
        ASSERT_TRUE(emu().applyScenario("web-signin"));
        Settings::instance()->setNotSecureWarning(false);
        AuthUi::setInstance(&ui);
        QDesktopServices::setUrlHandler(QStringLiteral("https"), &browser, "open");
    }
    void TearDown() override
    {
        QDesktopServices::unsetUrlHandler(QStringLiteral("https"));
        AuthUi::setInstance(nullptr);
        Settings::instance()->setNotSecureWarning(true);
    }
    BrokerEmulator &emu() { return broker(); }
    int runSignIn(Server *s)
    {
        TaskServerConnect task({s, true, {}, {}});
        const int r = runTask(task, &stepsRun);
        if (browser.worker.joinable())
            browser.worker.join();
        return r;
    }
    std::string answer(size_t i)
    {
        std::lock_guard<std::mutex> g(browser.lock);
        return i < browser.answers.size() ? browser.answers[i] : std::string();
    }

    ScriptedUi ui;
    FakeBrowser browser;
    QList<int> stepsRun;
    QObject parent;
};

TEST_F(WebSignIn, PreflightThenPostSignsIn)
{
    struct Case {
        FakeBrowser::Mode mode;
        size_t refused;
    };
    for (const Case &c : {Case{FakeBrowser::Whole, 0}, Case{FakeBrowser::Split, 0},
                          Case{FakeBrowser::WithoutStateFirst, 1}, Case{FakeBrowser::ForeignOriginFirst, 1}}) {
        SCOPED_TRACE(int(c.mode));
        browser.mode = c.mode;
        browser.answers.clear();
        browser.opened.clear();
        Server *s = makeServer(emu().url(), "web", "", "", &parent);
        ASSERT_EQ(runSignIn(s), Task::Success) << LogFile::instance().text().toStdString();
        ASSERT_EQ(browser.opened.size(), 1);
        const QUrl opened = browser.opened.first();
        EXPECT_EQ(opened.host(), "idp.emulator");
        EXPECT_EQ(QUrlQuery(opened).queryItemValue("app"), "kstv") << "the page's own items stay";
        const QUrl callback(QUrlQuery(opened).queryItemValue("callback", QUrl::FullyDecoded));
        EXPECT_EQ(callback.host(), "localhost");
        EXPECT_EQ(QUrlQuery(callback).queryItemValue("state").size(), 32) << "an unguessable state value";

        ASSERT_EQ(browser.answers.size(), 2 + c.refused);
        for (size_t i = 0; i < c.refused; ++i)
            EXPECT_EQ(answer(i).rfind("HTTP/1.1 403 Forbidden\r\n", 0), 0u) << answer(i);
        const std::string preflight = answer(c.refused);
        EXPECT_EQ(preflight.rfind("HTTP/1.1 200 OK\r\nAccess-Control-Allow-Origin: https://idp.emulator\r\n"
                                  "Access-Control-Allow-Methods: POST, GET, OPTIONS\r\n"
                                  "Access-Control-Allow-Headers: Content-Type\r\n",
                                  0),
                  0u)
            << preflight;
        const std::string post = answer(c.refused + 1);
        const std::string page = "<html><head><title>Kestravon Client</title></head><body> "
                                 "Authentication finished. You can close this tab.</body></html>";
        EXPECT_EQ(post.rfind("HTTP/1.0 200 OK \r\nContent-Type: text/html; charset=\"utf-8\"\r\nContent-Length: "
                             + std::to_string(page.size()) + "\r\n",
                             0),
                  0u)
            << post;
        EXPECT_EQ(post.substr(post.size() - page.size()), page);

        EXPECT_EQ(s->connection()->token(), "CANARYweb-token-77");
        EXPECT_EQ(s->connection()->login(), "webuser");
        EXPECT_EQ(s->connection()->authName(), "web");
        EXPECT_TRUE(s->connection()->workplacePassword().isEmpty());
        EXPECT_TRUE(emu().requests("POST", "/api/auth/v7.0/login").isEmpty()) << "no password login";
        EXPECT_EQ(emu().requests("GET", "/api/client/v7.0/servicesList").last().header("X-Auth-Token"),
                  "CANARYweb-token-77");
        EXPECT_TRUE(ui.credentialRequests.isEmpty());
        EXPECT_TRUE(ui.progressTexts.contains("Authentication in external browser..."));
    }
    const QString log = LogFile::instance().text();
    EXPECT_TRUE(log.contains("Open external URL [https://idp.emulator/signin?app=kstv&callback="));
    EXPECT_TRUE(log.contains("replyMessage\nHTTP/1.1 200 OK"));
    EXPECT_FALSE(log.contains("CANARY")) << "the token never reaches the log";
    for (const QUrl &opened : browser.opened) {
        const QUrl callback(QUrlQuery(opened).queryItemValue("callback", QUrl::FullyDecoded));
        EXPECT_FALSE(log.contains(QUrlQuery(callback).queryItemValue("state").left(7))) << "nor a part of the state";
    }
}

TEST_F(WebSignIn, WhatIsReadIsMaskedWhereverTheReadEnds)
{
    ServerAuth auth;
    auth.authMeta.webAuth = QStringLiteral("https://idp.emulator/login");
    WebSignInListener listener(auth, QStringLiteral("App"));
    const QString state = listener.state();
    const QString head = QStringLiteral("POST /?state=%1 HTTP/1.1\r\nContent-Length: 60\r\n\r\n").arg(state);
    struct Case {
        const char *name;
        QString text;
        QString expected;
    };
    const Case cases[] = {
        {"whole record", head + R"({"username":"u","token":"SECRETvalue","x":1})",
         QStringLiteral("POST /?state=***** HTTP/1.1\r\nContent-Length: 60\r\n\r\n")
             + R"({"username":"u","token":"*****","x":1})"},
        {"cut inside the token", head + R"({"username":"u","token":"SECRETva)",
         QStringLiteral("POST /?state=***** HTTP/1.1\r\nContent-Length: 60\r\n\r\n")
             + R"({"username":"u","token":"*****)"},
        {"cut after an escape", head + R"({"token" : "SECRET\)",
         QStringLiteral("POST /?state=***** HTTP/1.1\r\nContent-Length: 60\r\n\r\n") + R"({"token" : "*****)"},
        {"escaped quote and line breaks", head + "{\"token\":\n\t\"SECRET\\\"va\"}",
         QStringLiteral("POST /?state=***** HTTP/1.1\r\nContent-Length: 60\r\n\r\n") + "{\"token\":\n\t\"*****\"}"},
        {"cut before the value", head + R"({"username":"u","token":)",
         QStringLiteral("POST /?state=***** HTTP/1.1\r\nContent-Length: 60\r\n\r\n") + R"({"username":"u","token":)"},
        {"cut inside the state", QStringLiteral("POST /?state=") + state.left(9), QStringLiteral("POST /?state=*****")},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const QString out = listener.masked(c.text);
        EXPECT_EQ(out, c.expected);
        EXPECT_FALSE(out.contains(QLatin1String("SECRET")));
    }
}

TEST_F(WebSignIn, UnreadableRecordOrEmptyToken)
{
    browser.record = R"({"nothing":"here"})";
    ui.messageAnswers << AuthMessage::Cancel;
    EXPECT_EQ(runSignIn(makeServer(emu().url(), "web", "", "", &parent)), S::Cancelled);
    ASSERT_EQ(ui.messages.size(), 1);
    EXPECT_EQ(ui.messages.first().text.untranslated(), "Data parsing error.");
    EXPECT_NE(answer(1).find("Data parsing error. You can close this tab."), std::string::npos);
    EXPECT_TRUE(LogFile::instance().text().contains("NOT PARSED!"));

    browser.answers.clear();
    browser.record = R"({"username":"webuser","token":""})";
    EXPECT_EQ(runSignIn(makeServer(emu().url(), "web", "", "", &parent)), S::Cancelled);
    EXPECT_EQ(ui.credentialRequests.size(), 1) << "an empty token goes back to the credentials";
    EXPECT_NE(answer(1).find("Data parsing error. You can close this tab."), std::string::npos);
}

TEST_F(WebSignIn, ListenerGathersUpToContentLengthAndSkipsHalfHeads)
{
    ServerAuth auth;
    auth.authMeta.webAuth = QStringLiteral("https://idp.emulator:8443/login");
    auth.authMeta.client_callback = QStringLiteral("cb");
    WebSignInListener listener(auth, QStringLiteral("App"));
    EXPECT_EQ(listener.allowedOrigin(), QByteArray("https://idp.emulator:8443"));
    QStringList lines;
    std::atomic<int> reads{0};
    QObject::connect(&listener, &WebSignInListener::logLine, [&lines, &reads](const QString &t, int) {
        lines << t;
        if (t.startsWith(QLatin1String("READ\n")))
            ++reads;
    });
    QString received;
    listener.setRecordHandler([&received](const QString &body) {
        received = body;
        return 1;
    });
    ASSERT_TRUE(listener.listen());
    const int port = listener.port();
    const std::string target = "/?state=" + listener.state().toStdString();
    QSignalSpy posted(&listener, &WebSignInListener::posted);
    std::string result;
    std::thread t([&] {
        // Each part goes once the listener has read what came before it: a
        // loaded machine would otherwise give it two parts in one read.
        result = exchange(port, {"POST " + target + " HTTP/1.1\r\nContent-Le", "ngth: 9\r\n\r\n{\"a\":", "\"b\"}"},
                          [&reads](size_t part) {
                              testkit::waitUntil([&] { return reads.load() > int(part); }, std::chrono::seconds(10));
                          });
    });
    ASSERT_TRUE(posted.wait(10000));
    t.join();
    EXPECT_EQ(received, R"({"a":"b"})");
    EXPECT_TRUE(lines.contains("replyMessage - SKIPPED\n"));
    EXPECT_FALSE(listener.isListening()) << "one POST, then the port closes";
    EXPECT_NE(result.find("<title>App</title>"), std::string::npos);
    EXPECT_EQ(WebSignInListener::page("A", "m"), QByteArray("<html><head><title>A</title></head><body> m</body></html>"));
}

TEST_F(WebSignIn, ListenerThatCannotListenIsReported)
{
    // No descriptor left: the listener cannot open its socket and says so.
    rlimit saved{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
    ServerAuth auth;
    auth.authMeta.webAuth = QStringLiteral("https://idp.emulator/login");
    WebSignInListener listener(auth, QStringLiteral("App"));
    rlimit tight = saved;
    tight.rlim_cur = 0; // open descriptors stay; no new one can be made
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &tight), 0);
    const bool listening = listener.listen();
    setrlimit(RLIMIT_NOFILE, &saved);
    EXPECT_FALSE(listening);
    EXPECT_FALSE(listener.errorString().isEmpty());
    EXPECT_FALSE(listener.isListening());

    // In the sign-in: a message with Retry instead of a wait that can never end.
    Server *s = makeServer(emu().url(), "web", "", "", &parent);
    TaskServerConnect task({s, true, {}, {}});
    QObject::connect(&task, &Task::stepStarting, &parent, [&](int step) {
        if (step == S::RequestLogin)
            setrlimit(RLIMIT_NOFILE, &tight);
    });
    QObject::connect(&task, &Task::stepFinished, &parent, [&](int step, int) {
        if (step == S::RequestLogin)
            setrlimit(RLIMIT_NOFILE, &saved);
    });
    ui.messageAnswers << AuthMessage::Cancel;
    const int result = runTask(task, &stepsRun);
    setrlimit(RLIMIT_NOFILE, &saved);
    EXPECT_EQ(result, S::Cancelled);
    EXPECT_TRUE(browser.opened.isEmpty()) << "no sign-in page without a place for its answer";
    ASSERT_EQ(ui.messages.size(), 1);
    EXPECT_EQ(ui.messages.first().text.untranslated(), "Cannot receive the answer of the sign-in page.");
    EXPECT_EQ(ui.messages.first().buttons, (QList<int>{AuthMessage::Retry, AuthMessage::Cancel}));
    EXPECT_TRUE(LogFile::instance().text().contains("Cannot listen for the sign-in callback"));
    EXPECT_FALSE(LogFile::instance().text().contains("invokeCurrentStep"));
}

TEST_F(WebSignIn, EmbeddedViewClosedByTheUserCancels)
{
    QJsonObject meta{{"type", ""}, {"webAuth", "https://idp.emulator/embedded"}, {"redirectUri", "https://idp.emulator/done"},
                     {"pkinit_support", ""}, {"pkinit_login", ""}, {"pkinit_finalize", ""}, {"pkinit_raw", ""},
                     {"client_callback", ""}, {"kerberos_support", false}, {"use_otp", false}, {"multi_step", false}};
    emu().route("GET", "/api/auth/v7.0/authenticators")
        .reply(200, QJsonArray{QJsonObject{{"authId", 9}, {"auth", "embedded"}, {"authSmallName", "E"},
                                           {"type", "OIDCAuth"}, {"domain_name", ""}, {"authMeta", meta}}});
    // Without a web-view back end the dialog stays blank: closing it ends the wait.
    QTimer closer;
    QObject::connect(&closer, &QTimer::timeout, [] {
        for (QWidget *w : QApplication::topLevelWidgets())
            if (w->isVisible() && w->windowTitle() == "embedded")
                w->close();
    });
    closer.start(20);
    ui.credentialAnswers << ScriptedUi::credentials("embedded", "", "");
    EXPECT_EQ(runSignIn(makeServer(emu().url(), "embedded", "", "", &parent)), S::Cancelled);
    EXPECT_TRUE(LogFile::instance().text().contains("Open URL [https://idp.emulator/embedded]"));
}

} // namespace

#include "websignin_test.moc"
