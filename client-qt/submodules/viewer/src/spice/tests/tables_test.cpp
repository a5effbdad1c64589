// Tables of the session layer's pure pieces: stored passwords,
// ORVA_CHANNELS_DSCP, the TPM answers, GError texts, the jitter buffer,
// the clipboard model, GLib log levels and the GObject wrapper base.
#include "viewer_support.h"

#include "audiobuffer.h"
#include "clipboardsynchronizer.h"
#include "gerrortranslator.h"
#include "gliblogger.h"
#include "orvahardwareauthtpm.h"
#include "qorvachannelprioritiesconfig.h"
#include "qspicechannel.h"
#include "qspiceobject.h"

#include <core/qblowfish.h>

#include <QMimeData>
#include <QSignalSpy>
#include <QStringList>

#include <liblog/log.h>
#include <spice-client.h>

#include <gtest/gtest.h>

#include <cstring>

using namespace viewer_test;

namespace {
QString blowfish(const QByteArray &clear, const QString &key)
{
    QString k = key;
    k.remove(QLatin1Char('-'));
    QBlowfish cipher(k.toLower().toUtf8());
    cipher.setPaddingEnabled(true);
    return QStringLiteral("blowfish:") + QString::fromLatin1(cipher.encrypted(clear).toHex());
}
} // namespace

// ---- stored passwords ------------------------------------------------------

struct PasswordCase {
    const char *name;
    QString stored;
    QString key;
    bool ok;
    QString plain;
};

TEST(DecodePassword, Table)
{
    const QString key = QStringLiteral("AB12-cd34-EF56");
    const PasswordCase cases[] = {
        {"empty", QString(), key, true, QString()},
        {"unknown_type_with_empty_data_fails", QStringLiteral("just:"), key, false, QString()},
        {"without_colon", QStringLiteral("plainword"), key, true, QStringLiteral("plainword")},
        {"plain", QStringLiteral("plain:pw:with:colons"), key, true, QStringLiteral("pw:with:colons")},
        {"Plain_any_case", QStringLiteral("Plain:x"), key, true, QStringLiteral("x")},
        {"CLEAR", QStringLiteral("CLEAR:y"), key, true, QStringLiteral("y")},
        {"blowfish_key_case_and_dashes", blowfish("sésame", QStringLiteral("ab12cd34ef56")), key, true,
         QString::fromUtf8("sésame")},
        {"BLOWFISH_upper", blowfish("pw", key).replace(0, 8, QStringLiteral("BLOWFISH")), key, true,
         QStringLiteral("pw")},
        {"blowfish_cut_at_zero", blowfish(QByteArray("ab\0cd", 5), key), key, true, QStringLiteral("ab")},
        {"blowfish_without_key_fails", blowfish("pw", key), QString(), false, QString()},
        {"blowfish_wrong_key_fails", blowfish("pw", key), QStringLiteral("other"), false, QString()},
        {"blowfish_not_whole_blocks_fails", QStringLiteral("blowfish:0011223344"), key, false, QString()},
        {"blowfish_decoding_to_nothing_fails", blowfish(QByteArray("\0x", 2), key), key, false, QString()},
        {"unknown_type_fails", QStringLiteral("rot13:cj"), key, false, QString()},
    };
    for (const PasswordCase &c : cases) {
        bool ok = !c.ok;
        const QString plain = QSpiceSession::decodePassword(c.stored, c.key, &ok);
        EXPECT_EQ(ok, c.ok) << c.name;
        if (c.ok)
            EXPECT_EQ(plain, c.plain) << c.name;
        else
            EXPECT_TRUE(plain.isEmpty()) << c.name << ": no placeholder password";
    }
}

// ---- ORVA_CHANNELS_DSCP -----------------------------------------------------

