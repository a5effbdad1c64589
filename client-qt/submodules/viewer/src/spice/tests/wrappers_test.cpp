// Wrapper behaviour driven by the library's own signals on channel objects
// that are not connected: the surface handed over in place with its guard,
// dirty areas merged per refresh, surfaces in unsupported formats, cursor
// shapes, the monitor layout sent to the guest, pointer and wheel mapping, and
// the session's channel registry.
#include "viewer_support.h"

#include "glibthread.h"
#include "qspicecursorchannel.h"
#include "qspicedisplaychannel.h"
#include "qspiceinputschannel.h"
#include "qspicemainchannel.h"

#include <QSignalSpy>

#include <spice-client.h>

#include <gtest/gtest.h>

using namespace viewer_test;

namespace {
struct Channels {
    QSpiceSession session;
    SpiceChannel *make(int type, int id = 0)
    {
        // The session announces it, and its wrapper tries to connect (no server: it fails quietly).
        return spice_channel_new(session.session(), type, id);
    }
};
} // namespace

TEST(DisplayWrapper, HandsOverTheSurfaceItselfAndMergesInvalidations)
{
    Channels c;
    SpiceChannel *channel = c.make(SPICE_CHANNEL_DISPLAY);
    QSpiceDisplayChannel *display = c.session.getDisplays(0);
    ASSERT_NE(display, nullptr);
    QSignalSpy created(display, &QSpiceDisplayChannel::primaryImageCreated);
    QSignalSpy invalidated(display, &QSpiceDisplayChannel::displayInvalidate);
    QSignalSpy destroyed(display, &QSpiceDisplayChannel::displayPrimaryDestroy);

    g_signal_emit_by_name(channel, "display-invalidate", 0, 0, 10, 10);  // before any surface: ignored
    std::vector<uint32_t> pixels(200 * 150, 0xff112233);
    g_signal_emit_by_name(channel, "display-primary-create", 32, 200, 150, 200 * 4, -1, (gpointer)pixels.data());
    ASSERT_EQ(created.count(), 1);
    // The GUI is given the library's pixels themselves, with the guard it reads them under.
    const QImage given = created.at(0).at(0).value<QImage>();
    const PixelGuardPtr guard = created.at(0).at(1).value<PixelGuardPtr>();
    EXPECT_EQ(given.size(), QSize(200, 150));
    EXPECT_EQ(given.constBits(), reinterpret_cast<const uchar *>(pixels.data()));
    ASSERT_TRUE(guard);
    EXPECT_EQ(guard->lock, &GLibThread::surfaceLock());
    EXPECT_TRUE(guard->alive);
    EXPECT_EQ(display->primaryImage()->constBits(), reinterpret_cast<const uchar *>(pixels.data()));
    display->refresh();
    EXPECT_EQ(invalidated.count(), 0) << "the early invalidation stays ignored";

    g_signal_emit_by_name(channel, "display-invalidate", 0, 0, 10, 10);
    g_signal_emit_by_name(channel, "display-invalidate", 100, 100, 10, 10);
    display->refresh();
    ASSERT_EQ(invalidated.count(), 1);
    EXPECT_EQ(invalidated.at(0), (QList<QVariant>{0, 0, 110, 110}));
    display->refresh();
    EXPECT_EQ(invalidated.count(), 1) << "a tick without changes costs nothing";
    // An area reaching past the surface is cut to it.
    g_signal_emit_by_name(channel, "display-invalidate", 190, 140, 50, 50);
    display->refresh();
    EXPECT_EQ(invalidated.last(), (QList<QVariant>{190, 140, 10, 10}));

    // A surface in a format the viewer does not show ends the one before: its pixels are no
    // longer read.
    g_signal_emit_by_name(channel, "display-primary-create", 8, 200, 150, 200, -1, (gpointer)pixels.data());
    EXPECT_EQ(created.count(), 1);
    EXPECT_EQ(destroyed.count(), 1);
    EXPECT_EQ(display->primaryImage(), nullptr);
    EXPECT_FALSE(guard->alive);
    {
        const PixelReadLock reading(guard);
        EXPECT_FALSE(reading.readable());
    }

    // A new surface comes with a guard of its own; the library's destruction of it ends it.
    g_signal_emit_by_name(channel, "display-primary-create", 32, 100, 50, 100 * 4, -1, (gpointer)pixels.data());
    ASSERT_EQ(created.count(), 2);
    const PixelGuardPtr second = created.at(1).at(1).value<PixelGuardPtr>();
    ASSERT_TRUE(second);
    EXPECT_NE(second, guard);
    EXPECT_TRUE(second->alive);
    g_signal_emit_by_name(channel, "display-primary-destroy");
    EXPECT_EQ(destroyed.count(), 2);
    EXPECT_FALSE(second->alive);

    // Without a primary surface on the channel a monitor notification reports nothing.
    QSignalSpy monitors(display, &QSpiceDisplayChannel::monitorsChanged);
    g_object_notify(G_OBJECT(channel), "monitors");
    waitFor([] { return false; }, std::chrono::milliseconds(200));
    EXPECT_EQ(monitors.count(), 0);
}

