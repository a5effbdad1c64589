// Parameter text, URLs and parameter files into the settings map; protected
// values; the log forms of monitor layouts and window titles.
#include "viewertesting_support.h"

#include "application/settingsourceresolver.h"
#include "application/storedvalue.h"
#include "application/viewerapplication.h"
#include "core/qblowfish.h"
#include "core/settings.h"

#include <QFile>
#include <QFileInfo>
#include <QUrl>

using viewertesting::TestLog;

namespace {

using Group = QMap<QString, QString>;

SettingsMap parse(const char *text) { return createSettingsFromData(QByteArray(text)); }

class StartSettings : public ::testing::Test {
protected:
    void SetUp() override { TestLog::instance().mark(); }
    QString write(const QString &name, const QByteArray &content)
    {
        const QString path = QString::fromStdString(dir.file(name.toStdString()));
        QFile f(path);
        EXPECT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(content);
        return path;
    }
    testkit::TempDir dir{"kstv-viewer-settings"};
};

} // namespace

TEST_F(StartSettings, ParameterTextByLine)
{
    const SettingsMap m = parse("a=1\n[g]\nb = 2\nc=x=y\n#d=4\n");
    EXPECT_EQ(m.value(QString()), (Group{{"a", "1"}}));
    EXPECT_EQ(m.value("g"), (Group{{"", ""}, {"c", "x=y"}}));
    EXPECT_EQ(m.size(), 2);

    struct Case { const char *name; const char *text; QString group; QString key; QString value; bool present; };
    const Case cases[] = {
        {"header with blanks", "  [ virt-viewer ]  \nhost=h\n", "virt-viewer", "host", "h", true},
        {"nested key", "[kestravon]\norva_channels\\usbredir\\orva_priority=3\n", "kestravon",
         "orva_channels\\usbredir\\orva_priority", "3", true},
        {"value trimmed, inner blanks kept", "[g]\nk=  a b  \n", "g", "k", "a b", true},
        {"last of a repeated key", "[g]\nk=1\nk=2\n", "g", "k", "2", true},
        {"reopened group", "[g]\nk=1\n[h]\n[g]\nl=2\n", "g", "k", "1", true},
        {"header a]b", "[a]b]\nk=v\n", "a]b", "k", "v", true},
        {"empty header ignored", "[]\nk=v\n", "", "k", "v", true},
        {"dotted key ignored", "[g]\nk.x=v\n", "g", "k.x", "", false},
        {"non-ASCII key ignored", "[g]\nkä=v\n", "g", "kä", "", false},
        {"value with brackets and hash", "[g]\nk=[x] #y\n", "g", "k", "[x] #y", true},
    };
    for (const Case &c : cases) {
        const SettingsMap map = parse(c.text);
        EXPECT_EQ(map.value(c.group).contains(c.key), c.present) << c.name;
        EXPECT_EQ(map.value(c.group).value(c.key), c.value) << c.name;
    }
    EXPECT_TRUE(parse("").isEmpty());
    EXPECT_TRUE(parse("no recognised line\n= x\n").isEmpty());
}

TEST_F(StartSettings, UrlWithQueryAndMaskedLog)
{
    const SettingsMap m = settingsFromURI2(QUrl("spice://u:p@h:5900/?tls-port=5901&host=other"));
    const Group vv = m.value("virt-viewer");
    EXPECT_EQ(vv.value("url"), "spice://u:p@h:5900/?tls-port=5901&host=other");
    EXPECT_EQ(vv.value("type"), "spice");
    EXPECT_EQ(vv.value("username"), "u");
    EXPECT_EQ(vv.value("password"), "p");
    EXPECT_EQ(vv.value("host"), "other");
    EXPECT_EQ(vv.value("port"), "5900");
    EXPECT_EQ(vv.value("tls-port"), "5901");
    const QStringList lines = TestLog::instance().lines("FromURI: ");
    ASSERT_EQ(lines.size(), 1);
    EXPECT_TRUE(lines.first().contains("spice://u:*****@h:5900")) << lines.first().toStdString();
    EXPECT_FALSE(TestLog::instance().text().contains(":p@"));

    EXPECT_EQ(settingsFromURI2(QUrl("orva://h")).value("virt-viewer").value("port"), "-1");
    EXPECT_EQ(createSettings("spice://h:1/?a=b").value("virt-viewer").value("a"), "b");
}

TEST_F(StartSettings, ParameterFilesAndTheirRemoval)
{
    const QString kept = write("kept.vv", "[virt-viewer]\nurl=spice://x\ndelete-this-file=true\n");
    EXPECT_EQ(createSettings(kept).value("virt-viewer").value("url"), "spice://x");
    EXPECT_TRUE(QFileInfo::exists(kept));

    const QString own = write("own.vv", "[virt-viewer]\nhost=h\ndelete-this-file=01\n");
    EXPECT_EQ(createSettings(own).value("virt-viewer").value("url"), own);
    EXPECT_TRUE(QFileInfo::exists(own));

    const QString gone = write("gone.vv", "[virt-viewer]\nhost=h\ndelete-this-file=1\n");
    EXPECT_EQ(createSettings(QUrl::fromLocalFile(gone).toString()).value("virt-viewer").value("host"), "h");
    EXPECT_FALSE(QFileInfo::exists(gone));
    EXPECT_EQ(TestLog::instance().lines("removed '" + gone + "'").size(), 1);

    EXPECT_TRUE(createSettings(QString::fromStdString(dir.file("missing.vv"))).isEmpty());
    EXPECT_TRUE(createSettings(QString()).isEmpty());
    EXPECT_FALSE(isAbsoluteURI("C:\\Users\\a\\x.vv"));
    EXPECT_TRUE(isAbsoluteURI("file:///tmp/x.vv"));
    EXPECT_TRUE(isAbsoluteURI("spice://h"));
}