TEST(ChannelsDscp, Table)
{
    clearLog();
    const QMap<QString, long> table = parseChannelsDscp(
        " display : 0x2E ;main:46;;nocolon;:7;inputs:abc;cursor:010;display:0x2f; playback : 8 ");
    QMap<QString, long> expected;
    expected[QStringLiteral("display")] = 0x2f;  // given again: the later value
    expected[QStringLiteral("main")] = 46;
    expected[QStringLiteral("cursor")] = 8;      // octal
    expected[QStringLiteral("playback")] = 8;
    EXPECT_EQ(table, expected);
    EXPECT_EQ(logCount("setOrvaChannelsSettings: error while parsing env value ORVA_CHANNELS_DSCP: key inputs, value abc"),
              1);
    EXPECT_EQ(logCount("ORVA_CHANNELS_DSCP: key"), 1) << "entries without a name or a colon are skipped silently";

    long value = 0;
    EXPECT_TRUE(parseCInteger(QStringLiteral("0x10"), &value));
    EXPECT_EQ(value, 16);
    EXPECT_FALSE(parseCInteger(QStringLiteral("12abc"), &value));
    EXPECT_FALSE(parseCInteger(QString(), &value));
}

TEST(ChannelsDscp, SettingsReachTheLibraryAndRefuseOutOfRangeValues)
{
    clearLog();
    QSpiceSession session;
    SettingsMap settings;
    auto &k = settings[QStringLiteral("kestravon")];
    k[QStringLiteral("orva_channels\\usbredir\\orva_priority")] = QStringLiteral("300");
    k[QStringLiteral("orva_channels\\port\\dscp")] = QStringLiteral("ten");
    session.setOrvaChannelsSettings(settings);
    EXPECT_EQ(logCount("setOrvaChannelsSettings: error while retrieving orva_channels\\port\\dscp value ten"), 1);
}

// ---- TPM answers ------------------------------------------------------------

