// The statistics window fed synthetic statistics records on the offscreen
// platform: formats, the five-refresh window, thresholds, rows and modes.
#include "windows/vm_state_widget.h"

#include "testing/eventwait.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QSignalSpy>

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <thread>

namespace {

using W = VM_State_Widget;
using Channel = QSpiceSessionStatistics::channel_t;

using kstvtesting::waitFor;

Channel channel(quint32 read, quint32 write)
{
    Channel c;
    c.totalReadBytes = read;
    c.totalWriteBytes = write;
    return c;
}

QSpiceSessionStatistics record(std::initializer_list<std::pair<QPair<int, int>, Channel>> channels, int keyboard = 0,
                               int mouse = 0)
{
    QSpiceSessionStatistics r;
    for (const auto &c : channels)
        r.channels[c.first] = c.second;
    r.keyboardWriteBytes = keyboard;
    r.mouseWriteBytes = mouse;
    return r;
}

} // namespace

TEST(StatisticsWindow, NumberFormats)
{
    const quint64 K = 1024, M = K * K, G = M * K, T = G * K;
    struct Case {
        quint64 value;
        const char *upToG, *upToT, *bps;
    } cases[] = {
        {0, "0", "0", "0"},
        {999, "999", "999", "999"},
        {1000, "1000", "1000", "1.0 K"},
        {1023, "1023", "1023", "1.0 K"},
        {1536, "1.5 K", "1.5 K", "1.5 K"},
        {999999, "976.6 K", "976.6 K", "1000.0 K"},
        {1000000, "976.6 K", "976.6 K", "1.0 M"},
        {3 * G, "3.0 G", "3.0 G", "3221.2 M"},
        {2 * T, "2048.0 G", "2.0 T", "2199023.3 M"},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(W::bytesUpToG(c.value), QLatin1String(c.upToG)) << c.value;
        EXPECT_EQ(W::human_bytes(c.value), QLatin1String(c.upToT)) << c.value;
        EXPECT_EQ(W::human_bps(c.value), QLatin1String(c.bps)) << c.value;
    }
    EXPECT_EQ(W::getName(10), QStringLiteral("camera-photo"));
    EXPECT_EQ(W::getName(6), QStringLiteral("audio-card"));
    EXPECT_TRUE(W::getName(24).isEmpty());
}

TEST(StatisticsWindow, PrevNumberKeepsFiveDifferences)
{
    W::PrevNumber n;
    EXPECT_EQ(n.feed(100), 3) << "first value";
    EXPECT_EQ(n.count, 0);
    EXPECT_EQ(n.feed(100), 2) << "unchanged";
    EXPECT_EQ(n.feed(100), 1);
    EXPECT_EQ(n.feed(100), 1);
    EXPECT_EQ(n.feed(150), 3);
    EXPECT_EQ(n.sum, 50u);
    for (quint64 v : {250, 350, 450, 550, 650})
        n.feed(v);
    EXPECT_EQ(n.count, 5);
    EXPECT_EQ(n.sum, 500u) << "the last five differences only";
    n.reset();
    EXPECT_EQ(n.feed(10), 3);
    EXPECT_EQ(n.count, 0);
    EXPECT_EQ(n.sum, 0u);
}

