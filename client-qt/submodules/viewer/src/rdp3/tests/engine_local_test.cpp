// The engine's own rules that need no server: wheel steps, the keys it
// keeps down, run-time plug-in names and their argument vectors, the
// KSTV_TIMEOUT argument.

#include "entrypoints.h"
#include "rdp3session.h"

#include <gtest/gtest.h>

#include <QGuiApplication>
#include <QScreen>

#include <cstdlib>
#include <cstring>

namespace {

struct WheelCase
{
    const char *name;
    int delta;
    bool vertical;
    QVector<quint16> flags;
};

const WheelCase kWheel[] = {
    {"one_notch_up", 120, true, {0x0200 | 120}},
    {"six_hundred_in_three_steps", 600, true, {0x0200 | 255, 0x0200 | 255, 0x0200 | 90}},
    {"minus_three_hundred", -300, true, {0x0200 | 0x0100 | 0x01, 0x0200 | 0x0100 | 0xD3}},
    {"one_notch_left", -120, false, {0x0400 | 0x0100 | 0x88}},
    {"nothing", 0, true, {}},
};

class Wheel : public ::testing::TestWithParam<WheelCase>
{
};

TEST_P(Wheel, SplitsIntoSteps)
{
    EXPECT_EQ(EntryPoints::wheelFlags(GetParam().delta, GetParam().vertical), GetParam().flags);
}

INSTANTIATE_TEST_SUITE_P(All, Wheel, ::testing::ValuesIn(kWheel), [](const auto &info) { return std::string(info.param.name); });

TEST(EngineKeys, HeldKeysAreReleasedAndRightAltTakesLeftCtrlAlong)
{
    EntryPoints engine;
    engine.keyPress(0x1E);
    engine.keyPress(0x1E);  // a repeat is stored once
    engine.keyPress(0x1D);
    engine.keyPress(0x138);
    EXPECT_EQ(engine.pressedKeysForTest(), (QSet<unsigned>{0x1E, 0x1D, 0x138}));
    engine.keyRelease(0x138);
    EXPECT_EQ(engine.pressedKeysForTest(), (QSet<unsigned>{0x1E}));
    // A server not known as Windows gets Pause as an ordinary key.
    engine.keyPress(0x146);
    EXPECT_TRUE(engine.pressedKeysForTest().contains(0x146));
    engine.forcedKeysRelease();
    EXPECT_TRUE(engine.pressedKeysForTest().isEmpty());
    engine.forcedKeysRelease();
    EXPECT_TRUE(engine.pressedKeysForTest().isEmpty());
    // Buttons that are not a single mapped one send nothing (and do not crash).
    engine.sendMousePress(Qt::MouseButton(int(Qt::LeftButton) | int(Qt::RightButton)));
    engine.sendMousePress(Qt::TaskButton);
}

TEST(EnginePlugins, NamesArePlainAndArgumentVectorsLiveWhileRegistered)
{
    EntryPoints engine;
    for (const char *bad : {"../evil", "a/b", "", "x y", "lib.so", "name\n"}) {
        SCOPED_TRACE(bad);
        EXPECT_FALSE(engine.load_plugin(QString::fromUtf8(bad), {}));
        EXPECT_FALSE(engine.isPluginLoaded(QString::fromUtf8(bad)));
        EXPECT_EQ(EntryPoints::load_plugin_entry(bad), nullptr);
    }
    EXPECT_EQ(EntryPoints::load_plugin_entry("kstv_no_such_plugin"), nullptr);

    // Before the dynamic channel is up the plug-in is recorded all the same.
    ASSERT_TRUE(engine.load_plugin(QStringLiteral("kstv_test-1"), {QStringLiteral("res:640x480"), QStringLiteral("x")}));
    const ADDIN_ARGV *args = engine.pluginArguments(QStringLiteral("kstv_test-1"));
    ASSERT_NE(args, nullptr);
    ASSERT_EQ(args->argc, 3);
    EXPECT_STREQ(args->argv[0], "kstv_test-1");
    EXPECT_STREQ(args->argv[1], "res:640x480");
    EXPECT_STREQ(args->argv[2], "x");
    // Loading again replaces the vector; the plug-in keeps one.
    ASSERT_TRUE(engine.load_plugin(QStringLiteral("kstv_test-1"), {QStringLiteral("y")}));
    args = engine.pluginArguments(QStringLiteral("kstv_test-1"));
    ASSERT_NE(args, nullptr);
    ASSERT_EQ(args->argc, 2);
    EXPECT_STREQ(args->argv[1], "y");
    // It joins the session's dynamic channels for the next connection.
    EXPECT_NE(freerdp_dynamic_channel_collection_find(engine.settings(), "kstv_test-1"), nullptr);
    engine.unload_plugin(QStringLiteral("kstv_test-1"));
    EXPECT_FALSE(engine.isPluginLoaded(QStringLiteral("kstv_test-1")));
    EXPECT_EQ(engine.pluginArguments(QStringLiteral("kstv_test-1")), nullptr);
    EXPECT_EQ(freerdp_dynamic_channel_collection_find(engine.settings(), "kstv_test-1"), nullptr);
    engine.unload_plugin(QStringLiteral("never-loaded"));
}

TEST(EngineSettings, KstvTimeoutInSecondsFromZeroTo600)
{
    const struct
    {
        const char *value;
        const char *argument;
    } rows[] = {{"600", "/timeout:600000"}, {"0", "/timeout:0"}, {"30", "/timeout:30000"}, {"601", ""},
                {"-1", ""},                {"abc", ""},        {"", ""},                 {"1.5", ""}};
    for (const auto &row : rows) {
        SCOPED_TRACE(row.value);
        EXPECT_EQ(Rdp3Session::timeoutArgument(QString::fromLatin1(row.value)), QString::fromLatin1(row.argument));
    }
}

TEST(EngineMonitors, OneScreenGivesOnePrimaryMonitorOfItsSize)
{
    EntryPoints engine;
    int width = 0, height = 0;
    ASSERT_TRUE(engine.detectMonitors(&width, &height));
    const QSize screen = QGuiApplication::primaryScreen()->size();
    EXPECT_EQ(width, screen.width());
    EXPECT_EQ(height, screen.height());
    ASSERT_EQ(engine.getMonitorsLayout().size(), 1);
    EXPECT_EQ(engine.getMonitorsLayout()[0].Flags, unsigned(DISPLAY_CONTROL_MONITOR_PRIMARY));
    EXPECT_EQ(int(engine.getMonitorsLayout()[0].Width), screen.width());
    EXPECT_FALSE(engine.isMultimonDetected());
    EXPECT_EQ(freerdp_settings_get_uint32(engine.settings(), FreeRDP_MonitorCount), 0u);
    EXPECT_FALSE(freerdp_settings_get_bool(engine.settings(), FreeRDP_SupportMonitorLayoutPdu));
    // A saved remote geometry for the screen gives the desktop its size.
    engine.appendSavedRemoteScreenGeometry(0, QRect(0, 0, 1280, 720));
    EXPECT_TRUE(engine.detectMonitors(&width, &height));
    EXPECT_EQ(width, 1280);
    EXPECT_EQ(height, 720);
}

} // namespace

int main(int argc, char **argv)
{
    setenv("QT_QPA_PLATFORM", "offscreen", 0);
    QGuiApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