TEST(CursorWrapper, ShapesAreCopied)
{
    Channels c;
    SpiceChannel *channel = c.make(SPICE_CHANNEL_CURSOR);
    QSpiceCursorChannel *cursor = c.session.getCursors(0);
    ASSERT_NE(cursor, nullptr);
    QSignalSpy shapes(cursor, &QSpiceCursorChannel::cursorImageSet);
    std::vector<uint32_t> pixels(16 * 8, 0x80ff0000);
    g_signal_emit_by_name(channel, "cursor-set", 16, 8, 3, 4, (gpointer)pixels.data());
    pixels.assign(pixels.size(), 0);
    ASSERT_EQ(shapes.count(), 1);
    const QImage image = shapes.at(0).at(0).value<QImage>();
    EXPECT_EQ(image.size(), QSize(16, 8));
    EXPECT_EQ(image.pixel(0, 0), 0x80ff0000u) << "a copy, not the library's buffer";
    EXPECT_EQ(shapes.at(0).at(1).toInt(), 3);
    EXPECT_EQ(shapes.at(0).at(2).toInt(), 4);
}

TEST(MainWrapper, MonitorLayoutIsSentPerDisplayAndMonitor)
{
    Channels c;
    c.make(SPICE_CHANNEL_MAIN);
    QSpiceMainChannel *main = c.session.getMainChannel();
    ASSERT_NE(main, nullptr);
    clearLog();
    main->displaysMonitorsSet({});
    EXPECT_EQ(logCount("spice_main_channel_set_display_enabled"), 0) << "an empty map does nothing";

    QMap<int, QMap<int, MonitorData>> displays;
    MonitorData m;
    m.geometry = QRect(QPoint(0, 0), QPoint(1919, 1079));
    m.scale = 150;
    displays[0][0] = m;
    displays[0][1] = m;
    displays[1][0] = m;  // the same library id as display 0's monitor 1
    main->displaysMonitorsSet(displays);
    EXPECT_EQ(logCount("id:-1, enabled:0, update:1"), 1);
    EXPECT_EQ(logCount("spice_main_channel_update_dispay: id:0, (0, 0, 1920, 1080), update:0"), 1) << logText();
    EXPECT_EQ(logCount("orva_main_channel_update_dispay_scale: id:1, (150), update:0"), 1);
    EXPECT_EQ(logCount("identifier collision detected"), 1);
    EXPECT_EQ(logCount("spice_main_channel_update_dispay:"), 2);
    EXPECT_EQ(logCount("[INFO] spice_main_channel_send_monitor_config\n"), 1) << logText();
    EXPECT_FALSE(main->sendMonitorConfig()) << "no agent";

    clearLog();
    main->setSessionBandwidth(0);
    main->setFilecopyBandwidth(-5);
    EXPECT_EQ(logCount("bandwidth set to"), 0);
}