TEST(StatisticsWindow, TheFirstRefreshShowsTrafficThenTheWindowFills)
{
    W window(false);
    EXPECT_EQ(window.windowTitle(), QStringLiteral("Session statistics"));
    EXPECT_FALSE(window.isVisible()) << "shown by startRefresh only";
    window.channelStateChanged(2, 0, true);
    window.channelStateChanged(3, 0, true);
    QSignalSpy requested(&window, &W::statisticRequested);
    window.startRefresh(VM_State_Mode::Statistics);
    EXPECT_TRUE(window.isVisible());
    EXPECT_EQ(requested.count(), 1);

    // Display reads 1000 bytes more per refresh; inputs write a constant 10.
    for (int i = 1; i <= 7; i++) {
        window.setStatistic(record({{{2, 0}, channel(1000 * i, 0)}, {{3, 0}, channel(0, 10)}}, 7 * i, 3));
        const QString in = window.cellText(2, 0, W::InColumn), rate = window.cellText(2, 0, W::InRateColumn);
        EXPECT_EQ(window.cellText(2, 0, W::TrafficColumn), W::bytesUpToG(1000 * i)) << i;
        if (i == 1) {
            EXPECT_TRUE(in.isEmpty()) << "the first refresh has no difference yet";
            EXPECT_TRUE(rate.isEmpty());
        } else {
            EXPECT_EQ(rate, QStringLiteral("8.0 K")) << i;
            EXPECT_EQ(in, W::human_bytes(1000 * qMin(i - 1, 5))) << i;
        }
        EXPECT_TRUE(window.cellText(3, 0, W::OutColumn).isEmpty()) << i << ": idle channels show no flow";
        EXPECT_EQ(window.cellText(W::KeyboardRow, 0, W::TrafficColumn), QString::number(7 * i));
    }
    EXPECT_EQ(window.cellText(2, 0, W::InColumn), QStringLiteral("4.9 K"));
    EXPECT_TRUE(window.isDataSeen());
    EXPECT_TRUE(window.isCellShown(W::SummaryRow, 0, W::TrafficColumn));
    EXPECT_EQ(window.cellText(W::SummaryRow, 0, W::TrafficColumn), W::human_bytes(7000 + 10));
    EXPECT_EQ(window.cellText(W::SummaryRow, 0, W::InRateColumn), QStringLiteral("8.0 K"));

    // A changed value stands out for one refresh.
    EXPECT_EQ(window.cellColor(2, 0, W::TrafficColumn), window.highlightColor());
    window.setStatistic(record({{{2, 0}, channel(7000, 0)}, {{3, 0}, channel(0, 10)}}));
    EXPECT_EQ(window.cellColor(2, 0, W::TrafficColumn), window.textColor());

    // Channels without a row change nothing but the input rows and the summary.
    const QString before = window.cellText(2, 0, W::TrafficColumn);
    window.setStatistic(record({{{5, 0}, channel(99999, 99999)}}, 11, 12));
    EXPECT_EQ(window.cellText(2, 0, W::TrafficColumn), before);
    EXPECT_FALSE(window.hasRow(5, 0));
    EXPECT_EQ(window.cellText(W::MouseRow, 0, W::TrafficColumn), QStringLiteral("12"));
    EXPECT_EQ(window.cellText(W::SummaryRow, 0, W::TrafficColumn), QStringLiteral("0"));
}

TEST(StatisticsWindow, NoRowsNoDataSeen)
{
    W window(false);
    window.startRefresh(VM_State_Mode::Statistics);
    window.setStatistic(record({{{2, 0}, channel(10, 10)}}, 5, 6));
    EXPECT_FALSE(window.isDataSeen());
    EXPECT_FALSE(window.isCellShown(W::SummaryRow, 0, W::TrafficColumn)) << "hidden until data is seen";
    EXPECT_EQ(window.cellText(W::KeyboardRow, 0, W::TrafficColumn), QStringLiteral("5"));
    EXPECT_TRUE(window.cellText(W::SummaryRow, 0, W::TrafficColumn).isEmpty());
}

