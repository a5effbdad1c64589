#include "core/server.h"
#include "core/servers.h"
#include "core/settings.h"
#include "core/workplace.h"
#include "core/workplaceinfo.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QScopedPointer>
#include <QSettings>
#include <QUuid>
#include <gtest/gtest.h>

#include <functional>

namespace {

QString iniText()
{
    QFile f(Settings::settingsFilePath());
    if (!f.open(QIODevice::ReadOnly))
        return QString();
    return QString::fromUtf8(f.readAll());
}

QVariant rawValue(const QString &key)
{
    QScopedPointer<QSettings> s(Settings::openSettingsStore());
    return s->value(key);
}

void clearFile()
{
    QScopedPointer<QSettings> s(Settings::openSettingsStore());
    s->clear();
    s->sync();
}

struct KeyCase {
    const char *name;
    const char *key;
    std::function<QVariant()> get;
    QVariant defaultValue;
    std::function<void()> set; // writes a value other than the default
    QVariant setValue;
};

Settings *st() { return Settings::instance(); }

const KeyCase kKeys[] = {
    {"Language", "Global/Language", [] { return QVariant(st()->language()); }, QString(),
     [] { st()->setLanguage(QStringLiteral("ru")); }, QStringLiteral("ru")},
    {"Style", "Global/Style", [] { return QVariant(st()->style()); }, QString(),
     [] { st()->setStyle(QStringLiteral("dark")); }, QStringLiteral("dark")},
    {"IgnoreSslErrors", "Global/ignoreSslErrors", [] { return QVariant(st()->ignoreSslErrors()); }, false,
     [] { st()->setIgnoreSslErrors(true); }, true},
    {"NotSecureWarning", "Global/NotSecureWarning", [] { return QVariant(st()->notSecureWarning()); }, true,
     [] { st()->setNotSecureWarning(false); }, false},
    {"SecureStorage", "Global/SecureStorage", [] { return QVariant(st()->secureStorage()); }, false,
     [] { st()->setSecureStorage(true); }, true},
    {"HiDPI", "Global/HiDPI", [] { return QVariant(st()->hiDPI()); }, true, [] { st()->setHiDPI(false); }, false},
    {"OneInstance", "Global/OneInstance", [] { return QVariant(st()->oneInstance()); }, true,
     [] { st()->setOneInstance(false); }, false},
    {"CloseToTray", "MainWindow/CloseToTray", [] { return QVariant(st()->closeToTray()); }, false,
     [] { st()->setCloseToTray(true); }, true},
    {"WorkplacesViewMode", "MainWindow/WorkplacesViewMode", [] { return QVariant(st()->workplacesViewMode()); }, 0,
     [] { st()->setWorkplacesViewMode(2); }, 2},
};

class SettingsKey : public ::testing::TestWithParam<KeyCase> {
protected:
    void SetUp() override { clearFile(); }
};

TEST_P(SettingsKey, DefaultThenRoundTrip)
{
    const KeyCase &c = GetParam();
    EXPECT_EQ(c.get(), c.defaultValue);
    c.set();
    EXPECT_EQ(c.get(), c.setValue);
    // written at once, under the named key
    EXPECT_EQ(rawValue(QLatin1String(c.key)).toString(), c.setValue.toString());
}

INSTANTIATE_TEST_SUITE_P(All, SettingsKey, ::testing::ValuesIn(kKeys),
                         [](const auto &info) { return std::string(info.param.name); });

struct ReadCase {
    const char *name;
    const char *key;
    std::function<QVariant()> get;
    QVariant defaultValue;
    QVariant written;
};

const ReadCase kReadKeys[] = {
    {"TicketHeartbeatTimeout", "Global/TicketHeartbeatTimeout", [] { return QVariant(st()->ticketHeartbeatTimeout()); }, 2, 7},
    {"UseKestravonRDP", "Global/UseKestravonRDP", [] { return QVariant(st()->useKestravonRDP()); }, true, false},
    {"RDPSignSHA256", "Global/RDPSignSHA256", [] { return QVariant(st()->rdpSignSha256()); }, QString(), QStringLiteral("ab12")},
    {"PaneProxyIniHost", "Global/PaneProxyIniHost", [] { return QVariant(st()->paneProxyIniHost()); }, QString(), QStringLiteral("127.0.0.2")},
    {"RDPSound", "Global/RDPSound", [] { return QVariant(st()->rdpSound()); }, QString(), QStringLiteral("sys:alsa")},
    {"RDPSoundQOVL", "Global/RDPSoundQOVL", [] { return QVariant(st()->rdpSoundQOVL()); }, QString(), QStringLiteral("sys:pulse")},
};

class SettingsReadKey : public ::testing::TestWithParam<ReadCase> {
protected:
    void SetUp() override { clearFile(); }
};

TEST_P(SettingsReadKey, DefaultThenFileValue)
{
    const ReadCase &c = GetParam();
    EXPECT_EQ(c.get(), c.defaultValue);
    {
        QScopedPointer<QSettings> s(Settings::openSettingsStore());
        s->setValue(QLatin1String(c.key), c.written);
    }
    EXPECT_EQ(c.get().toString(), c.written.toString());
}

INSTANTIATE_TEST_SUITE_P(All, SettingsReadKey, ::testing::ValuesIn(kReadKeys),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(Settings, FileIsIniInTheUserConfigHome)
{
    const QString path = Settings::settingsFilePath();
    EXPECT_TRUE(path.startsWith(QString::fromLocal8Bit(qgetenv("XDG_CONFIG_HOME")))) << qPrintable(path);
    EXPECT_TRUE(path.endsWith(QStringLiteral("/Zelto/Kestravon Client.ini"))) << qPrintable(path);
}

// A file left in the folder older clients used moves once, whole; an
// existing current file is never replaced.
TEST(Settings, LegacyFileMovesOnce)
{
    const QString now = Settings::settingsFilePath();
    const QString old = Settings::legacySettingsFilePath();
    EXPECT_TRUE(old.endsWith(QStringLiteral("/Kestravon/Kestravon Client.ini"))) << qPrintable(old);
    EXPECT_EQ(QFileInfo(QFileInfo(old).absolutePath()).absolutePath(),
              QFileInfo(QFileInfo(now).absolutePath()).absolutePath());
    QFile::remove(now);
    EXPECT_FALSE(Settings::moveLegacySettingsFile()) << "nothing to move";

    ASSERT_TRUE(QDir().mkpath(QFileInfo(old).absolutePath()));
    const QByteArray text("[Servers]\nsrv-9\\Url=old.example\n");
    {
        QFile f(old);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(text);
    }
    EXPECT_TRUE(Settings::moveLegacySettingsFile());
    EXPECT_FALSE(QFileInfo::exists(old));
    EXPECT_EQ(rawValue(QStringLiteral("Servers/srv-9/Url")).toString(), QStringLiteral("old.example"));
    EXPECT_EQ(st()->serverIds(), QStringList{QStringLiteral("srv-9")});

    {
        QFile f(old);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write("[Servers]\nother\\Url=x\n");
    }
    EXPECT_FALSE(Settings::moveLegacySettingsFile()) << "the current file wins";
    EXPECT_TRUE(QFileInfo::exists(old));
    EXPECT_EQ(st()->serverIds(), QStringList{QStringLiteral("srv-9")});
    QDir(QFileInfo(old).absolutePath()).removeRecursively();
    clearFile();
}

TEST(Settings, GeometryIsHexText)
{
    clearFile();
    EXPECT_TRUE(st()->mainWindowGeometry(QStringLiteral("MainWindow")).isEmpty());
    const QByteArray geometry("\x01\xd9\xd0\xcb\x00\x03", 6);
    st()->setMainWindowGeometry(QStringLiteral("MainWindow"), geometry);
    EXPECT_EQ(rawValue(QStringLiteral("MainWindow/Geometry")).toString(), QStringLiteral("01d9d0cb0003"));
    EXPECT_EQ(st()->mainWindowGeometry(QStringLiteral("MainWindow")), geometry);
}

TEST(Settings, ServersOrderKeepsSavedServersOnly)
{
    clearFile();
    Servers::instance()->clear();
    Servers::instance()->addServer(QStringLiteral("a"), QStringLiteral("a.example"), true);
    Servers::instance()->addServer(QStringLiteral("t"), QStringLiteral("t.example"), false);
    Servers::instance()->addServer(QStringLiteral("b"), QStringLiteral("b.example"), true);
    st()->setServersOrder({QStringLiteral("b"), QStringLiteral("t"), QStringLiteral("gone"), QStringLiteral("a")});
    EXPECT_EQ(st()->serversOrder(), QStringList({QStringLiteral("b"), QStringLiteral("a")}));
    Servers::instance()->clear();
}

TEST(Settings, ServerKeyTextDropsDashes)
{
    EXPECT_EQ(Settings::serverKeyText(QStringLiteral("1b4e28ba-2fa1-11d2-883f-0016d3cca427")),
              QStringLiteral("1b4e28ba2fa111d2883f0016d3cca427"));
}

TEST(Settings, SealedPasswordForm)
{
    const QString sealed = Settings::encryptPassword(QStringLiteral("pässword"), QStringLiteral("key"));
    ASSERT_TRUE(sealed.startsWith(QStringLiteral("blowfish:")));
    const QString hex = sealed.mid(9);
    EXPECT_EQ(hex, hex.toLower());
    EXPECT_EQ(hex.size() % 16, 0);
    EXPECT_EQ(Settings::decodeStoredPassword(sealed, QStringLiteral("key")), QStringLiteral("pässword"));
    EXPECT_TRUE(Settings::decodeStoredPassword(sealed, QStringLiteral("other")).isEmpty());
    EXPECT_TRUE(Settings::decodeStoredPassword(QStringLiteral("plain"), QStringLiteral("key")).isEmpty());
    EXPECT_TRUE(Settings::encryptPassword(QString(), QStringLiteral("key")).isEmpty());
}

// Without a secret service the password is not kept anywhere, and the file says so.
TEST(Settings, NoPasswordInTheFileWithoutSecretService)
{
    clearFile();
    const QByteArray bus = qgetenv("DBUS_SESSION_BUS_ADDRESS");
    qunsetenv("DBUS_SESSION_BUS_ADDRESS");
    Servers::instance()->clear();
    Server *s = Servers::instance()->addServer(QStringLiteral("srv-1"), QStringLiteral("broker.example:8443/vdi"), true);
    s->setLogin(QStringLiteral("alice"));
    s->setKeepPassword(true);
    s->setPassword(QStringLiteral("Tr0ub4dor&3"));
    const QString ini = iniText();
    EXPECT_FALSE(ini.contains(QStringLiteral("Tr0ub4dor"))) << qPrintable(ini);
    EXPECT_FALSE(ini.contains(QStringLiteral("blowfish"))) << qPrintable(ini);
    EXPECT_FALSE(rawValue(QStringLiteral("Servers/srv-1/Password")).isValid());
    EXPECT_TRUE(st()->isPasswordNotRemembered(QStringLiteral("srv-1")));
    EXPECT_EQ(rawValue(QStringLiteral("Servers/srv-1/Login")).toString(), QStringLiteral("alice"));

    // A legacy sealed value is still read, and left in place when it cannot be moved.
    {
        QScopedPointer<QSettings> f(Settings::openSettingsStore());
        f->setValue(QStringLiteral("Servers/srv-1/Password"),
                    Settings::encryptPassword(QStringLiteral("legacy"), Settings::serverKeyText(QStringLiteral("srv-1"))));
    }
    EXPECT_EQ(st()->loadPassword(QStringLiteral("srv-1")), QStringLiteral("legacy"));
    EXPECT_TRUE(rawValue(QStringLiteral("Servers/srv-1/Password")).isValid());
    Servers::instance()->clear();
    if (!bus.isEmpty())
        qputenv("DBUS_SESSION_BUS_ADDRESS", bus);
}

TEST(Settings, ServersComeBackInSavedOrder)
{
    clearFile();
    Servers *servers = Servers::instance();
    servers->clear();
    Server *a = servers->addServer(QStringLiteral("id-a"), QStringLiteral("http://a.example:8080/base"), true);
    a->setComment(QStringLiteral("first"));
    a->setRefreshResSec(600);
    a->setUseKestravonViewerForRdp(false);
    a->setSessionRoaming(5);
    servers->addServer(QStringLiteral("id-b"), QStringLiteral("b.example"), true);
    servers->addServer(QStringLiteral("id-t"), QStringLiteral("t.example"), false);
    st()->setServersOrder({QStringLiteral("id-b"), QStringLiteral("id-a")});
    servers->clear();

    servers->loadFromSettings();
    ASSERT_EQ(servers->servers().size(), 2);
    EXPECT_EQ(servers->servers().at(0)->id(), QStringLiteral("id-b"));
    const Server *back = servers->server(QStringLiteral("id-a"));
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(back->fullUrl(), QUrl(QStringLiteral("http://a.example:8080/base")));
    EXPECT_EQ(back->comment(), QStringLiteral("first"));
    EXPECT_EQ(back->refreshResSec(), 600);
    EXPECT_FALSE(back->useKestravonViewerForRdp());
    EXPECT_EQ(back->sessionRoaming(), 5);
    EXPECT_FALSE(back->isTemporary());
    EXPECT_EQ(servers->server(QStringLiteral("id-t")), nullptr);
    servers->clear();
}

} // namespace

namespace {

TEST(Settings, FavouritesOfSavedServersPersist)
{
    clearFile();
    Servers::instance()->clear();
    Server *s = Servers::instance()->addServer(QStringLiteral("fav"), QStringLiteral("f.example"), true);
    WorkplaceInfo a, b;
    a.id = QStringLiteral("wa");
    a.transports = {WorkplaceTransport(QStringLiteral("t1"), QStringLiteral("RDP"), QStringLiteral("RDP")),
                    WorkplaceTransport(QStringLiteral("t2"), QStringLiteral("SPICE"), QStringLiteral("SPICE"))};
    b.id = QStringLiteral("wb");
    s->setWorkplaces({a, b});
    s->findWorkplace(QStringLiteral("wa"))->setFavorite(true);
    s->findWorkplace(QStringLiteral("wb"))->setFavorite(true);
    s->findWorkplace(QStringLiteral("wb"))->setFavorite(false);
    s->findWorkplace(QStringLiteral("wa"))->setFavoriteTransportId(QStringLiteral("t2"));
    EXPECT_EQ(rawValue(QStringLiteral("Servers/fav/FavoriteWorkplaces")).toStringList(), QStringList{QStringLiteral("wa")});
    EXPECT_EQ(rawValue(QStringLiteral("Servers/fav/Workplaces/wa/FavoriteTransportId")).toString(), QStringLiteral("t2"));

    // After a new sign-in the list comes again: favourites are restored.
    s->clearWorkplaces();
    s->setWorkplaces({a, b});
    Workplace *wa = s->findWorkplace(QStringLiteral("wa"));
    EXPECT_TRUE(wa->favorite());
    EXPECT_FALSE(s->findWorkplace(QStringLiteral("wb"))->favorite());
    EXPECT_EQ(wa->favoriteTransportId(), QStringLiteral("t2"));
    EXPECT_EQ(wa->selectedTransport(), 1);
    Servers::instance()->clear();
}

} // namespace