TEST(InputsWrapper, ButtonsWheelAndTheBackButton)
{
    EXPECT_EQ(QSpiceInputsChannel::mapButton(Qt::LeftButton), 1);
    EXPECT_EQ(QSpiceInputsChannel::mapButton(Qt::RightButton), 3);
    EXPECT_EQ(QSpiceInputsChannel::mapButton(Qt::MiddleButton), 2);
    EXPECT_EQ(QSpiceInputsChannel::mapButton(Qt::BackButton), 0);
    EXPECT_EQ(QSpiceInputsChannel::mapButtonState(Qt::LeftButton | Qt::RightButton | Qt::BackButton), 1 | 4);
    EXPECT_EQ(QSpiceInputsChannel::mapButtonState(Qt::MiddleButton), 2);

    Channels c;
    c.make(SPICE_CHANNEL_INPUTS);
    QSpiceInputsChannel *inputs = c.session.getInputs();
    ASSERT_NE(inputs, nullptr);
    inputs->inputsQWheel(0, true, Qt::NoButton);
    inputs->inputsQWheel(120, false, Qt::NoButton);
    EXPECT_EQ(inputs->getTotalWriteBytesMouse(), 0);
    inputs->inputsQWheel(240, true, Qt::NoButton);
    EXPECT_EQ(inputs->getTotalWriteBytesMouse(), 16);
    inputs->inputsQButtonPress(Qt::BackButton, Qt::NoButton);
    EXPECT_EQ(inputs->getTotalWriteBytesMouse(), 16) << "Back is sent as Alt+Left, no mouse message";
    EXPECT_EQ(inputs->getTotalWriteBytesKeyboard(), 0);
    inputs->inputsQButtonRelease(Qt::BackButton, Qt::NoButton);
    EXPECT_EQ(inputs->getTotalWriteBytesMouse(), 24);
    inputs->forcedKeysRelease();
    EXPECT_EQ(inputs->getTotalWriteBytesKeyboard(), 0);
    inputs->keyPress(0x1d);
    EXPECT_EQ(inputs->pressedKeys().count(0x1d), 1u);
    inputs->forcedKeysRelease();
    EXPECT_TRUE(inputs->pressedKeys().empty());
    EXPECT_EQ(inputs->getTotalWriteBytesKeyboard(), 8);
    EXPECT_FALSE(inputs->setPolling(0));
    EXPECT_TRUE(inputs->setPolling(50));
}

TEST(SessionRegistry, ChannelsAreWrappedByTypeAndIdWithinTheirBounds)
{
    Channels c;
    QSignalSpy news(&c.session, &QSpiceSession::channelNew);
    QSignalSpy displays(&c.session, &QSpiceSession::displayChannelCreated);
    c.make(SPICE_CHANNEL_DISPLAY, 1);  // multi-monitor mode off
    EXPECT_EQ(news.count(), 1);
    EXPECT_EQ(displays.count(), 0);
    EXPECT_EQ(c.session.getDisplays(1), nullptr);
    c.session.setMultimonModeEnabled(true);
    c.make(SPICE_CHANNEL_DISPLAY, 2);
    EXPECT_NE(c.session.getDisplays(2), nullptr);
    c.make(SPICE_CHANNEL_CURSOR, 9);
    EXPECT_EQ(c.session.getCursors(9), nullptr);
    c.make(SPICE_CHANNEL_PORT, 3);
    ASSERT_NE(c.session.getPort(3), nullptr);
    QSignalSpy aliases(&c.session, &QSpiceSession::portChannelAlias);
    QSignalSpy printer(&c.session, &QSpiceSession::printerOpened);
    c.session.portChannelOpened(3, true);
    EXPECT_EQ(printer.count(), 0) << "not named yet";
    c.session.portChannelName(3, QStringLiteral("KSTV_PCSC"));
    ASSERT_EQ(aliases.count(), 1);
    EXPECT_EQ(aliases.at(0).at(1).toString(), QStringLiteral("Smartcard"));
    EXPECT_EQ(c.session.getKstvPcscAlias(), c.session.getPort(3));
    c.session.closeSession();
    EXPECT_EQ(c.session.getKstvPcscAlias(), nullptr);
    EXPECT_EQ(c.session.getDisplays(2), nullptr);
}