TEST(StatisticsWindow, ThresholdsColourLatencyFrameErrorsAndTransport)
{
    W window(false);
    window.channelStateChanged(2, 0, true);
    window.startRefresh(VM_State_Mode::Statistics);
    struct Case {
        float fer, threshold;
        quint32 latency;
        qint32 transport, security;
        const char *ferText, *latencyText, *transportText, *securityText;
        int ferColour, latencyColour, transportColour;  // 0 text, 1 warning, 2 alarm, -1 not checked
    } cases[] = {
        {4.9f, 10, 49999, 1, 1, "4.9%", "50.0", "TCP", "TLS", 0, 0, 0},
        {5.0f, 10, 50000, 3, 5, "5.0%", "50.0", "TCP,UDP?", "TLS,DTLS", 1, 1, 1},
        {10.0f, 10, 150000, 5, 15, "10.0%", "150.0", "TCP+UDP", "TLS,DTLS,SASL,TPM", 2, 2, 0},
        {0.0f, 10, 149999, 4, 2, "0.0%", "150.0", "", "SASL", 0, 1, 0},
        {2.5f, 10, 0, 0, 0, "2.5%", "", "", "", 0, -1, -1},
        {-1.0f, 10, 1000, 1, 0, "", "1.0", "TCP", "", -1, 0, 0},
    };
    auto colour = [&](int which) {
        return which == 0 ? window.textColor() : which == 1 ? window.warningColor() : window.alarmColor();
    };
    for (const Case &c : cases) {
        Channel ch = channel(100, 100);
        ch.frameErrorRate = c.fer;
        ch.udpReportThreshold = c.threshold;
        ch.tcpLatency = c.latency;
        ch.transportStatus = c.transport;
        ch.networkSecurity = c.security;
        window.setStatistic(record({{{2, 0}, ch}}));
        const std::string name = std::to_string(c.fer) + "/" + std::to_string(c.latency);
        EXPECT_EQ(window.cellText(2, 0, W::FerColumn), QLatin1String(c.ferText)) << name;
        EXPECT_EQ(window.cellText(2, 0, W::LatencyColumn), QLatin1String(c.latencyText)) << name;
        EXPECT_EQ(window.cellText(2, 0, W::TransportColumn), QLatin1String(c.transportText)) << name;
        EXPECT_EQ(window.cellText(2, 0, W::SecurityColumn), QLatin1String(c.securityText)) << name;
        if (c.ferColour >= 0)
            EXPECT_EQ(window.cellColor(2, 0, W::FerColumn), colour(c.ferColour)) << name;
        if (c.latencyColour >= 0)
            EXPECT_EQ(window.cellColor(2, 0, W::LatencyColumn), colour(c.latencyColour)) << name;
        if (c.transportColour >= 0)
            EXPECT_EQ(window.cellColor(2, 0, W::TransportColumn), colour(c.transportColour)) << name;
    }
    EXPECT_TRUE(window.isCellShown(2, 0, W::FerColumn));
    EXPECT_FALSE(window.isCellShown(2, 0, W::SecurityColumn)) << "security is a status-mode column";

    // An inactive channel shows none of the connection figures.
    window.channelStateChanged(2, 0, false);
    Channel ch = channel(100, 100);
    ch.frameErrorRate = 1;
    ch.tcpLatency = 5000;
    ch.transportStatus = 1;
    window.setStatistic(record({{{2, 0}, ch}}));
    EXPECT_TRUE(window.cellText(2, 0, W::FerColumn).isEmpty());
    EXPECT_TRUE(window.cellText(2, 0, W::LatencyColumn).isEmpty());
    EXPECT_TRUE(window.cellText(2, 0, W::TransportColumn).isEmpty());
}

TEST(StatisticsWindow, MeasuredThroughputStaysUntilCleared)
{
    W window(true);
    window.channelStateChanged(1, 0, true);
    window.startRefresh(VM_State_Mode::Statistics);
    EXPECT_TRUE(window.isCellShown(1, 0, W::TrafficColumn)) << "the main row in debug mode";
    Channel main = channel(10, 10);
    main.tcpBitrate = 5000000;
    main.debugParam1 = 7;
    window.setStatistic(record({{{1, 0}, main}}));
    EXPECT_EQ(window.cellText(W::ThroughputRow, 0, W::InRateColumn), QStringLiteral("5.0 M"));
    EXPECT_EQ(window.cellColor(W::ThroughputRow, 0, W::InRateColumn), window.warningColor());
    EXPECT_EQ(window.cellText(1, 0, W::Debug1Column), QStringLiteral("7"));
    EXPECT_EQ(window.cellColor(1, 0, W::Debug1Column), window.highlightColor());
    main.tcpBitrate = 20000000;
    window.setStatistic(record({{{1, 0}, main}}));
    EXPECT_EQ(window.cellText(W::ThroughputRow, 0, W::InRateColumn), QStringLiteral("5.0 M")) << "kept";
    EXPECT_EQ(window.cellColor(1, 0, W::Debug1Column), window.textColor()) << "unchanged debug figure";
    window.channelStateChanged(1, 0, false);
    EXPECT_TRUE(window.cellText(W::ThroughputRow, 0, W::InRateColumn).isEmpty()) << "cleared when the main channel goes OFF";
    window.setStatistic(record({{{1, 0}, main}}));
    EXPECT_EQ(window.cellText(W::ThroughputRow, 0, W::InRateColumn), QStringLiteral("20.0 M"));
    EXPECT_EQ(window.cellColor(W::ThroughputRow, 0, W::InRateColumn), window.textColor());
}

