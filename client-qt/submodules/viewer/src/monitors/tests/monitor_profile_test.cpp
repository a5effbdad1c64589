// Monitor profiles in the client's INI file (a temporary config home), next to
// what the client program itself keeps there, and the mapping text.
#include "monitor-mapping.h"
#include "monitor-settings.h"

#include "core/server.h"
#include "core/settings.h"

#include <QFile>
#include <QRegExpValidator>
#include <QScopedPointer>
#include <QSettings>
#include <gtest/gtest.h>

namespace {

void clearFile()
{
    QScopedPointer<QSettings> s(Settings::openSettingsStore());
    s->clear();
    s->sync();
}

QString iniText()
{
    QFile f(Settings::settingsFilePath());
    return f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll()) : QString();
}

void writeRaw(const QString &key, const QVariant &value)
{
    QScopedPointer<QSettings> s(Settings::openSettingsStore());
    s->setValue(key, value);
    s->sync();
}

} // namespace

TEST(MonitorMapping, TextFormsTable)
{
    struct Case {
        const char *text;
        QMap<int, int> mapping;
        const char *written;
    };
    const Case cases[] = {
        {"1:2;2:1", {{1, 2}, {2, 1}}, "1:2;2:1"},
        {"2:1,1:2", {{1, 2}, {2, 1}}, "1:2;2:1"},
        {"1:1;1:3", {{1, 3}}, "1:3"},
        {"10:1;1:;:2; 3:4;0:1", {}, ""},
        {"", {}, ""},
        {"1:2;;3:3;", {{1, 2}, {3, 3}}, "1:2;3:3"},
        {"1:2|3:3", {}, ""},
        {"9:9 ", {}, ""},
    };
    for (const Case &c : cases) {
        const QMap<int, int> parsed = monitorMappingFromString(QString::fromUtf8(c.text));
        EXPECT_EQ(parsed, c.mapping) << c.text;
        EXPECT_EQ(monitorMappingToString(parsed), QString::fromUtf8(c.written)) << c.text;
    }
    EXPECT_EQ(monitorMappingToString(defaultMonitorMapping), QStringLiteral("1:1;2:2;3:3;4:4;5:5;6:6;7:7;8:8;9:9"));
    EXPECT_EQ(monitorMappingFromString(monitorMappingToString(defaultMonitorMapping)), defaultMonitorMapping);
}

TEST(MonitorMapping, DialogPatternAcceptsPartialPieces)
{
    QRegExpValidator validator(monitorMappingRegExp);
    struct Case {
        const char *text;
        QValidator::State state;
    };
    const Case cases[] = {
        {"1:2;2:1", QValidator::Acceptable}, {"1:", QValidator::Acceptable}, {":", QValidator::Acceptable},
        {"1:2,", QValidator::Intermediate},  {"0:1", QValidator::Invalid},    {"12:1", QValidator::Invalid},
        {"1 :2", QValidator::Invalid},
    };
    for (const Case &c : cases) {
        QString text = QString::fromUtf8(c.text);
        int pos = 0;
        EXPECT_EQ(validator.validate(text, pos), c.state) << c.text;
    }
}

