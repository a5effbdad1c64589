// Server passwords go to the user's keyring, never into the INI file. The
// cases run in this program started again under dbus-run-session with a
// fresh, unlocked GNOME Keyring.
#include "core/server.h"
#include "core/servers.h"
#include "core/settings.h"

#include <QFile>
#include <QScopedPointer>
#include <QSettings>
#include <gtest/gtest.h>
#include <testkit/testkit.h>
#include <testkit/skip.h>

#include <platform/credentials.h>

#include <cstdlib>
#include <unistd.h>

namespace {

bool inside() { return getenv("KSTV_KEYRING_SESSION") != nullptr; }
bool insideRefusing() { return getenv("KSTV_KEYRING_REFUSES") != nullptr; }

QString iniText()
{
    QFile f(Settings::settingsFilePath());
    return f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll()) : QString();
}

TEST(PasswordStore, RunsAgainstARealKeyring)
{
    if (inside() || insideRefusing())
        TESTKIT_SKIP_INNER_CASE() << "not again in the inner run this program makes for another case";
    if (testkit::findProgram("dbus-run-session").empty() || testkit::findProgram("gnome-keyring-daemon").empty())
        TESTKIT_SKIP_MISSING_TOOL() << "dbus-run-session or gnome-keyring-daemon missing";
    testkit::TempDir home("kstv-keyring");
    ASSERT_EQ(0, system(("mkdir -m 700 -p '" + home.file("run") + "'").c_str()));
    const std::string self = testkit::selfPath();
    std::string out;
    const int rc = testkit::runProgram(
        {"dbus-run-session", "--", "sh", "-c",
         "echo -n pw | gnome-keyring-daemon --unlock --components=secrets >/dev/null || exit 90; "
         "exec \"$0\" --gtest_filter='PasswordStoreInner.*'",
         self},
        &out, std::chrono::seconds(60),
        {{"KSTV_KEYRING_SESSION", "1"}, {"HOME", home.path()}, {"XDG_DATA_HOME", home.file("data")},
         {"XDG_RUNTIME_DIR", home.file("run")}});
    EXPECT_EQ(rc, 0) << out;
    EXPECT_NE(out.find("[  PASSED  ] 3 tests"), std::string::npos) << out;
}

class PasswordStoreInner : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!inside())
            TESTKIT_SKIP_INNER_CASE() << "run by PasswordStore.RunsAgainstARealKeyring";
        QScopedPointer<QSettings> s(Settings::openSettingsStore());
        s->clear();
        Servers::instance()->clear();
    }
    void TearDown() override { Servers::instance()->clear(); }
};

// A session whose keyring has no login collection: the secret service is
// there (started on demand) but refuses every password.
TEST(PasswordStore, RefusingKeyringLosesNothing)
{
    if (inside() || insideRefusing())
        TESTKIT_SKIP_INNER_CASE() << "not again in the inner run this program makes for another case";
    if (testkit::findProgram("dbus-run-session").empty() || testkit::findProgram("gnome-keyring-daemon").empty())
        TESTKIT_SKIP_MISSING_TOOL() << "dbus-run-session or gnome-keyring-daemon missing";
    testkit::TempDir home("kstv-keyring");
    ASSERT_EQ(0, system(("mkdir -m 700 -p '" + home.file("run") + "'").c_str()));
    std::string out;
    const int rc = testkit::runProgram(
        {"dbus-run-session", "--", testkit::selfPath(), "--gtest_filter=PasswordStoreRefused.*"}, &out,
        std::chrono::seconds(60),
        {{"KSTV_KEYRING_REFUSES", "1"}, {"HOME", home.path()}, {"XDG_DATA_HOME", home.file("data")},
         {"XDG_RUNTIME_DIR", home.file("run")}});
    EXPECT_EQ(rc, 0) << out;
    EXPECT_NE(out.find("[  PASSED  ] 1 test"), std::string::npos) << out;
}