TEST_F(StartSettings, KstvSettingWithEnvironmentOverride)
{
    SettingsMap m;
    m["kestravon"]["display-bandwidth"] = "100";
    m["kestravon"]["empty"] = "";
    qputenv("KSTV_DISPLAY_BANDWIDTH", "200");
    EXPECT_EQ(getKstvSetting(m, "display-bandwidth", "d"), "200");
    qputenv("KSTV_DISPLAY_BANDWIDTH", "");
    EXPECT_EQ(getKstvSetting(m, "display-bandwidth", "d"), "100");
    qunsetenv("KSTV_DISPLAY_BANDWIDTH");
    EXPECT_EQ(getKstvSetting(m, "empty", "d"), "d");
    EXPECT_EQ(getKstvSetting(m, "missing", "d"), "d");
    EXPECT_FALSE(m.value("kestravon").contains("missing"));
}

TEST_F(StartSettings, ProtectedValues)
{
    const QString serverId = QStringLiteral("0f8fad5b-d9cb-469f-a165-70867728950e");
    const QString sealed = Settings::encryptPassword(QStringLiteral("wp-secret"), Settings::serverKeyText(serverId));
    ASSERT_TRUE(sealed.startsWith("blowfish:"));

    QBlowfish zeroCipher(Settings::serverKeyText(serverId).toUtf8());
    zeroCipher.setPaddingEnabled(true);
    const QString withZero =
        "blowfish:" + QString::fromLatin1(zeroCipher.encrypted(QByteArray("ab\0cd", 5)).toHex());

    struct Case { const char *name; QString value; QString key; QString result; const char *logged; };
    const Case cases[] = {
        {"the client's form, hyphenated key", sealed, serverId, "wp-secret", nullptr},
        {"the same key without hyphens", sealed, Settings::serverKeyText(serverId), "wp-secret", nullptr},
        {"type in other case", "BlowFish" + sealed.mid(8), serverId, "wp-secret", nullptr},
        {"key in other case", sealed, serverId.toUpper(), "", nullptr},
        {"cut at a zero byte", withZero, serverId, "ab", nullptr},
        {"cipher text not whole blocks", "blowfish:0011223344", serverId, "", nullptr},
        {"no type", "plain text", "", "plain text", "t: encryption type is [clear]"},
        {"CLEAR", "CLEAR:a:b", "", "a:b", "t: encryption type is [clear]"},
        {"Plain", "Plain:x", "", "x", "t: encryption type is [clear]"},
        {"clear and nothing", "clear:", "", "", "t: encryption type is [clear]"},
        {"leading colon", ":a:b", "", "a:b", "t: encryption type is [clear]"},
        {"empty", "", "k", "", "t: encrypted message is empty"},
        {"blowfish without data", "blowfish:", "k", "", "t: encryption type is [blowfish], but data is empty"},
        {"blowfish without key", "blowfish:00", "", "", "t: encryption type is [blowfish], but key is empty"},
        {"unknown type", "rot13:abc", "k", "", "t: unsupported encryption type [rot13]"},
    };
    for (const Case &c : cases) {
        TestLog::instance().mark();
        EXPECT_EQ(decrypt(c.value, c.key, "t"), c.result) << c.name;
        const QString log = TestLog::instance().text();
        if (c.logged)
            EXPECT_TRUE(log.contains(QLatin1String(c.logged))) << c.name << ": " << log.toStdString();
        else
            EXPECT_TRUE(log.isEmpty()) << c.name << ": " << log.toStdString();
        EXPECT_FALSE(!c.result.isEmpty() && c.result != c.value && log.contains(c.result)) << c.name;
    }
}

TEST_F(StartSettings, MonitorLayoutText)
{
    EXPECT_EQ(ViewerApplication::toString(MonitorLayout()), QString());
    MonitorLayout one;
    MonitorRecord m;
    m.isPrimary = true;
    m.localGeometry = QRect(0, 0, 1920, 1080);
    m.remoteGeometry = QRect(0, 0, 1920, 1080);
    one[0][0] = m;
    EXPECT_EQ(ViewerApplication::toString(one),
              "{ displyIndex: 0; monitors: { { monitorIndex: 0; monitor: Monitor { isPrimary: 1; localGeometry: "
              "QRect(0,0 1920x1080); remoteGeometry: QRect(0,0 1920x1080); windowState: 0 } } } }");

    MonitorLayout two;
    two[1];  // a display without monitors
    MonitorRecord left;
    left.localGeometry = QRect(-1280, 0, 1280, 1024);
    left.remoteGeometry = QRect(0, 0, 1280, 1024);
    left.windowState = Qt::WindowMaximized;
    two[2][1] = left;
    EXPECT_EQ(ViewerApplication::toString(two),
              "{ displyIndex: 1; monitors: {  } }{ displyIndex: 2; monitors: { { monitorIndex: 1; monitor: Monitor { "
              "isPrimary: 0; localGeometry: QRect(-1280,0 1280x1024); remoteGeometry: QRect(0,0 1280x1024); "
              "windowState: 2 } } } }");
}

TEST_F(StartSettings, NumberedWindowTitles)
{
    EXPECT_EQ(ViewerApplication::formHostname("Desk %d of %d", 3), "Desk 3 of 3");
    EXPECT_EQ(ViewerApplication::formHostname("Desk", 2), "Desk (2)");
    EXPECT_EQ(ViewerApplication::formHostname("Desk %D", 2), "Desk %D (2)");
}