TEST(StatisticsWindow, RowsStatesAndPorts)
{
    W window(false);
    window.channelStateChanged(5, 0, true);
    window.channelStateChanged(2, 0, true);
    window.channelStateChanged(10, 1, true);
    EXPECT_LT(window.gridRowOf(W::HeaderRow, 0), window.gridRowOf(2, 0));
    EXPECT_LT(window.gridRowOf(2, 0), window.gridRowOf(5, 0)) << "rows stay in key order";
    EXPECT_LT(window.gridRowOf(5, 0), window.gridRowOf(10, 1));
    EXPECT_LT(window.gridRowOf(10, 1), window.gridRowOf(W::KeyboardRow, 0));
    EXPECT_EQ(window.gridRowOf(W::ThroughputRow, 0), 7);

    EXPECT_EQ(window.cellText(2, 0, W::StatusColumn), QStringLiteral("ON"));
    EXPECT_EQ(window.cellColor(2, 0, W::StatusColumn), window.onColor());
    EXPECT_EQ(window.cellText(10, 1, W::StatusColumn), QStringLiteral("OFF")) << "a port's state is its own";
    EXPECT_FALSE(window.isRowActive(10, 1));
    window.portChannelOpened(1, true);
    EXPECT_EQ(window.cellText(10, 1, W::StatusColumn), QStringLiteral("ON"));
    window.portChannelOpened(3, false);
    EXPECT_EQ(window.cellText(10, 3, W::StatusColumn), QStringLiteral("OFF"));
    EXPECT_EQ(window.cellColor(10, 3, W::StatusColumn), window.alarmColor());

    window.portChannelAlias(1, QStringLiteral("Printers"));
    window.portChannelAlias(3, QString());
    EXPECT_EQ(window.cellText(10, 1, W::NameColumn), QStringLiteral("Printers"));
    EXPECT_EQ(window.cellText(10, 3, W::NameColumn), QStringLiteral("Web-cameras"));
    EXPECT_EQ(window.cellText(10, 3, W::IdColumn), QStringLiteral("3"));

    // Switching modes hides the port rows still called "Web-cameras".
    window.startRefresh(VM_State_Mode::Status);
    EXPECT_EQ(window.windowTitle(), QStringLiteral("Channel status"));
    EXPECT_FALSE(window.isCellShown(10, 3, W::NameColumn));
    EXPECT_TRUE(window.isCellShown(10, 1, W::NameColumn));
    EXPECT_TRUE(window.isCellShown(10, 1, W::IdColumn));
    EXPECT_TRUE(window.isCellShown(2, 0, W::StatusColumn));
    EXPECT_FALSE(window.isCellShown(2, 0, W::IdColumn));
    EXPECT_FALSE(window.isCellShown(2, 0, W::TrafficColumn));
    EXPECT_FALSE(window.isCellShown(W::HeaderRow, 0, W::TrafficColumn)) << "no headers in status mode";

    window.dropChannelsState();
    for (auto key : {std::make_pair(2, 0), std::make_pair(5, 0), std::make_pair(10, 1)}) {
        EXPECT_EQ(window.cellText(key.first, key.second, W::StatusColumn), QStringLiteral("OFF")) << key.first;
        EXPECT_FALSE(window.isRowActive(key.first, key.second));
    }
}

TEST(StatisticsWindow, ReopeningStartsAfreshAndTheTimerAsks)
{
    W window(false);
    window.channelStateChanged(2, 0, true);
    QSignalSpy requested(&window, &W::statisticRequested);
    QSignalSpy closed(&window, &W::onCloseWidget);
    window.startRefresh(VM_State_Mode::Statistics);
    window.setStatistic(record({{{2, 0}, channel(1000, 10)}}));
    window.setStatistic(record({{{2, 0}, channel(2000, 10)}}));
    EXPECT_FALSE(window.cellText(2, 0, W::InColumn).isEmpty());

    // Chosen again while refreshing: asks at once, resets nothing.
    window.startRefresh(VM_State_Mode::Statistics);
    EXPECT_EQ(requested.count(), 2);
    window.setStatistic(record({{{2, 0}, channel(3000, 10)}}));
    EXPECT_EQ(window.cellText(2, 0, W::InColumn), W::human_bytes(2000));
    // The status view while refreshing asks for nothing.
    window.startRefresh(VM_State_Mode::Status);
    EXPECT_EQ(requested.count(), 2);
    // The timer asks once a second.
    ASSERT_TRUE(waitFor([&] { return requested.count() >= 3; }, 5000));

    window.close();
    EXPECT_EQ(closed.count(), 1);
    EXPECT_FALSE(window.isRefreshing());
    window.startRefresh(VM_State_Mode::Statistics);
    EXPECT_TRUE(window.isRefreshing());
    window.setStatistic(record({{{2, 0}, channel(9000, 10)}}));
    EXPECT_TRUE(window.cellText(2, 0, W::InColumn).isEmpty()) << "a fresh window after closing";
}

int main(int argc, char **argv)
{
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
