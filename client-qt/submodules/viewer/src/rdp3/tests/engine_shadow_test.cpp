// The engine against a real RDP server: freerdp-shadow-cli3 serving an Xvfb
// display, its certificate issued by a test CA that the client trusts.

#include "entrypoints.h"
#include "freerdp-thread.h"
#include "rdp_logs.h"

#include "rdppeer_support.h"

#include <QCoreApplication>
#include <QSignalSpy>

#include <cstdlib>

#include <testkit/skip.h>

namespace {

constexpr const char *kUser = "kstv";
constexpr const char *kPassword = "Secret-42";

class EngineShadow : public ::testing::Test
{
protected:
    void SetUp() override
    {
        const auto missing = rdppeer::ShadowDesktop::missingPrograms();
        if (!missing.empty())
            TESTKIT_SKIP_MISSING_TOOL() << missing.front();
        ASSERT_TRUE(m_desktop.start(kUser, kPassword));
        for (const auto &entry : m_desktop.clientEnvironment(m_trustCa))
            setenv(entry.first.c_str(), entry.second.c_str(), 1);
        if (!m_trustCa)
            unsetenv("SSL_CERT_FILE");
    }

    RdpUrl::ArgumentList arguments() const
    {
        const QUrl url(QStringLiteral("rdp://%1@127.0.0.1:%2?/p=%3&/sec=nla&/dvc=../evil")
                           .arg(QLatin1String(kUser))
                           .arg(m_desktop.port())
                           .arg(QLatin1String(kPassword)));
        RdpUrl::ParseResult r = RdpUrl::parseQuery(url, RdpUrl::Callbacks(), RdpUrl::UrlSettings(), {});
        RdpUrl::takeEngineArguments(r.arguments);
        return r.arguments;
    }

    bool m_trustCa = true;
    testkit::TempDir m_dir{"kstv-rdp3-engine"};
    rdppeer::ShadowDesktop m_desktop{m_dir.path()};
};

TEST_F(EngineShadow, ConnectsAndCopiesTheDesktop)
{
    EntryPoints engine;
    ASSERT_NE(engine.instance(), nullptr);
    ASSERT_TRUE(engine.setArguments(arguments()));
    FreeRDPThread thread;
    engine.moveToThread(&thread);
    QSignalSpy created(&engine, &EntryPoints::primaryImageCreated);
    QSignalSpy connected(&engine, &EntryPoints::postConnected);
    QSignalSpy failed(&thread, &FreeRDPThread::connectFailed);
    thread.start(engine.instance());
    ASSERT_TRUE(testkit::waitUntil([&] { QCoreApplication::processEvents(); return !created.isEmpty() || !failed.isEmpty(); },
                                   std::chrono::seconds(60)))
        << testkit::readFile(m_desktop.log());
    ASSERT_TRUE(failed.isEmpty()) << std::hex << failed.first().first().toUInt();
    EXPECT_EQ(connected.size(), 1);
    // The first copy has the size the client asked for; the shadow server
    // then resizes the desktop to its display's.
    auto served = [&] {
        for (const auto &args : created)
            if (args.first().value<QImage>().size() == QSize(800, 600))
                return true;
        return false;
    };
    EXPECT_TRUE(testkit::waitUntil([&] { QCoreApplication::processEvents(); return served(); }, std::chrono::seconds(30)));
    EXPECT_TRUE(thread.stop());
}

class EngineShadowUntrusted : public EngineShadow
{
protected:
    void SetUp() override
    {
        m_trustCa = false;
        EngineShadow::SetUp();
    }
};

TEST_F(EngineShadowUntrusted, UntrustedCertificateIsRefusedWithoutAPrompt)
{
    EntryPoints engine;
    ASSERT_TRUE(engine.setArguments(arguments()));
    FreeRDPThread thread;
    QSignalSpy failed(&thread, &FreeRDPThread::connectFailed);
    QSignalSpy created(&engine, &EntryPoints::primaryImageCreated);
    thread.start(engine.instance());
    ASSERT_TRUE(thread.wait(60000));
    QCoreApplication::processEvents();
    EXPECT_EQ(failed.size(), 1);
    EXPECT_TRUE(created.isEmpty());
}

TEST_F(EngineShadowUntrusted, PromptAnswerForTheSessionConnects)
{
    EntryPoints engine;
    QString askedHost;
    engine.setCertificatePrompt([&](const QString &host, quint16, const QString &, const QString &,
                                    const QString &, DWORD) -> DWORD {
        askedHost = host;
        return 2; // this session only
    });
    ASSERT_TRUE(engine.setArguments(arguments()));
    FreeRDPThread thread;
    engine.moveToThread(&thread);
    QSignalSpy created(&engine, &EntryPoints::primaryImageCreated);
    QSignalSpy failed(&thread, &FreeRDPThread::connectFailed);
    thread.start(engine.instance());
    ASSERT_TRUE(testkit::waitUntil([&] { QCoreApplication::processEvents(); return !created.isEmpty() || !failed.isEmpty(); },
                                   std::chrono::seconds(60)));
    EXPECT_TRUE(failed.isEmpty());
    EXPECT_EQ(askedHost, QStringLiteral("127.0.0.1"));
    EXPECT_TRUE(thread.stop());
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    init_rdp_log();
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
