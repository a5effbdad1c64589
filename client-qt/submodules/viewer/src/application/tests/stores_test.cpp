// The settings stores against the client's own INI file, written by the
// client's Settings: group names, the server test, remembered redirections
// with their expiry (on a clock of the test's) and merge rules, toolbar
// values, and two viewer processes merging their lists at once.
#include "viewertesting_support.h"

#include "application/prettytoolbarsettings.h"
#include "application/redirectionsettings.h"
#include "core/settings.h"

#include <QCoreApplication>
#include <QFile>
#include <QFileInfo>
#include <QSettings>
#include <QTranslator>

#include <thread>

using viewertesting::TestLog;

namespace {

const QString kServer = QStringLiteral("0f8fad5b-d9cb-469f-a165-70867728950e");

class FixedClock : public Clock
{
public:
    qint64 now = 1700000000;
    qint64 currentSecsSinceEpoch() const override { return now; }
};

QString iniPath() { return ClientSettings().settings()->fileName(); }

bool iniHas(const QString &key)
{
    return QSettings(ClientSettings().settings()->fileName(), QSettings::IniFormat).contains(key);
}

QByteArray iniText()
{
    QFile f(iniPath());
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

UsbRedirectInfo usb(const QString &id, qint64 expiredAt, bool enabled = true)
{
    UsbRedirectInfo i;
    i.id = id;
    i.name = "Dev " + id;
    i.expiredAt = expiredAt;
    i.enabled = enabled;
    return i;
}

QStringList ids(const QVector<UsbRedirectInfo> &list)
{
    QStringList out;
    for (const UsbRedirectInfo &i : list)
        out << i.id + "@" + QString::number(i.expiredAt);
    return out;
}

class Stores : public ::testing::Test {
protected:
    void SetUp() override
    {
        QFile::remove(iniPath());
        Settings::instance()->setStyle(QStringLiteral("dark"));
        Settings::instance()->writeServerValue(kServer, QStringLiteral("Name"), QStringLiteral("Broker"));
        BaseSettings::setServerGroupName(kServer);
        BaseSettings::setWorkplaceGroupName(QStringLiteral("b64:RGVzayAx"));
        BaseSettings::setProtocolGroupName(QStringLiteral("SPICE"));
        UsbSettings::setExpiredPeriod(2592000);
        TestLog::instance().mark();
    }
    FixedClock clock;
};

} // namespace

TEST_F(Stores, GroupNamesAreOneKeySegment)
{
    struct Case { QString given; QString stored; };
    // An empty name keeps the value set before.
    BaseSettings::setServerGroupName("first");
    const Case cases[] = {{" my server/a\\b ", "my-server-a-b"}, {"", "my-server-a-b"}, {"b64:Pz8/", "b64:Pz8-"},
                          {"tab\there", "tab-here"}};
    for (const Case &c : cases) {
        BaseSettings::setServerGroupName(c.given);
        EXPECT_EQ(BaseSettings::serverGroupName(), c.stored) << c.given.toStdString();
    }
    EXPECT_EQ(TestLog::instance().lines("[settings] init server group: my-server-a-b").size(), 2);
}

TEST_F(Stores, ServerExistsOnlyAsTheClientsGroup)
{
    EXPECT_TRUE(ClientSettings().isServerExists());
    BaseSettings::setServerGroupName("other");
    EXPECT_FALSE(ClientSettings().isServerExists());
    // A plain key named like the server is not its group.
    {
        QSettings raw(iniPath(), QSettings::IniFormat);
        raw.setValue(QStringLiteral("Servers/plain"), 1);
    }
    BaseSettings::setServerGroupName("plain");
    EXPECT_FALSE(ClientSettings().isServerExists());
    QFile::remove(iniPath());
    BaseSettings::setServerGroupName(kServer);
    EXPECT_FALSE(ClientSettings().isServerExists());

    // The client's file, whatever this program calls itself.
    const QString name = QCoreApplication::applicationName();
    QCoreApplication::setApplicationName("Kestravon Viewer");
    EXPECT_TRUE(ClientSettings().settings()->fileName().endsWith("/Zelto/Kestravon Client.ini"));
    QCoreApplication::setApplicationName(name);
}

TEST_F(Stores, UsbListMergeAndExpiry)
{
    UsbSettings store(clock);
    const qint64 later = clock.now + 100;
    store.syncRedirectedInfoList({usb("a", 0), usb("b", later), usb("c", 0, false)});
    EXPECT_EQ(ids(UsbSettings(clock).readRedirectedInfoList()), (QStringList{"a@0", "b@" + QString::number(later)}));

    // Stored entries not given are kept and stamped once; a given entry
    // that is not enabled goes.
    clock.now += 10;
    UsbSettings(clock).syncRedirectedInfoList({usb("b", later, false), usb("d", 0)});
    const QString stamp = QString::number(clock.now + 2592000);
    EXPECT_EQ(ids(UsbSettings(clock).readRedirectedInfoList()), (QStringList{"d@0", "a@" + stamp}));
    clock.now += 10;
    UsbSettings(clock).syncRedirectedInfoList({});
    EXPECT_EQ(ids(UsbSettings(clock).readRedirectedInfoList()), (QStringList{"d@" + QString::number(clock.now + 2592000), "a@" + stamp}));

    // The 30 days run out: "a" expires this very second.
    clock.now = stamp.toLongLong();
    UsbSettings(clock).removeExpired();
    EXPECT_EQ(ids(UsbSettings(clock).readRedirectedInfoList()).size(), 1);
    clock.now += 100;
    UsbSettings(clock).removeExpired();
    EXPECT_TRUE(UsbSettings(clock).readRedirectedInfoList().isEmpty());
    const QString listKey = UsbSettings(clock).deviceRedirectionKey("Usb", "List");
    EXPECT_EQ(listKey, "Servers/" + kServer + "/Devices/b64:RGVzayAx/SPICE/Usb/List");
    EXPECT_FALSE(iniHas(listKey + "/size"));

    // Values round-trip through the client's file with their types.
    UsbRedirectInfo full = usb("0x046d:0xc52b", 0);
    full.name = QStringLiteral("Мышь, \"USB\" = 1");
    full.userInformed = true;
    UsbSettings(clock).syncRedirectedInfoList({full});
    const UsbRedirectInfo back = UsbSettings(clock).readRedirectedInfoList().value(0);
    EXPECT_EQ(back.id, full.id);
    EXPECT_EQ(back.name, full.name);
    EXPECT_TRUE(back.enabled);
    EXPECT_TRUE(back.userInformed);
    EXPECT_EQ(QSettings(iniPath(), QSettings::IniFormat).value(QStringLiteral("Servers/") + kServer + "/Name").toString(),
              "Broker");
    EXPECT_TRUE(iniHas(listKey + "/1/Id"));
    EXPECT_TRUE(iniHas(listKey + "/size"));
}

TEST_F(Stores, DuplicateStoredIdsCollapse)
{
    std::unique_ptr<QSettings> raw(new QSettings(iniPath(), QSettings::IniFormat));
    const QString key = UsbSettings().deviceRedirectionKey("Usb", "List");
    raw->beginWriteArray(key, 2);
    raw->setArrayIndex(0);
    raw->setValue("Id", "x");
    raw->setValue("Name", "first");
    raw->setValue("Enabled", true);
    raw->setArrayIndex(1);
    raw->setValue("Id", "x");
    raw->setValue("Name", "second");
    raw->setValue("Enabled", true);
    raw->endArray();
    raw->sync();
    UsbSettings(clock).syncRedirectedInfoList({});
    const QVector<UsbRedirectInfo> list = UsbSettings(clock).readRedirectedInfoList();
    ASSERT_EQ(list.size(), 1);
    EXPECT_EQ(list.first().name, "first");
}

TEST_F(Stores, DrivesAndSmartcards)
{
    DriveRedirectInfo d;
    d.path = "/home/u/docs";
    DriveSettings(clock).syncRedirectedInfoList({d});
    DriveSettings(clock).saveReadOnly(true);
    EXPECT_EQ(DriveSettings(clock).readRedirectedInfoList().size(), 1);
    EXPECT_TRUE(DriveSettings(clock).containsReadOnly());
    EXPECT_TRUE(DriveSettings(clock).isReadOnly());
    DriveSettings(clock).syncRedirectedInfoList({});
    EXPECT_TRUE(DriveSettings(clock).readRedirectedInfoList().isEmpty());

    SmartcardRedirectInfo card;
    card.atr = QByteArray::fromHex("3b8f8001804f0ca000000306");
    card.name = "Reader 0";
    card.selected = true;
    SmartcardSettings(clock).syncRedirectedInfoList({card});
    SmartcardRedirectInfo other = card;
    other.atr = QByteArray::fromHex("3b00");
    SmartcardSettings(clock).syncRedirectedInfoList({other});
    const QVector<SmartcardRedirectInfo> cards = SmartcardSettings(clock).readRedirectedInfoList();
    ASSERT_EQ(cards.size(), 2);  // same reader, other card: another entry
    EXPECT_EQ(cards.at(1).atr, card.atr);
    EXPECT_TRUE(cards.at(1).selected);
    EXPECT_EQ(cards.at(1).expiredAt, clock.now + 2592000);
    EXPECT_EQ(SmartcardSettings(clock).getSavedDevicesCount(), 2);

    EXPECT_EQ(UsbSettings::messageUnableToRedirect("Flash"), "Unable to redirect Usb Flash - it's not available.");
    EXPECT_EQ(DriveSettings::messageUnableToRedirect("/x"), "Unable to redirect Drive /x - it's not available.");
    // The viewer's Russian catalogue, as built into the program.
    QTranslator russian;
    ASSERT_TRUE(russian.load(QStringLiteral("remote_viewer_ru"), QStringLiteral(":/localizations")));
    QCoreApplication::installTranslator(&russian);
    EXPECT_EQ(UsbSettings::messageUnableToRedirect("Flash"),
              QStringLiteral("Невозможно перенаправить Usb Flash - ресурс недоступен."));
    EXPECT_EQ(DriveSettings::messageUnableToRedirect("/x"), QStringLiteral("Невозможно перенаправить папку /x - ресурс недоступен."));
    EXPECT_EQ(SmartcardSettings::messageUnableToRedirect("R"),
              QStringLiteral("Невозможно перенаправить смарт карту R - ресурс недоступен."));
    QCoreApplication::removeTranslator(&russian);
}

TEST_F(Stores, NothingIsWrittenWithoutTheServer)
{
    BaseSettings::setServerGroupName("unknown-server");
    const QByteArray before = iniText();
    UsbSettings(clock).syncRedirectedInfoList({usb("a", 0)});
    UsbSettings(clock).saveAutoConnect(true);
    UsbSettings(clock).removeExpired();
    DriveSettings(clock).saveReadOnly(true);
    SmartcardSettings(clock).removeExpired();
    PrettyToolbarSettings().savePanelMode(1, 0);
    EXPECT_EQ(iniText(), before);
    EXPECT_EQ(TestLog::instance().lines("[usb] can't save settings, server group unknown-server not found in file "
                                        + iniPath()).size(), 3);
    EXPECT_EQ(TestLog::instance().lines("[Drive] can't save settings").size(), 1);
    EXPECT_EQ(TestLog::instance().lines("[smartcard] can't save settings").size(), 1);
    EXPECT_EQ(TestLog::instance().lines("[toolbar] can't save settings. Server doesn't exist.").size(), 1);
    EXPECT_TRUE(UsbSettings(clock).readRedirectedInfoList().isEmpty());
    EXPECT_EQ(SmartcardSettings(clock).getSavedDevicesCount(), 0);
}

TEST_F(Stores, ToolbarPerDisplay)
{
    PrettyToolbarSettings t;
    EXPECT_EQ(t.getStyle(), "dark");
    EXPECT_FALSE(t.containsPanelMode(0));
    EXPECT_EQ(t.getPanelMode(0), 0);
    t.savePanelMode(1, 1);
    QPoint p(12, -3);
    t.savePosition(p, 0);
    t.saveMinimizePanel(true, 0);
    t.saveFixedMainButton(true, 1);
    PrettyToolbarSettings again;
    EXPECT_FALSE(again.containsPanelMode(0));
    EXPECT_EQ(again.getPanelMode(1), 1);
    EXPECT_EQ(again.getPosition(0), QPoint(12, -3));
    EXPECT_EQ(again.getPosition(1), QPoint(0, 0));
    EXPECT_TRUE(again.getMinimizePanel(0));
    EXPECT_TRUE(again.getFixedMainButton(1));
    EXPECT_EQ(again.prettyToolbarKey("panelMode", 1),
              "Servers/" + kServer + "/Screen/b64:RGVzayAx/SPICE/Display/1/toolBar/panelMode");
    QFile::remove(iniPath());
    EXPECT_EQ(PrettyToolbarSettings().getStyle(), "UNKNOWN");
}

// Two viewer processes (the helper program, on the real stores) add their
// own devices to the same list at once: none is lost.
TEST_F(Stores, TwoViewersMergeAtOnce)
{
    const int rounds = 25;
    std::vector<std::unique_ptr<testkit::ChildProcess>> writers;
    for (const char *name : {"left", "right"}) {
        testkit::ChildProcess::Options o;
        o.env["XDG_CONFIG_HOME"] = qEnvironmentVariable("XDG_CONFIG_HOME").toStdString();
        writers.push_back(std::make_unique<testkit::ChildProcess>(
            std::vector<std::string>{KSTV_STORE_WRITER, kServer.toStdString(), name, std::to_string(rounds)}, o));
    }
    for (auto &w : writers)
        EXPECT_EQ(w->wait(std::chrono::seconds(120)), 0);
    const QVector<UsbRedirectInfo> list = UsbSettings(clock).readRedirectedInfoList();
    QStringList found;
    for (const UsbRedirectInfo &i : list)
        found << i.id;
    EXPECT_EQ(found.size(), 2 * rounds) << found.join(',').toStdString();
    for (const char *name : {"left", "right"})
        for (int i = 0; i < rounds; ++i)
            EXPECT_TRUE(found.contains(QStringLiteral("%1-%2").arg(name).arg(i))) << name << i;
}
