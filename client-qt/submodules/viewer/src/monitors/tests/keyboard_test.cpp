// Host keyboard layouts and lock keys through XKB on a real X server (Xvfb with
// the layouts us,ru), and the choice of the host layout for a guest's layout.
#include "keyboard.h"
#include "testing/eventwait.h"

#include <testkit/testkit.h>
#include <testkit/skip.h>

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QSignalSpy>
#include <QTest>
#include <gtest/gtest.h>

#include <X11/XKBlib.h>
#include <unistd.h>

using namespace std::chrono_literals;
using keyboard::HostKeyboardLayout;

namespace {

using kstvtesting::waitFor;

// One Xvfb for the whole program; keyboard functions use $DISPLAY from their first call.
class XServer : public ::testing::Environment
{
public:
    void SetUp() override
    {
        xvfb = testkit::XServer::xvfb("1024x768x24", dir.file("xvfb.err"));
        ready = xvfb.ready();
        if (ready)
            number = xvfb.number();
        const std::string display = ":" + std::to_string(number);
        setenv("DISPLAY", display.c_str(), 1);
        if (ready)
            ready = testkit::runProgram({"setxkbmap", "-display", display, "-layout", "us,ru"}, nullptr) == 0;
    }
    // The server stops with the environment object, after the keyboard code has closed its
    // connection at exit (Xlib ends the process when a server goes away under it).

    testkit::TempDir dir{"kstv-keyboard"};
    testkit::XServer xvfb;
    int number = 0;
    bool ready = false;
};

XServer *server = nullptr;

// Another X client switching the group, as a desktop's layout switcher would.
void lockGroupFromOutside(int group)
{
    Display *other = XOpenDisplay(nullptr);
    ASSERT_NE(other, nullptr);
    XkbLockGroup(other, XkbUseCoreKbd, unsigned(group));
    XSync(other, False);
    XCloseDisplay(other);
}

} // namespace

TEST(KeyboardLayoutChoice, Table)
{
    const QVector<HostKeyboardLayout> host{
        {QStringLiteral("English (US)"), QStringLiteral("us"), 0},
        {QStringLiteral("English (US, intl., with dead keys)"), QStringLiteral("us"), 1},
        {QStringLiteral("Russian"), QStringLiteral("ru"), 2},
        {QStringLiteral("Chinese (Simplified)"), QStringLiteral("cn"), 3},
        {QStringLiteral("Chinese"), QStringLiteral("cn"), 4},
        {QStringLiteral("German"), QStringLiteral("de"), 5},
    };
    struct Case {
        const char *name;
        const char *country;
        int group;
    };
    const Case cases[] = {
        {"English", "us", 0},       // two of one language: the first
        {"Russian", "ru", 2},       {"", "de", 5}, // an empty name matches every language
        {"Russian", "RU", -1},      // countries compare exactly
        {"Chinese (PRC)", "cn", 4}, // no exact name: the shortest
        {"Chinese (Simplified)", "cn", 3}, {"French", "fr", -1}, {"German", "at", -1},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(keyboard::chooseKeyboardLayout(host, QString::fromUtf8(c.name), QString::fromUtf8(c.country)).getGroup(),
                  c.group)
            << c.name << "/" << c.country;
    }
    const QVector<HostKeyboardLayout> wide{{QStringLiteral("Chinese (Traditional)"), QStringLiteral("tw"), 0},
                                           {QStringLiteral("Chinese \uFF08TW)"), QStringLiteral("tw"), 1}};
    EXPECT_EQ(keyboard::chooseKeyboardLayout(wide, QStringLiteral("Chinese"), QStringLiteral("tw")).getGroup(), 1);
}

TEST(KeySequence, ThePrefixJoinsTheKeyItExtends)
{
    struct Case {
        QVector<uint> sequence, keys;
    } cases[] = {
        {{0x1D, 0x38, 0xE0, 0x53}, {0x1D, 0x38, 0x153}}, // Ctrl + Alt + Delete
        {{0x15B, 0x1D, 0x18}, {0x15B, 0x1D, 0x18}},      // extended already
        {{0x1D, 0x38, 0x0E}, {0x1D, 0x38, 0x0E}},
        {{0xE0}, {}},                                    // a prefix with nothing after it
        {{0xE0, 0xE0, 0x48}, {0x148}},
        {{}, {}},
    };
    for (const Case &c : cases)
        EXPECT_EQ(keyboard::sequenceKeys(c.sequence), c.keys);
}