TEST(PasswordStoreRefused, OldSealedPasswordStaysInTheFile)
{
    if (!insideRefusing())
        TESTKIT_SKIP_INNER_CASE() << "run by PasswordStore.RefusingKeyringLosesNothing";
    QScopedPointer<QSettings> f(Settings::openSettingsStore());
    f->clear();
    f->setValue(QStringLiteral("Servers/a-b-c/Url"), QStringLiteral("old.example"));
    f->setValue(QStringLiteral("Servers/a-b-c/KeepPassword"), true);
    const QString sealed = Settings::encryptPassword(QStringLiteral("from-2019"), Settings::serverKeyText(QStringLiteral("a-b-c")));
    f->setValue(QStringLiteral("Servers/a-b-c/Password"), sealed);
    f->sync();
    ASSERT_TRUE(Settings::isSecureStorageAvailable()) << "the secret service is activatable";
    char error[256] = "";
    ASSERT_NE(platform_credentials_store("probe", "probe", "x", error, sizeof error), PLATFORM_CRED_OK)
        << "this keyring must refuse";

    Servers::instance()->clear();
    Servers::instance()->loadFromSettings();
    Server *s = Servers::instance()->server(QStringLiteral("a-b-c"));
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->password(), QStringLiteral("from-2019"));
    QScopedPointer<QSettings> again(Settings::openSettingsStore());
    EXPECT_EQ(again->value(QStringLiteral("Servers/a-b-c/Password")).toString(), sealed);
    EXPECT_FALSE(again->contains(QStringLiteral("Servers/a-b-c/PasswordNotRemembered")));
    EXPECT_FALSE(Settings::instance()->isPasswordNotRemembered(QStringLiteral("a-b-c")));
    // Reading it again still works: nothing was consumed on the way.
    EXPECT_EQ(Settings::instance()->loadPassword(QStringLiteral("a-b-c")), QStringLiteral("from-2019"));
    Servers::instance()->clear();
}

TEST_F(PasswordStoreInner, KeptPasswordComesBackFromTheKeyring)
{
    ASSERT_TRUE(Settings::isSecureStorageAvailable());
    Server *s = Servers::instance()->addServer(QStringLiteral("3f1c-77"), QStringLiteral("broker.example"), true);
    s->setKeepPassword(true);
    s->setPassword(QStringLiteral("c0rrect-h0rse"));
    EXPECT_FALSE(iniText().contains(QStringLiteral("c0rrect"))) << qPrintable(iniText());
    EXPECT_FALSE(iniText().contains(QStringLiteral("\\Password="))) << qPrintable(iniText());
    EXPECT_FALSE(Settings::instance()->isPasswordNotRemembered(QStringLiteral("3f1c-77")));

    Server again(QStringLiteral("3f1c-77"), QString(), true);
    again.loadFromSettings();
    EXPECT_EQ(again.password(), QStringLiteral("c0rrect-h0rse"));

    // Not keeping it any more removes it from the keyring.
    s->setKeepPassword(false);
    EXPECT_TRUE(Settings::instance()->loadPassword(QStringLiteral("3f1c-77")).isEmpty());
}

TEST_F(PasswordStoreInner, LegacySealedValueMovesIntoTheKeyring)
{
    const QString id = QStringLiteral("a-b-c");
    {
        QScopedPointer<QSettings> f(Settings::openSettingsStore());
        f->setValue(QStringLiteral("Servers/a-b-c/Url"), QStringLiteral("old.example"));
        f->setValue(QStringLiteral("Servers/a-b-c/KeepPassword"), true);
        f->setValue(QStringLiteral("Servers/a-b-c/Password"),
                    Settings::encryptPassword(QStringLiteral("from-2019"), Settings::serverKeyText(id)));
    }
    Servers::instance()->loadFromSettings();
    Server *s = Servers::instance()->server(id);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->password(), QStringLiteral("from-2019"));
    EXPECT_FALSE(iniText().contains(QStringLiteral("blowfish"))) << qPrintable(iniText());
    char *secret = nullptr;
    ASSERT_EQ(platform_credentials_lookup("Kestravon Client/server/a-b-c", &secret, nullptr, 0), PLATFORM_CRED_OK);
    EXPECT_STREQ(secret, "from-2019");
    platform_credentials_free(secret);
}

TEST_F(PasswordStoreInner, TemporaryServerKeepsNothing)
{
    Server *s = Servers::instance()->addServer(QStringLiteral("tmp"), QStringLiteral("t.example"), false);
    s->setKeepPassword(true);
    s->setPassword(QStringLiteral("transient"));
    EXPECT_TRUE(Settings::instance()->loadPassword(QStringLiteral("tmp")).isEmpty());
    EXPECT_FALSE(iniText().contains(QStringLiteral("tmp")));
}

} // namespace