TEST(HardwareAuthTpm, MainChannelOpensAndSlavesReplayItsLastServerData)
{
    OrvaHardwareAuthTpm tpm;
    const unsigned long long main = 0x1000, display = 0x2000, cursor = 0x3000;
    EXPECT_FALSE(tpm.is_ready());
    tpm.channel_new(main, main);
    tpm.channel_new(display, main);

    GByteArray *out = g_byte_array_new();
    EXPECT_EQ(tpm.start(display, out), OrvaHardwareAuthTpm::Failure) << "nothing to replay yet";
    EXPECT_EQ(tpm.start(main, out), OrvaHardwareAuthTpm::Continue);
    const QString opening = QString::fromUtf8(reinterpret_cast<const char *>(out->data), (int)out->len);
    EXPECT_TRUE(opening.contains(QLatin1Char('T'))) << opening.toStdString();
    g_byte_array_set_size(out, 0);

    const guint8 server[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    GBytes *in = g_bytes_new(server, sizeof server);
    EXPECT_EQ(tpm.step(main, in, out), OrvaHardwareAuthTpm::Continue);
    ASSERT_GT(out->len, 16u);
    EXPECT_EQ(memcmp(out->data, server, 16), 0);
    g_byte_array_set_size(out, 0);

    EXPECT_EQ(tpm.start(display, out), OrvaHardwareAuthTpm::Done);
    ASSERT_EQ(out->len, 16u);
    EXPECT_EQ(memcmp(out->data, server, 16), 0);
    g_byte_array_set_size(out, 0);
    EXPECT_EQ(tpm.step(display, in, out), OrvaHardwareAuthTpm::Done);
    EXPECT_EQ(out->len, 0u);

    EXPECT_EQ(tpm.start(cursor, out), OrvaHardwareAuthTpm::Failure) << "not registered";
    EXPECT_EQ(tpm.start(main, nullptr), OrvaHardwareAuthTpm::Failure) << "no output buffer";

    // Registering twice keeps the first record; a second main is refused.
    tpm.channel_new(display, 0x9999);
    g_byte_array_set_size(out, 0);
    EXPECT_EQ(tpm.start(display, out), OrvaHardwareAuthTpm::Done);
    clearLog();
    tpm.channel_new(0x4000, 0x4000);
    EXPECT_FALSE(tpm.isRegistered(0x4000));
    EXPECT_EQ(logCount("Can't add a new main channel with the existing old ones"), 1);

    // Removing the main channel first takes its slaves with it.
    tpm.channel_new(cursor, main);
    tpm.channel_destroy(main);
    EXPECT_EQ(logCount("The removal of the main channel was detected when the slaves were not removed"), 1);
    EXPECT_EQ(tpm.size(), 0u);
    EXPECT_FALSE(tpm.is_ready());

    g_bytes_unref(in);
    g_byte_array_unref(out);
}

// ---- GError texts -----------------------------------------------------------

TEST(GErrorTranslator, Table)
{
    const struct {
        const char *message;
        const char *expected;  // nullptr: not recognised
    } cases[] = {
        {"Agent connection closed", "Agent connection closed"},
        {"Agent connection closed.", nullptr},
        {"The agent is not connected", "The agent is not connected"},
        {"Transferring 3 files: 2 succeed, 0 cancelled, 1 failed",
         "Transferring 3 files: 2 succeed, 0 cancelled, 1 failed"},
        {"File transfer failed due to lack of free space on remote machine (1.2 GB free, 3 GB to transfer)",
         "File transfer failed due to lack of free space on remote machine (1.2 GB free, 3 GB to transfer)"},
        {"File transfer failed due to lack of free space on remote machine",
         "File transfer failed due to lack of free space on remote machine"},
        {"unhandled status type: 42", "unhandled status type: 42"},
        {"Error: The agent is not connected", nullptr},
        {"The agent is not connected now", nullptr},
    };
    for (const auto &c : cases) {
        GError *error = g_error_new_literal(spice_client_error_quark(), 0, c.message);
        const QString text = GErrorTranslator::translate(error);
        if (c.expected == nullptr)
            EXPECT_TRUE(text.isNull()) << c.message;
        else
            EXPECT_EQ(text.toStdString(), c.expected) << c.message;
        g_error_free(error);
    }
    EXPECT_TRUE(GErrorTranslator::translate(static_cast<const GError *>(nullptr)).isNull());
}

// ---- jitter buffer ----------------------------------------------------------

namespace {
uint64_t fakeNow = 1;
uint64_t fakeClock()
{
    return fakeNow;
}

std::vector<uint8_t> chunkOf(int tag, size_t size)
{
    return std::vector<uint8_t>(size, (uint8_t)tag);
}
} // namespace

TEST(JitterBuffer, CreationFromChunkAndLatency)
{
    const struct {
        uint64_t chunk, rate, frame, latency;
        bool made;
        uint64_t fill, high, capacity;
    } cases[] = {
        {1920, 48000, 4, 100, true, 10, 16, 18},
        {1920, 48000, 4, 5, true, 0, 6, 8},      // shorter than a chunk: plays at once
        {3840, 48000, 4, 250, true, 12, 18, 20}, // 20 ms chunks
        {4, 48000, 4, 100, false, 0, 0, 0},      // one frame: under a millisecond
        {1920, 0, 4, 100, false, 0, 0, 0},
        {1920, 48000, 0, 100, false, 0, 0, 0},
        {0, 48000, 4, 100, false, 0, 0, 0},
    };
    for (const auto &c : cases) {
        audio_buffer *b = audio_buffer_new(c.chunk, c.rate, c.frame, 2, c.latency);
        ASSERT_EQ(b != nullptr, c.made) << c.chunk << " " << c.rate << " " << c.frame;
        if (b) {
            EXPECT_EQ(b->fill, c.fill);
            EXPECT_EQ(b->high_water, c.high);
            EXPECT_EQ(b->capacity, c.capacity);
            EXPECT_EQ(audio_buffer_latency_size(b), (int32_t)(c.fill * c.chunk));
        }
        audio_buffer_free(b);
    }
    audio_buffer_free(nullptr);
}

TEST(JitterBuffer, FillsThenPlaysInOrderDroppingTheOldestWhenFull)
{
    const size_t size = 1920;
    audio_buffer *b = audio_buffer_new(size, 48000, 4, 2, 100);  // fill 10, high 16, capacity 18
    ASSERT_NE(b, nullptr);
    std::vector<uint8_t> out(size, 0xff);
    for (int i = 1; i <= 9; i++) {
        audio_buffer_push(b, chunkOf(i, size).data());
        ASSERT_EQ(audio_buffer_pop(b, out.data()), out.data());
        EXPECT_EQ(out[0], 0) << "silence while filling";
    }
    audio_buffer_free(b);

    b = audio_buffer_new(size, 48000, 4, 2, 100);
    for (int i = 1; i <= 17; i++)
        audio_buffer_push(b, chunkOf(i, size).data());
    EXPECT_EQ(b->count, 17u) << "the 17th push is kept (odd overflow toggle)";
    EXPECT_EQ(audio_buffer_dropped(b), 0u);
    audio_buffer_push(b, chunkOf(18, size).data());
    EXPECT_EQ(b->count, 17u) << "the full ring drops its oldest chunk";
    EXPECT_EQ(audio_buffer_dropped(b), 1u) << "each chunk the bound drops is counted";
    audio_buffer_push(b, chunkOf(19, size).data());
    EXPECT_EQ(b->count, 17u);
    EXPECT_EQ(audio_buffer_dropped(b), 2u);
    for (int expected = 3; expected <= 19; expected++) {
        ASSERT_NE(audio_buffer_pop(b, out.data()), nullptr);
        EXPECT_EQ(out[0], expected);
        EXPECT_EQ(out[size - 1], expected);
    }
    audio_buffer_free(b);
}

TEST(JitterBuffer, ShortGapsWaitAndLongOnesRefill)
{
    uint64_t (*realClock)(void) = audio_buffer_clock_ns;
    audio_buffer_clock_ns = fakeClock;
    const size_t size = 1920;
    audio_buffer *b = audio_buffer_new(size, 48000, 4, 2, 20);  // fill 2
    std::vector<uint8_t> out(size);
    audio_buffer_push(b, chunkOf(1, size).data());
    EXPECT_FALSE(audio_buffer_playing(b)) << "filling";
    audio_buffer_push(b, chunkOf(2, size).data());
    EXPECT_TRUE(audio_buffer_playing(b));
    ASSERT_NE(audio_buffer_pop(b, out.data()), nullptr);
    ASSERT_NE(audio_buffer_pop(b, out.data()), nullptr);
    fakeNow = 1000;
    EXPECT_EQ(audio_buffer_pop(b, out.data()), nullptr) << "empty while playing: wait";
    fakeNow = 1000 + 999999999;
    EXPECT_EQ(audio_buffer_pop(b, out.data()), nullptr);
    EXPECT_EQ(out[0], 0);
    fakeNow = 1000 + 1000000000;
    EXPECT_EQ(audio_buffer_pop(b, out.data()), out.data()) << "a second empty: filling again";
    EXPECT_FALSE(b->playing);
    EXPECT_FALSE(audio_buffer_playing(b));
    audio_buffer_push(b, chunkOf(3, size).data());
    EXPECT_NE(audio_buffer_pop(b, out.data()), nullptr);
    EXPECT_EQ(out[0], 0) << "one chunk does not refill";
    // Nothing more comes: the chunk the buffer holds is played all the same.
    audio_buffer_play(b);
    EXPECT_TRUE(audio_buffer_playing(b));
    ASSERT_NE(audio_buffer_pop(b, out.data()), nullptr);
    EXPECT_EQ(out, chunkOf(3, size));
    audio_buffer_free(b);
    audio_buffer_clock_ns = realClock;

    b = audio_buffer_new(size, 48000, 4, 2, 20);
    audio_buffer_play(b);
    EXPECT_FALSE(audio_buffer_playing(b)) << "an empty buffer has nothing to play";
    audio_buffer_free(b);
}

// ---- clipboard model --------------------------------------------------------

TEST(ClipboardModel, PolicyAndSnapshots)
{
    ClipboardSynchronizer model;
    EXPECT_TRUE(setClipboardFilter(model, QStringLiteral(" 1 , 2 ,x,7")));
    EXPECT_EQ(model.getAllowedTypes(), (QSet<int>{1, 2}));
    EXPECT_TRUE(setClipboardFilter(model, QStringLiteral("3,0,1")));
    EXPECT_TRUE(model.getAllowedTypes().isEmpty());
    EXPECT_FALSE(setClipboardFilter(model, QStringLiteral("  ")));
    EXPECT_TRUE(setClipboardFilterRestrict(model, QStringLiteral("1")));
    EXPECT_TRUE(model.isAllowed(ClipboardSynchronizer::Image)) << "the filter 0 lifted the restriction";
    setClipboardFilter(model, QStringLiteral("1"));
    EXPECT_FALSE(model.isAllowed(ClipboardSynchronizer::Image));
    EXPECT_FALSE(setClipboardFilterRestrict(model, QStringLiteral("true")));
    EXPECT_TRUE(model.isAllowedTypesOnly());
    EXPECT_TRUE(setClipboardSizeLimit(model, QStringLiteral("2")));
    EXPECT_EQ(model.getTextMaxLen(), 2048);
    QString text(3000, QLatin1Char('a'));
    model.adjustText(text);
    EXPECT_EQ(text.size(), 2048);
    EXPECT_FALSE(setClipboardSizeLimit(model, QStringLiteral("lots")));
    EXPECT_EQ(model.getTextMaxLen(), 2048);

    ClipboardSynchronizer::MimeData data;
    data[ClipboardSynchronizer::Text] = QStringLiteral("hello");
    model.setHostData();
    EXPECT_TRUE(model.resetHostData(data));
    EXPECT_FALSE(model.resetHostData(data));
    model.setHostData();
    EXPECT_FALSE(model.resetHostData(data)) << "same data as last offered";
    EXPECT_EQ(model.getHostText(), QStringLiteral("hello"));

    QMimeData mime;
    mime.setData(QStringLiteral("Rich Text Format"), "first");
    mime.setData(QStringLiteral("text/rtf"), "second");
    EXPECT_EQ(ClipboardSynchronizer::convertFromQMimeData(mime).value(ClipboardSynchronizer::RichText).toByteArray(),
              QByteArray("second"));
}

// ---- GLib levels, wrapper base, channel event texts --------------------------

TEST(GLibLogger, LevelsAreMaskedBeforeTheyMap)
{
    const struct {
        int glib;
        int level;
        const char *name;
    } cases[] = {
        {G_LOG_LEVEL_ERROR, LOG_ERROR, "ERROR"},
        {G_LOG_LEVEL_ERROR | G_LOG_FLAG_FATAL, LOG_ERROR, "ERROR"},
        {G_LOG_LEVEL_CRITICAL, LOG_CRITICAL, "CRITICAL"},
        {G_LOG_LEVEL_WARNING | G_LOG_FLAG_RECURSION, LOG_WARNING, "WARNING"},
        {G_LOG_LEVEL_MESSAGE, LOG_INFO, "MESSAGE"},
        {G_LOG_LEVEL_INFO, LOG_INFO, "INFO"},
        {G_LOG_LEVEL_DEBUG, LOG_DEBUG, "DEBUG"},
    };
    for (const auto &c : cases) {
        const char *name = nullptr;
        EXPECT_EQ(glib_level_to_log_level((GLogLevelFlags)c.glib, &name), c.level) << c.glib;
        EXPECT_STREQ(name, c.name);
    }
    clearLog();
    g_log("GOrvaTest", G_LOG_LEVEL_WARNING, "routed %d", 7);
    EXPECT_EQ(logCount("[WARNING] [GOrvaTest-WARNING] routed 7"), 1) << logText();
}

TEST(QSpiceObject, FollowsTheDisposalOfItsObjectAndConvertsProperties)
{
    SpiceSession *session = spice_session_new();
    auto *wrapper = new QSpiceObject(session);
    EXPECT_TRUE(wrapper->getGProperty<QString>("uri").isEmpty()) << "NULL reads as empty";
    EXPECT_TRUE(wrapper->getGProperty<QStringList>("secure-channels").isEmpty());
    wrapper->setGProperty<QStringList>("secure-channels", QStringList());
    gchar **strv = nullptr;
    g_object_get(session, "secure-channels", &strv, nullptr);
    EXPECT_NE(strv, nullptr) << "an empty list is an empty array, not NULL";
    g_strfreev(strv);
    wrapper->setGProperty<QStringList>("secure-channels", QStringList{QStringLiteral("main"), QString(), QStringLiteral("display")});
    EXPECT_EQ(wrapper->getGProperty<QStringList>("secure-channels"),
              (QStringList{QStringLiteral("main"), QString(), QStringLiteral("display")}));
    wrapper->setGProperty<QString>("host", QString());
    EXPECT_EQ(wrapper->getGProperty<QString>("host"), QString());
    EXPECT_FALSE(wrapper->getGProperty<bool>("read-only"));
    QSignalSpy disposed(wrapper, &QSpiceObject::gobjectDisposed);
    g_object_unref(session);
    EXPECT_EQ(disposed.count(), 1);
    EXPECT_EQ(wrapper->gobject(), nullptr);
    delete wrapper;  // touches nothing of the gone object

    QSpiceObject empty(nullptr);
    EXPECT_EQ(empty.gobject(), nullptr);
}

TEST(QSpiceChannel, EventTextsAndPriorities)
{
    EXPECT_STREQ(QSpiceChannel::getEventText(23), "authentication error");
    EXPECT_STREQ(QSpiceChannel::getEventText(20), "server unavailable");
    EXPECT_STREQ(QSpiceChannel::getEventText(25), "");
    EXPECT_STREQ(QSpiceChannel::getEventLogName(12), "SPICE_CHANNEL_CLOSED");
    const int priorities[][2] = {{0, 1}, {1, 3}, {2, 5}, {3, 6}, {4, -1}, {255, -1}};
    for (const auto &p : priorities)
        EXPECT_EQ(QSpiceChannel::mapPriority(p[0]), p[1]) << p[0];
}

TEST(GLibThread, StopsSoonAfterInterruption)
{
    GLibThread thread;
    thread.start();
    auto *onThread = new QObject;
    onThread->moveToThread(&thread);
    bool ran = false;
    QMetaObject::invokeMethod(onThread, [&] { ran = true; }, Qt::BlockingQueuedConnection);
    EXPECT_TRUE(ran);
    QMetaObject::invokeMethod(onThread, [onThread] { delete onThread; }, Qt::BlockingQueuedConnection);
    thread.requestInterruption();
    EXPECT_TRUE(thread.wait(2000));
}

// ---- PCM conversion for devices that do not take the guest's format ---------

#include "pcmconverter.h"

namespace {
QByteArray pcm(const std::vector<int16_t> &samples)
{
    return QByteArray(reinterpret_cast<const char *>(samples.data()), int(samples.size() * 2));
}
std::vector<int16_t> samplesOf(const QByteArray &bytes)
{
    std::vector<int16_t> out(size_t(bytes.size() / 2));
    memcpy(out.data(), bytes.constData(), out.size() * 2);
    return out;
}
} // namespace

TEST(PcmConverter, ChannelsAndRatesWithoutSeams)
{
    PcmConverter monoToStereo(1, 48000, 2, 48000);
    EXPECT_EQ(samplesOf(monoToStereo.convert(pcm({1, 2, 3}).constData(), 6)), (std::vector<int16_t>{1, 1, 2, 2, 3, 3}));
    PcmConverter stereoToMono(2, 48000, 1, 48000);
    EXPECT_EQ(samplesOf(stereoToMono.convert(pcm({10, 20, -10, -30}).constData(), 8)), (std::vector<int16_t>{15, -20}));
    // A frame split over two pieces waits for its second half.
    PcmConverter split(2, 48000, 2, 48000);
    const QByteArray frames = pcm({1, 2, 3, 4});
    EXPECT_EQ(split.convert(frames.constData(), 3).size(), 0);
    EXPECT_EQ(samplesOf(split.convert(frames.constData() + 3, 5)), (std::vector<int16_t>{1, 2, 3, 4}));

    // 48 kHz to 24 kHz halves a ramp, in one piece or in many.
    std::vector<int16_t> ramp(480);
    for (size_t i = 0; i < ramp.size(); i++)
        ramp[i] = int16_t(i * 10);
    PcmConverter whole(1, 48000, 1, 24000), pieces(1, 48000, 1, 24000);
    const QByteArray all = pcm(ramp);
    const std::vector<int16_t> once = samplesOf(whole.convert(all.constData(), all.size()));
    std::vector<int16_t> joined;
    for (int at = 0; at < all.size(); at += 62) {
        const std::vector<int16_t> part = samplesOf(pieces.convert(all.constData() + at, std::min(62, all.size() - at)));
        joined.insert(joined.end(), part.begin(), part.end());
    }
    EXPECT_EQ(once, joined);
    ASSERT_GE(once.size(), 239u);
    for (size_t i = 0; i < once.size(); i++)
        EXPECT_EQ(once[i], int16_t(i * 20)) << i;
    // 44.1 kHz from 48 kHz: about 441 frames per 480.
    PcmConverter cd(2, 48000, 2, 44100);
    std::vector<int16_t> stereo(960, 0);
    EXPECT_NEAR(cd.convert(pcm(stereo).constData(), 1920).size() / 4, 441, 1);
}