TEST(KeyboardUnderXvfb, LayoutsAreFollowedAndSet)
{
    ASSERT_TRUE(server->ready) << testkit::readFile(server->dir.file("xvfb.err"));
    const QVector<HostKeyboardLayout> layouts = keyboard::hostKeyboardLayouts();
    ASSERT_GE(layouts.size(), 1);
    if (layouts.size() < 2)
        TESTKIT_SKIP_MISSING_TOOL() << "this X server did not take the layouts us,ru from setxkbmap";
    EXPECT_EQ(layouts[0].getCountry(), QStringLiteral("us"));
    EXPECT_TRUE(layouts[0].getName().startsWith(QStringLiteral("English"))) << qPrintable(layouts[0].getName());
    EXPECT_EQ(layouts[1].getCountry(), QStringLiteral("ru"));
    EXPECT_EQ(layouts[1].getName(), QStringLiteral("Russian"));

    EXPECT_EQ(keyboard::getKeyboardLayout()->country, QStringLiteral("us"));

    keyboard::KeyboardLayoutWatcher watcher;
    QSignalSpy switched(&watcher, &keyboard::KeyboardLayoutWatcher::layoutSwitched);

    // A switch by another client is reported once, 200 ms later.
    lockGroupFromOutside(1);
    ASSERT_TRUE(waitFor([&] { return switched.count() >= 1; }));
    EXPECT_EQ(switched.at(0).at(0).toInt(), 0);
    EXPECT_EQ(switched.at(0).at(1).toString(), QStringLiteral("ru"));
    EXPECT_EQ(switched.at(0).at(2).toString(), QStringLiteral("Russian"));
    EXPECT_EQ(keyboard::getKeyboardLayout()->name, QStringLiteral("Russian"));

    // The guest's layout is applied and not echoed back.
    ASSERT_TRUE(keyboard::setKeyboardLayout({QStringLiteral("us"), QStringLiteral("English")}));
    EXPECT_EQ(keyboard::getKeyboardLayout()->country, QStringLiteral("us"));
    EXPECT_FALSE(keyboard::setKeyboardLayout({QStringLiteral("fr"), QStringLiteral("French")}));
    QTest::qWait(500);
    EXPECT_EQ(switched.count(), 1);

    // Quick switches collapse into one report of the last layout.
    lockGroupFromOutside(1);
    lockGroupFromOutside(0);
    lockGroupFromOutside(1);
    ASSERT_TRUE(waitFor([&] { return switched.count() >= 2; }));
    QTest::qWait(400);
    EXPECT_EQ(switched.count(), 2);
    EXPECT_EQ(switched.at(1).at(1).toString(), QStringLiteral("ru"));
}

TEST(KeyboardUnderXvfb, LockKeysFollowTheWantedState)
{
    ASSERT_TRUE(server->ready);
    // Start from all locks off.
    keyboard::setKeyboardLocks({});
    ASSERT_EQ(keyboard::getKeyboardLocks(), keyboard::KeyboardLocks());

    EXPECT_TRUE(keyboard::setKeyboardLocks({}).isEmpty());
    const QVector<quint32> all =
        keyboard::setKeyboardLocks(keyboard::ScrollLock | keyboard::NumLock | keyboard::CapsLock);
    EXPECT_EQ(all, QVector<quint32>({70, 69, 58}));
    EXPECT_EQ(keyboard::getKeyboardLocks(), keyboard::ScrollLock | keyboard::NumLock | keyboard::CapsLock);
    const QVector<quint32> some = keyboard::setKeyboardLocks(keyboard::NumLock);
    EXPECT_EQ(some, QVector<quint32>({70, 58}));
    const auto states = keyboard::getLocksStates();
    EXPECT_EQ(states.size(), 3);
    EXPECT_TRUE(states.value(Qt::Key_NumLock));
    EXPECT_FALSE(states.value(Qt::Key_CapsLock));
    EXPECT_FALSE(states.value(Qt::Key_ScrollLock));
}

namespace {
struct RegisterServer {
    RegisterServer() { server = static_cast<XServer *>(::testing::AddGlobalTestEnvironment(new XServer)); }
} registerServer;
} // namespace