TEST(MonitorProfile, LivesBesideTheClientsServerGroup)
{
    clearFile();
    EXPECT_FALSE(MonitorSettings::isServersExist());
    EXPECT_FALSE(MonitorSettings::isServerIdExist(QStringLiteral("srv-1")));

    // The client program writes its server as it always does.
    Server server(QStringLiteral("srv-1"), QStringLiteral("https://broker.example:8443"), true);
    server.setComment(QStringLiteral("Office"));
    server.saveToSettings();
    ASSERT_TRUE(MonitorSettings::isServersExist());
    EXPECT_TRUE(MonitorSettings::isServerIdExist(QStringLiteral("srv-1")));
    EXPECT_FALSE(MonitorSettings::isServerIdExist(QStringLiteral("SRV-1")));

    const QString profileName = QStringLiteral("b64:") + QString::fromLatin1(QByteArray("Ofis/2").toBase64());
    MonitorSettings profile(QStringLiteral("srv-1"), profileName, QStringLiteral("SPICE"));
    EXPECT_EQ(profile.getSettingPath(), QStringLiteral("Servers/srv-1/Screens/") + profileName + QStringLiteral("/SPICE"));
    MonitorSettings unnamed(QStringLiteral("s"), QString(), QStringLiteral("RDP"));
    EXPECT_EQ(unnamed.getSettingPath(), QStringLiteral("Servers/s/Screens/Default/RDP"));
    const QString path = profile.getSettingPath();

    EXPECT_FALSE(MonitorSettings::readMultimonFlag(path));
    EXPECT_TRUE(profile.readMonitorMapping(path).isEmpty());
    profile.writeMonitorMapping(path, {{1, 2}, {2, 1}});
    MonitorSettings::writeMultimonFlag(path, true);
    // Mapping and flag alone do not make a profile.
    EXPECT_FALSE(MonitorSettings::isProfileExist(path));

    MonitorSettings::writeLocalMonitorSettings(path, {QRect(0, 0, 1920, 1080), QRect(1920, 0, 1280, 1024),
                                                      QRect(3200, 0, 800, 600)});
    EXPECT_TRUE(MonitorSettings::isProfileExist(path));
    MonitorSettings::writeLocalMonitorSettings(path, {QRect(0, 0, 1368, 768), QRect(1366, 0, 1280, 1024)});
    const QVector<QRect> expectedScreens{QRect(0, 0, 1368, 768), QRect(1366, 0, 1280, 1024)};
    EXPECT_EQ(MonitorSettings::readLocalMonitorSettings(path), expectedScreens);

    MonitorSettings::Monitor primary;
    primary.isPrimary = true;
    primary.localGeometry = QRect(10, 20, 800, 600);
    primary.remoteGeometry = QRect(0, 0, 800, 600);
    primary.windowState = Qt::WindowMaximized;
    primary.windowGeometry = QByteArray("\x01\xd9\xd0\xcb\x00\x03\x00\x00\n=x", 11);
    MonitorSettings::Monitor second;
    second.remoteGeometry = QRect(800, 0, 1024, 768);
    MonitorSettings::writeDisplaySettings(path, {{0, {{0, primary}, {1, second}}}, {2, {{0, second}}}});
    EXPECT_EQ(profile.savedMonitorsCount(), 3);
    // A smaller map replaces the whole group.
    MonitorSettings::writeDisplaySettings(path, {{0, {{0, primary}}}, {1, {}}});
    const MonitorSettings::Displays read = MonitorSettings::readDisplaySettings(path);
    EXPECT_EQ(read.keys(), QList<int>({0}));
    ASSERT_EQ(read[0].keys(), QList<int>({0}));
    EXPECT_TRUE(read[0][0].isPrimary);
    EXPECT_EQ(read[0][0].localGeometry, primary.localGeometry);
    EXPECT_EQ(read[0][0].remoteGeometry, primary.remoteGeometry);
    EXPECT_EQ(read[0][0].windowState, int(Qt::WindowMaximized));
    EXPECT_EQ(read[0][0].windowGeometry, primary.windowGeometry);
    EXPECT_EQ(profile.savedMonitorsCount(), 1);

    const QMap<int, int> expectedMapping{{1, 2}, {2, 1}};
    EXPECT_EQ(profile.readMonitorMapping(path), expectedMapping);
    EXPECT_TRUE(MonitorSettings::readMultimonFlag(path));

    // The file is plain INI text the client can read, and the client's own keys survived.
    const QString text = iniText();
    EXPECT_TRUE(text.contains(QStringLiteral("MonitorMapping=1:2;2:1")) || text.contains(QStringLiteral("MonitorMapping=\"1:2;2:1\"")))
        << qPrintable(text);
    QScopedPointer<QSettings> client(Settings::openSettingsStore());
    EXPECT_EQ(client->value(QStringLiteral("Servers/srv-1/Screens/") + profileName + QStringLiteral("/SPICE/Multimon")).toBool(), true);
    Server reread(QStringLiteral("srv-1"), QStringLiteral("https://broker.example:8443"), true);
    reread.loadFromSettings();
    EXPECT_EQ(reread.comment(), QStringLiteral("Office"));
}

TEST(MonitorProfile, DamagedFileGivesDefaults)
{
    clearFile();
    const QString path = QStringLiteral("Servers/s/Screens/Default/RDP");
    // Local screens saved as 0 and 2 only, one name that is no number.
    writeRaw(path + QStringLiteral("/LocalMonitors/0/Geometry"), QRect(0, 0, 100, 100));
    writeRaw(path + QStringLiteral("/LocalMonitors/2/Geometry"), QRect(200, 0, 100, 100));
    writeRaw(path + QStringLiteral("/LocalMonitors/x1/Geometry"), QRect(1, 1, 1, 1));
    writeRaw(path + QStringLiteral("/LocalMonitors/-1/Geometry"), QRect(1, 1, 1, 1));
    const QVector<QRect> screens = MonitorSettings::readLocalMonitorSettings(path);
    ASSERT_EQ(screens.size(), 3);
    EXPECT_TRUE(screens[1].isNull());
    EXPECT_EQ(screens[2], QRect(200, 0, 100, 100));

    writeRaw(path + QStringLiteral("/Displays/0/Monitors/0/LocalGeometry"), QStringLiteral("garbage"));
    writeRaw(path + QStringLiteral("/Displays/0/Monitors/zz/IsPrimary"), true);
    writeRaw(path + QStringLiteral("/Displays/3/Other"), 1);
    writeRaw(path + QStringLiteral("/Displays/d/Monitors/0/IsPrimary"), true);
    writeRaw(path + QStringLiteral("/Multimon"), QStringLiteral("false"));
    const MonitorSettings::Displays displays = MonitorSettings::readDisplaySettings(path);
    EXPECT_EQ(displays.keys(), QList<int>({0, 3}));
    ASSERT_EQ(displays[0].keys(), QList<int>({0}));
    EXPECT_TRUE(displays[0][0].localGeometry.isNull());
    EXPECT_FALSE(displays[0][0].isPrimary);
    EXPECT_TRUE(displays[3].isEmpty());
    EXPECT_FALSE(MonitorSettings::readMultimonFlag(path));

    EXPECT_EQ(MonitorSettings::readToolBarShowDelay(), 1000u);
    writeRaw(QStringLiteral("Global/ViewerToolBarShowDelay"), QStringLiteral("soon"));
    EXPECT_EQ(MonitorSettings::readToolBarShowDelay(), 0u);
    MonitorSettings::writeToolBarShowDelay(250);
    EXPECT_EQ(MonitorSettings::readToolBarShowDelay(), 250u);
}
