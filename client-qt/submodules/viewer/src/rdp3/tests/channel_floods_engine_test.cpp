// What an RDP server can make the engine keep through FreeRDP's channels,
// against the scripted server: a PDU FreeRDP refuses, sent once and then a
// thousand times, reaches the viewer's log by doublings of the place in
// FreeRDP that says it, and the channel still answers the next ordinary
// request; writes sent ahead to a redirected drive land in its folder and
// do not stay in memory, nor does sound sent far ahead; the graphics
// pipeline's surfaces stay within the engine's budget.
#include "entrypoints.h"
#include "freerdp-thread.h"
#include "gfx_budget.h"
#include "rdp_logs.h"
#include "rdp_test_server.h"
#include "smartcard_guard.h"
#include "../../vdi_pcsc/tests/vpcd_support.h"

#include <gtest/gtest.h>
#include <liblog/log.h>
#include <testkit/testkit.h>
#include <testkit/skip.h>

#include <QCoreApplication>
#include <QSignalSpy>

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#include <sanitizer/allocator_interface.h>
#endif
#endif

#include <dirent.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <malloc.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

using rdptest::Bytes;
using rdptest::RdpTestServer;

namespace {

std::string g_logPath;

std::string logText()
{
    log_flush();
    return testkit::readFile(g_logPath);
}

// The "[FreeRDP]" lines of @p text, the engine's own left out.
std::vector<std::string> freerdpLines(const std::string &text)
{
    std::vector<std::string> lines;
    size_t at = 0;
    while (at < text.size()) {
        size_t end = text.find('\n', at);
        if (end == std::string::npos)
            end = text.size();
        const std::string line = text.substr(at, end - at);
        at = end + 1;
        const size_t mark = line.find("[FreeRDP] [");
        if (mark == std::string::npos)
            continue;
        const size_t open = mark + 10;
        const size_t close = line.find(']', open);
        if (close != std::string::npos && rdp_log_is_engine_module(line.substr(open + 1, close - open - 1).c_str()))
            continue;
        lines.push_back(line);
    }
    return lines;
}

struct Session
{
    explicit Session(RdpTestServer &server, std::initializer_list<const char *> extra)
    {
        RdpUrl::ArgumentList args;
        for (const char *a : {"/u:kstv", "/p:Secret-42", "/sec:tls", "/size:640x480"})
            args.set(QString::fromLatin1(a), RdpUrl::ArgumentList::KeepPosition);
        for (const char *a : extra)
            args.set(QString::fromLatin1(a), RdpUrl::ArgumentList::KeepPosition);
        args.set(QStringLiteral("/v:127.0.0.1:%1").arg(server.port()), RdpUrl::ArgumentList::MoveToEnd);
        ok = entry->setArguments(args);
        thread->setReconnectAttemptsCount(0);
        entry->moveToThread(thread.get());
        if (ok)
            ok = thread->start(entry->instance());
    }
    ~Session()
    {
        if (!thread->stop(60000)) {
            ADD_FAILURE() << "the engine thread did not end within 60 s";
            thread.release();
            entry.release();
        }
    }
    std::unique_ptr<EntryPoints> entry = std::make_unique<EntryPoints>();
    std::unique_ptr<FreeRDPThread> thread = std::make_unique<FreeRDPThread>();
    QSignalSpy failed{thread.get(), &FreeRDPThread::connectFailed};
    QSignalSpy ended{thread.get(), &FreeRDPThread::disconnected};
    bool ok = false;
};

// The "[FreeRDP]" lines of @p lines whose logger starts with @p module.
size_t linesOf(const std::vector<std::string> &lines, const std::string &module)
{
    size_t n = 0;
    for (const std::string &line : lines)
        if (line.find("[FreeRDP] [" + module) != std::string::npos)
            ++n;
    return n;
}

std::string joined(const std::vector<std::string> &lines)
{
    std::string text;
    for (const std::string &line : lines)
        text += line + "\n";
    return text;
}

// The device of @p type the server sees announced, or 0.
uint32_t deviceOf(RdpTestServer &server, uint32_t type)
{
    for (const auto &d : server.rdpdr().devices())
        if (d.type == type)
            return d.id;
    return 0;
}

bool trainingConfirmed(RdpTestServer &server, uint16_t stamp)
{
    for (const Bytes &pdu : server.rdpsnd().received())
        if (pdu.size() >= 6 && pdu[0] == 0x06 && (pdu[4] | pdu[5] << 8) == stamp)
            return true;
    return false;
}

// The sound channel takes PDUs once it answered the formats (sent again
// until it does: the first may come before the client listens).
bool soundReady(RdpTestServer &server)
{
    auto answered = [&] {
        for (const Bytes &pdu : server.rdpsnd().received())
            if (!pdu.empty() && pdu[0] == 0x07)
                return true;
        return false;
    };
    return RdpTestServer::waitUntil([&] {
        if (answered())
            return true;
        server.rdpsnd().sendFormats();
        return RdpTestServer::waitUntil(answered, std::chrono::milliseconds(500));
    });
}

struct Flood
{
    const char *name;
    const char *module; ///< the logger (prefix) FreeRDP says it through
    /** Sends one refused PDU; returns what the next wait needs (a completion id...). */
    std::function<uint32_t(RdpTestServer &)> send;
    /** Waits until the channel handled everything sent before, through an ordinary request. */
    std::function<bool(RdpTestServer &, uint32_t last)> handled;
};

uint16_t g_stamp = 100;

bool soundAnswers(RdpTestServer &server, uint32_t)
{
    const uint16_t stamp = ++g_stamp;
    return server.rdpsnd().sendTraining(stamp, 0)
           && RdpTestServer::waitUntil([&] { return trainingConfirmed(server, stamp); }, std::chrono::seconds(60));
}

bool completed(RdpTestServer &server, uint32_t last)
{
    return last != 0
           && RdpTestServer::waitUntil([&] { return server.rdpdr().completion(last).has_value(); },
                                       std::chrono::seconds(60));
}

const Flood kFloods[] = {
    {"sound_unknown_message", "com.freerdp.channels.rdpsnd",
     [](RdpTestServer &server) { return uint32_t(server.rdpsnd().sendPdu({0x55, 0, 4, 0, 1, 2, 3, 4})); },
     soundAnswers},
    {"smartcard_control_of_a_wrong_length", "com.freerdp.utils.smartcard",
     [](RdpTestServer &server) {
         Bytes parameters(32, 0x11);
         return server.rdpdr().sendIrp(deviceOf(server, rdptest::RdpdrHook::Smartcard), 0,
                                       rdptest::RdpdrHook::DeviceControl, 0, parameters);
     },
     completed},
};

class ChannelFloods : public ::testing::TestWithParam<Flood>
{
};

// One refused PDU, then 1,023 more: each place in FreeRDP that says so is
// written at the 1st, 2nd, 4th... 1024th time (11 lines where one PDU wrote
// one), and the channel still answers an ordinary request.
TEST_P(ChannelFloods, ARefusedPduSentAgainAndAgainIsLoggedByDoublings)
{
    if (testkit::findProgram("openssl").empty())
        TESTKIT_SKIP_MISSING_TOOL() << "openssl";
    const Flood &row = GetParam();
    RdpTestServer server;
    ASSERT_TRUE(server.start());
    server.exportClientEnvironment();
    testkit::TempDir share("kstv-floods-share");
    const std::string drive = "/drive:share," + share.path();
    Session s(server, {drive.c_str(), "/smartcard", "/sound:sys:fake"});
    ASSERT_TRUE(s.ok);
    ASSERT_TRUE(RdpTestServer::waitUntil(
        [&] {
            return (server.activated() && server.rdpsnd().opened()
                    && deviceOf(server, rdptest::RdpdrHook::Filesystem) != 0
                    && deviceOf(server, rdptest::RdpdrHook::Smartcard) != 0)
                   || !s.failed.isEmpty();
        },
        std::chrono::seconds(60)));
    ASSERT_TRUE(s.failed.isEmpty());
    ASSERT_TRUE(soundReady(server));

    // The ordinary case: one.
    size_t before = logText().size();
    const uint32_t first = row.send(server);
    ASSERT_TRUE(row.handled(server, first)) << joined(freerdpLines(logText().substr(before)));
    const std::vector<std::string> once = freerdpLines(logText().substr(before));
    const size_t perPdu = linesOf(once, row.module);
    ASSERT_GE(perPdu, 1u) << joined(once);

    // 1,023 more.
    before = logText().size();
    uint32_t last = 0;
    for (int i = 0; i < 1023; ++i)
        last = row.send(server);
    ASSERT_TRUE(row.handled(server, last)) << joined(freerdpLines(logText().substr(before)));
    const std::vector<std::string> flood = freerdpLines(logText().substr(before));
    // Each place one PDU wrote from is written ten more times (its 2nd or
    // 4th... up to its 1024th or 2048th line); places one PDU writes from
    // twice (a backtrace's frames of the same text) share their lines.
    EXPECT_GE(linesOf(flood, row.module), 10u) << joined(once) << "----\n" << joined(flood);
    EXPECT_LE(linesOf(flood, row.module), 10 * perPdu) << joined(once) << "----\n" << joined(flood);
    EXPECT_NE(joined(flood).find("(said 1024 times from this place"), std::string::npos) << joined(flood);
    EXPECT_TRUE(server.activated());
    EXPECT_TRUE(s.ended.isEmpty());
}

// The heap's bytes in use now.
size_t heapInUse()
{
#if defined(__has_feature)
#if __has_feature(address_sanitizer)
    return __sanitizer_get_current_allocated_bytes();
#define KSTV_HEAP_COUNTED
#endif
#endif
#ifndef KSTV_HEAP_COUNTED
    const struct mallinfo2 info = mallinfo2();
    return info.uordblks + info.hblkhd;
#endif
}

// Writes a server sends to a redirected drive ahead of its answers wait in
// FreeRDP's queue of the drive only until the drive's thread writes them to
// the file: once answered, they no longer stay in memory; their bytes are in
// the user's folder, which is what the drive is for.
TEST(ChannelStores, WritesSentAheadToADriveLandInItsFolderAndAreNotKept)
{
    if (testkit::findProgram("openssl").empty())
        TESTKIT_SKIP_MISSING_TOOL() << "openssl";
    RdpTestServer server;
    ASSERT_TRUE(server.start());
    server.exportClientEnvironment();
    testkit::TempDir share("kstv-floods-share");
    const std::string drive = "/drive:share," + share.path();
    Session s(server, {drive.c_str()});
    ASSERT_TRUE(s.ok);
    ASSERT_TRUE(RdpTestServer::waitUntil(
        [&] {
            return (server.activated() && deviceOf(server, rdptest::RdpdrHook::Filesystem) != 0)
                   || !s.failed.isEmpty();
        },
        std::chrono::seconds(60)));
    const uint32_t driveId = deviceOf(server, rdptest::RdpdrHook::Filesystem);
    auto answered = [&](uint32_t id) {
        return id != 0
               && RdpTestServer::waitUntil([&] { return server.rdpdr().completion(id).has_value(); },
                                           std::chrono::seconds(60));
    };
    const uint32_t made = server.rdpdr().create(driveId, "\\kept.bin", 0x0012019f, 2 /* FILE_CREATE */);
    ASSERT_TRUE(answered(made));
    const uint32_t file = rdptest::RdpdrHook::fileIdOf(*server.rdpdr().completion(made));
    const Bytes block(65536, 0x5a);
    // The ordinary case: one write, answered.
    const uint32_t one = server.rdpdr().write(driveId, file, 0, block);
    ASSERT_TRUE(answered(one));
    EXPECT_EQ(server.rdpdr().completion(one)->ioStatus, 0u);

    // 64 MiB sent without waiting for an answer.
    const size_t before = heapInUse();
    constexpr int kWrites = 1024;
    std::vector<uint32_t> ids;
    for (int i = 0; i < kWrites; ++i)
        ids.push_back(server.rdpdr().write(driveId, file, uint64_t(i) * block.size(), block));
    ASSERT_TRUE(answered(ids.back()));
    for (uint32_t id : ids)
        ASSERT_TRUE(server.rdpdr().completion(id).has_value() && server.rdpdr().completion(id)->ioStatus == 0u);
    const size_t grown = heapInUse() - std::min(heapInUse(), before);
    // FreeRDP keeps some buffers for reuse after the answers, as many as
    // waited at once: under 8 MiB on an idle machine, up to 30 MiB with eight
    // copies of this test at once. Never the writes themselves: less than
    // what was sent stays.
    EXPECT_LT(grown, size_t(kWrites) * block.size()) << "the drive kept " << (grown >> 10) << " KiB";
    std::fprintf(stderr, "held after 64 MiB of writes were answered: %zu KiB\n", grown >> 10);
    ASSERT_TRUE(answered(server.rdpdr().closeFile(driveId, file)));
    EXPECT_EQ(testkit::readFile(share.file("kept.bin")).size(), size_t(kWrites) * block.size());
    EXPECT_TRUE(s.ended.isEmpty());
}

// The parameters of a device request, laid out as 32-bit fields and cut or
// padded with zeros to @p size bytes.
Bytes fields(std::initializer_list<uint32_t> values, size_t size)
{
    Bytes b;
    for (uint32_t v : values)
        for (int i = 0; i < 4; ++i)
            b.push_back(uint8_t(v >> (8 * i)));
    b.resize(size, 0);
    return b;
}

// How many lines of the engine's log since @p from hold @p text.
size_t logLinesWith(size_t from, const std::string &text)
{
    const std::string log = logText().substr(from);
    size_t n = 0;
    for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1))
        ++n;
    return n;
}

// A drive request cut short where FreeRDP's drive would read past it ended
// the drive's thread, and every later request to the drive waited
// unanswered; one to a device the client never announced stopped the whole
// channel; a read of 1 GiB from a 10-byte file left 2 GiB in use. Each is
// answered with an error, and the drive still writes and reads after every
// one of them.
TEST(ChannelStores, DriveRequestsCutShortAreAnsweredAndTheDriveGoesOn)
{
    if (testkit::findProgram("openssl").empty())
        TESTKIT_SKIP_MISSING_TOOL() << "openssl";
    RdpTestServer server;
    ASSERT_TRUE(server.start());
    server.exportClientEnvironment();
    testkit::TempDir share("kstv-floods-share");
    const std::string drive = "/drive:share," + share.path();
    Session s(server, {drive.c_str()});
    ASSERT_TRUE(s.ok);
    ASSERT_TRUE(RdpTestServer::waitUntil(
        [&] {
            return (server.activated() && deviceOf(server, rdptest::RdpdrHook::Filesystem) != 0)
                   || !s.failed.isEmpty();
        },
        std::chrono::seconds(60)));
    const uint32_t driveId = deviceOf(server, rdptest::RdpdrHook::Filesystem);
    auto answered = [&](uint32_t id) {
        return id != 0
               && RdpTestServer::waitUntil([&] { return server.rdpdr().completion(id).has_value(); },
                                           std::chrono::seconds(60));
    };
    const uint32_t made = server.rdpdr().create(driveId, "\\kept.bin", 0x0012019f, 2 /* FILE_CREATE */);
    ASSERT_TRUE(answered(made));
    const uint32_t file = rdptest::RdpdrHook::fileIdOf(*server.rdpdr().completion(made));

    constexpr uint32_t kInvalidParameter = 0xC000000D, kNoSuchDevice = 0xC000000E,
                       kInsufficientResources = 0xC000009A;
    using M = rdptest::RdpdrHook::Major;
    struct Row
    {
        const char *name;
        uint32_t major, minor;
        Bytes parameters;
        uint32_t status;
        bool toOtherDevice = false;
    };
    const Row rows[] = {
        {"read without parameters", M::Read, 0, {}, kInvalidParameter},
        {"read without its whole offset", M::Read, 0, fields({4}, 8), kInvalidParameter},
        {"write without its padding", M::Write, 0, fields({4}, 12), kInvalidParameter},
        {"write of more than it carries", M::Write, 0, fields({100}, 32), kInvalidParameter},
        {"create without its path's length", M::Create, 0, fields({0x0012019f, 0, 0, 0x80, 7, 1, 0}, 28),
         kInvalidParameter},
        {"create of a longer path than it carries", M::Create, 0, fields({0x0012019f, 0, 0, 0x80, 7, 1, 0, 100}, 32),
         kInvalidParameter},
        {"query information without its length", M::QueryInformation, 0, fields({4}, 4), kInvalidParameter},
        {"set information without its padding", 0x06 /* set information */, 0, fields({4, 0}, 8), kInvalidParameter},
        {"query volume information without parameters", M::QueryVolumeInformation, 0, {}, kInvalidParameter},
        {"directory query without its padding", M::DirectoryControl, 1, fields({3, 1}, 9), kInvalidParameter},
        {"directory query of a longer path than it carries", M::DirectoryControl, 1, fields({3, 0x64000001}, 32),
         kInvalidParameter},
        {"lock without its count", 0x11 /* lock control */, 0, fields({1}, 8), kInvalidParameter},
        {"read from a device the client never announced", M::Read, 0, fields({4}, 32), kNoSuchDevice, true},
        {"read of 1 GiB", M::Read, 0, fields({1u << 30}, 32), kInsufficientResources},
    };
    const size_t before = logText().size();
    uint32_t round = 0;
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        const uint32_t bad =
            server.rdpdr().sendIrp(row.toOtherDevice ? driveId + 1000 : driveId, file, row.major, row.minor,
                                   row.parameters);
        ASSERT_TRUE(answered(bad));
        EXPECT_EQ(server.rdpdr().completion(bad)->ioStatus, row.status);
        // The drive goes on: a write, then a read of what it wrote.
        const Bytes data(64, uint8_t(0x30 + ++round));
        const uint32_t wrote = server.rdpdr().write(driveId, file, 0, data);
        ASSERT_TRUE(answered(wrote));
        EXPECT_EQ(server.rdpdr().completion(wrote)->ioStatus, 0u);
        const uint32_t read = server.rdpdr().read(driveId, file, 0, uint32_t(data.size()));
        ASSERT_TRUE(answered(read));
        const rdptest::RdpdrHook::Completion c = *server.rdpdr().completion(read);
        EXPECT_EQ(c.ioStatus, 0u);
        ASSERT_EQ(c.data.size(), 4 + data.size()); // Length, then the data
        EXPECT_TRUE(std::equal(data.begin(), data.end(), c.data.begin() + 4));
    }
    // Twelve requests cut short are told in four lines (the 1st, 2nd, 4th
    // and 8th), the one to no device and the large read in one each.
    EXPECT_EQ(logLinesWith(before, "answered as an invalid parameter"), 4u) << logText().substr(before);
    EXPECT_EQ(logLinesWith(before, "answered as no such device"), 1u) << logText().substr(before);
    EXPECT_EQ(logLinesWith(before, "a read asks for at most 16 MiB"), 1u) << logText().substr(before);
    ASSERT_TRUE(answered(server.rdpdr().closeFile(driveId, file)));
    EXPECT_TRUE(server.activated());
    EXPECT_TRUE(s.ended.isEmpty());
}

void put16(Bytes &b, uint32_t v)
{
    b.push_back(uint8_t(v));
    b.push_back(uint8_t(v >> 8));
}

void put32(Bytes &b, uint32_t v)
{
    put16(b, v & 0xffff);
    put16(b, v >> 16);
}

// A graphics pipeline PDU as the server sends it: in one uncompressed segment.
Bytes gfxPdu(uint16_t command, const Bytes &body)
{
    Bytes pdu{0xe0, 0x04};
    put16(pdu, command);
    put16(pdu, 0);
    put32(pdu, uint32_t(8 + body.size()));
    pdu.insert(pdu.end(), body.begin(), body.end());
    return pdu;
}

constexpr const char *kGfx = "Microsoft::Windows::RDS::Graphics";

// The frames the client acknowledged on the graphics channel.
size_t framesAcknowledged(RdpTestServer &server)
{
    size_t n = 0;
    for (const Bytes &pdu : server.dynamicChannels().received(kGfx))
        if (pdu.size() >= 2 && (pdu[0] | pdu[1] << 8) == 0x000d)
            ++n;
    return n;
}

// The scripted server's graphics pipeline, opened with version 8's
// capabilities, on a session of the engine.
struct Pipeline
{
    explicit Pipeline(RdpTestServer &server) : server(server) {}

    bool open(Session &s)
    {
        if (!RdpTestServer::waitUntil(
                [&] { return (server.activated() && server.dynamicChannels().ready()) || !s.failed.isEmpty(); },
                std::chrono::seconds(60))
            || !s.failed.isEmpty() || !server.dynamicChannels().open(kGfx)
            || !RdpTestServer::waitUntil([&] {
                   return server.dynamicChannels().state(kGfx) == rdptest::DynamicChannelsHook::State::Open
                          && !server.dynamicChannels().received(kGfx).empty();
               }))
            return false;
        Bytes caps;
        put32(caps, 0x00080004); // version 8
        put32(caps, 4);
        put32(caps, 0);
        return send(0x0013, caps);
    }
    bool send(uint16_t command, const Bytes &body)
    {
        return server.dynamicChannels().write(kGfx, gfxPdu(command, body));
    }
    // A frame the client acknowledges once it handled what came before.
    bool frameDone()
    {
        const size_t acknowledged = framesAcknowledged(server);
        Bytes start, end;
        put32(start, 0);
        put32(start, ++frame);
        put32(end, frame);
        return send(0x000b, start) && send(0x000c, end)
               && RdpTestServer::waitUntil([&] { return framesAcknowledged(server) > acknowledged; },
                                           std::chrono::seconds(60));
    }
    bool create(uint16_t id, uint16_t width, uint16_t height)
    {
        Bytes body;
        put16(body, id);
        put16(body, width);
        put16(body, height);
        body.push_back(0x20); // XRGB
        return send(0x0009, body);
    }
    RdpTestServer &server;
    uint32_t frame = 0;
};

// The engine's own lines of @p tag in the log.
size_t tagLines(const char *tag)
{
    size_t n = 0;
    const std::string text = logText();
    const std::string mark = std::string("[") + tag + "]";
    for (size_t at = text.find(mark); at != std::string::npos; at = text.find(mark, at + 1))
        ++n;
    return n;
}

// Surfaces of the graphics pipeline are FreeRDP's (its GDI's CreateSurface),
// each its width x height at 4 bytes, whatever the server draws on it; the
// engine's budget refuses a surface that would take the session's surfaces
// past GfxBudget::kSurfaceBytes, tells it at the 1st, 2nd, 4th... refusal,
// and the pipeline goes on.
TEST(ChannelStores, GraphicsSurfacesPastTheBudgetAreRefused)
{
    if (testkit::findProgram("openssl").empty())
        TESTKIT_SKIP_MISSING_TOOL() << "openssl";
    RdpTestServer server;
    ASSERT_TRUE(server.start());
    server.exportClientEnvironment();
    Session s(server, {"/gfx"});
    ASSERT_TRUE(s.ok);
    Pipeline gfx(server);
    ASSERT_TRUE(gfx.open(s));
    auto frameDone = [&] { return gfx.frameDone(); };
    auto create = [&](uint16_t id, uint16_t width, uint16_t height) { return gfx.create(id, width, height); };
    auto budgetLines = [] { return tagLines("GfxBudget"); };
    const unsigned long refusedBefore = GfxBudget::refused();
    const size_t linesBefore = budgetLines();

    // The ordinary case: the desktop's surface.
    size_t before = heapInUse();
    ASSERT_TRUE(create(1, 1024, 768) && frameDone());
    const size_t desktop = heapInUse() - std::min(heapInUse(), before);
    EXPECT_GE(desktop, size_t(1024) * 768 * 4 * 3 / 4); // the heap's own moves beside it
    EXPECT_LE(desktop, size_t(1024) * 768 * 4 + (8 << 20));
    EXPECT_EQ(GfxBudget::refused(), refusedBefore);

    // Surfaces no budget takes (16 GiB and 4 GiB) are refused before any memory.
    before = heapInUse();
    ASSERT_TRUE(create(2, 65535, 65535) && create(3, 32768, 32768) && frameDone());
    EXPECT_LE(heapInUse() - std::min(heapInUse(), before), size_t(8) << 20);
    EXPECT_EQ(GfxBudget::refused(), refusedBefore + 2);

    // Surfaces of 8192 x 4096 (128 MiB): seven fit beside the desktop, the eighth does not.
    before = heapInUse();
    for (uint16_t id = 10; id < 18; ++id)
        ASSERT_TRUE(create(id, 8192, 4096));
    ASSERT_TRUE(frameDone());
    const size_t held = heapInUse() - std::min(heapInUse(), before);
    const size_t seven = size_t(7) * GfxBudget::surfaceCost(8192, 4096);
    EXPECT_GE(held, seven * 7 / 8);
    EXPECT_LE(held, seven + (16 << 20));
    EXPECT_EQ(GfxBudget::refused(), refusedBefore + 3);
    // Told at the 1st, 2nd (and would be at the 4th) refusal.
    EXPECT_EQ(budgetLines() - linesBefore, 2u) << logText();

    // A surface the server deletes frees its room: the refused one is made now.
    Bytes gone;
    put16(gone, 10);
    ASSERT_TRUE(server.dynamicChannels().write(kGfx, gfxPdu(0x000a, gone)));
    ASSERT_TRUE(create(17, 8192, 4096) && frameDone());
    EXPECT_EQ(GfxBudget::refused(), refusedBefore + 3);
    EXPECT_TRUE(s.ended.isEmpty());
    EXPECT_EQ(server.dynamicChannels().state(kGfx), rdptest::DynamicChannelsHook::State::Open);
}

// A cache slot of the graphics pipeline is FreeRDP's copy of a surface's
// rectangle (its GDI's SurfaceToCache), kept until the server evicts it or
// the graphics are reset; the engine's budget leaves a slot unfilled when it
// would take the session's slots past GfxBudget::kCacheBytes, tells it at the
// 1st, 2nd, 4th... refusal, and the pipeline goes on: a copy from that slot
// draws nothing.
TEST(ChannelStores, GraphicsCacheSlotsPastTheBudgetAreNotFilled)
{
    if (testkit::findProgram("openssl").empty())
        TESTKIT_SKIP_MISSING_TOOL() << "openssl";
    RdpTestServer server;
    ASSERT_TRUE(server.start());
    server.exportClientEnvironment();
    Session s(server, {"/gfx"});
    ASSERT_TRUE(s.ok);
    Pipeline gfx(server);
    ASSERT_TRUE(gfx.open(s));
    auto toCache = [&](uint16_t slot, uint16_t width, uint16_t height) {
        Bytes body;
        put16(body, 1); // the surface
        put32(body, slot);
        put32(body, 0); // the cache key
        put16(body, slot);
        for (uint16_t v : {uint16_t(0), uint16_t(0), width, height})
            put16(body, v);
        return gfx.send(0x0006, body);
    };
    auto fromCache = [&](uint16_t slot, uint16_t x = 0, uint16_t y = 0) {
        Bytes body;
        put16(body, slot);
        put16(body, 1); // the surface
        put16(body, 1);
        put16(body, x);
        put16(body, y);
        return gfx.send(0x0007, body);
    };
    auto evict = [&](uint16_t slot) {
        Bytes body;
        put16(body, slot);
        return gfx.send(0x0008, body);
    };
    auto cacheLines = [] {
        size_t n = 0;
        const std::string text = logText();
        const std::string mark = "cache slots would pass";
        for (size_t at = text.find(mark); at != std::string::npos; at = text.find(mark, at + 1))
            ++n;
        return n;
    };
    // The surface the slots copy: 4096 x 2048, 32 MiB.
    ASSERT_TRUE(gfx.create(1, 4096, 2048) && gfx.frameDone());
    const unsigned long refusedBefore = GfxBudget::cacheRefused();
    const size_t linesBefore = cacheLines();

    // The ordinary case: a tile cached and copied back.
    size_t before = heapInUse();
    ASSERT_TRUE(toCache(1, 64, 64) && fromCache(1, 100, 100) && gfx.frameDone());
    EXPECT_LE(heapInUse() - std::min(heapInUse(), before), size_t(8) << 20);
    EXPECT_EQ(GfxBudget::cacheRefused(), refusedBefore);

    // Eight slots of the whole surface (256 MiB): three fit beside the tile,
    // the other five are not filled, told at the 1st, 2nd and 4th.
    const uint64_t whole = GfxBudget::surfaceCost(4096, 2048);
    ASSERT_EQ(GfxBudget::kCacheBytes / whole, 3u);
    before = heapInUse();
    for (uint16_t slot = 2; slot < 10; ++slot)
        ASSERT_TRUE(toCache(slot, 4096, 2048));
    ASSERT_TRUE(gfx.frameDone());
    const size_t held = heapInUse() - std::min(heapInUse(), before);
    std::fprintf(stderr, "cache: %zu MiB held after 8 slots of 32 MiB\n", held >> 20);
    EXPECT_GE(held, 3 * whole * 7 / 8);
    EXPECT_LE(held, GfxBudget::kCacheBytes + (16 << 20));
    EXPECT_EQ(GfxBudget::cacheRefused(), refusedBefore + 5);
    EXPECT_EQ(cacheLines() - linesBefore, 3u) << logText();

    // A slot filled again counts once. A copy from a slot left empty draws
    // nothing and the pipeline goes on (FreeRDP's GDI closes the pipeline on
    // a copy from a slot it does not have).
    const unsigned long skippedBefore = GfxBudget::copiesSkipped();
    ASSERT_TRUE(toCache(2, 4096, 2048) && gfx.frameDone());
    EXPECT_EQ(GfxBudget::cacheRefused(), refusedBefore + 5);
    ASSERT_TRUE(fromCache(9) && gfx.frameDone());
    EXPECT_EQ(GfxBudget::copiesSkipped(), skippedBefore + 1);

    // A slot the server evicts frees its room: the next one is filled and
    // drawn from; a slot left empty that the server evicts is forgotten.
    ASSERT_TRUE(evict(3) && toCache(9, 4096, 2048) && fromCache(9) && evict(8) && gfx.frameDone());
    EXPECT_EQ(GfxBudget::cacheRefused(), refusedBefore + 5);
    EXPECT_EQ(GfxBudget::copiesSkipped(), skippedBefore + 1);
    EXPECT_TRUE(s.ended.isEmpty());
    EXPECT_EQ(server.dynamicChannels().state(kGfx), rdptest::DynamicChannelsHook::State::Open);
}

size_t waveConfirms(RdpTestServer &server)
{
    size_t n = 0;
    for (const Bytes &pdu : server.rdpsnd().received())
        if (!pdu.empty() && pdu[0] == 0x05)
            ++n;
    return n;
}

// Sound a server sends far ahead of its time waits in FreeRDP's queue of the
// sound channel until the channel's thread has handed it to the device; with
// FreeRDP's silent device (the session asked for no sound) each wave goes at
// once and is confirmed, and nothing stays once the waves are confirmed.
TEST(ChannelStores, SoundSentAheadIsConfirmedAndNotKept)
{
    if (testkit::findProgram("openssl").empty())
        TESTKIT_SKIP_MISSING_TOOL() << "openssl";
    RdpTestServer server;
    ASSERT_TRUE(server.start());
    server.exportClientEnvironment();
    Session s(server, {"/sound:sys:fake"});
    ASSERT_TRUE(s.ok);
    ASSERT_TRUE(RdpTestServer::waitUntil(
        [&] { return (server.activated() && server.rdpsnd().opened()) || !s.failed.isEmpty(); },
        std::chrono::seconds(60)));
    ASSERT_TRUE(soundReady(server));
    auto wave = [&](uint16_t stamp, size_t bytes) {
        Bytes pdu{0x0d, 0};
        put16(pdu, uint32_t(12 + bytes));
        put16(pdu, stamp);
        put16(pdu, 0); // the first format
        pdu.push_back(uint8_t(stamp));
        pdu.insert(pdu.end(), 3, 0);
        put32(pdu, stamp);
        pdu.insert(pdu.end(), bytes, 0x11);
        return server.rdpsnd().sendPdu(pdu);
    };
    // The ordinary case: one wave, confirmed.
    ASSERT_TRUE(wave(1, 4096));
    ASSERT_TRUE(RdpTestServer::waitUntil([&] { return waveConfirms(server) >= 1; }, std::chrono::seconds(60)));

    const size_t before = heapInUse();
    constexpr int kWaves = 1024; // 58 MiB, some six minutes of 44.1 kHz stereo
    for (int i = 0; i < kWaves; ++i)
        ASSERT_TRUE(wave(uint16_t(2 + i), 60000));
    ASSERT_TRUE(soundAnswers(server, 0));
    const size_t grown = heapInUse() - std::min(heapInUse(), before);
    std::fprintf(stderr, "sound: %zu confirms, held %zu KiB after %d waves of 60000 bytes\n", waveConfirms(server),
                 grown >> 10, kWaves);
    // Every wave played and confirmed (FreeRDP's silent device confirms each twice).
    EXPECT_GE(waveConfirms(server), size_t(kWaves) + 1);
    // What FreeRDP keeps for reuse after; never the waves themselves.
    EXPECT_LT(grown, size_t(kWaves) * 60000);
    EXPECT_TRUE(s.ended.isEmpty());
}

// What the application's thread heard from the engine about the display
// control capabilities, in order.
struct CapsHeard
{
    explicit CapsHeard(EntryPoints *engine)
    {
        QObject::connect(engine, &EntryPoints::displayControlCapsChanged, &guiSide,
                         [this](quint32 monitors, quint32 a, quint32 b) {
                             caps.push_back({monitors, a, b});
                         });
        QObject::connect(engine, &EntryPoints::monitorsMaxNumberChanged, &guiSide,
                         [this](int, int max) { maxMonitors.push_back(max); });
    }
    bool last(const std::array<uint32_t, 3> &values) const { return !caps.empty() && caps.back() == values; }
    QObject guiSide; // lives on the test's (the application's) thread
    std::vector<std::array<uint32_t, 3>> caps;
    std::vector<int> maxMonitors;
};

// Asks the engine for a layout of one monitor of @p width x 600 and waits until
// the server has it.
bool layoutAnswered(RdpTestServer &server, EntryPoints *engine, uint32_t width)
{
    server.disp().clearRecords();
    DISPLAY_CONTROL_MONITOR_LAYOUT one = {};
    one.Flags = DISPLAY_CONTROL_MONITOR_PRIMARY;
    one.Width = width;
    one.Height = 600;
    one.DesktopScaleFactor = 100;
    one.DeviceScaleFactor = 100;
    QMetaObject::invokeMethod(engine, [engine, one] { engine->sendMonitorsLayout({one}); }, Qt::QueuedConnection);
    return RdpTestServer::waitUntil([&] {
        const auto layouts = server.disp().layouts();
        return !layouts.empty() && layouts.back().size() == 1 && layouts.back().front().width == width;
    });
}

size_t linesWith(const std::string &text, const std::string &what)
{
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        ++n;
    return n;
}

// The capabilities a server sends reach the application's thread with their
// numbers; sent 100,000 times while that thread is busy, they wait there as one
// delivery that carries the last PDU's numbers, where each PDU queued one of its
// own (21 MiB for 100,000); numbers no display fits are taken, the session keeps
// its one monitor, and the session goes on.
TEST(ChannelStores, DisplayControlCapabilitiesWaitForTheApplicationAsOneDelivery)
{
    if (testkit::findProgram("openssl").empty())
        TESTKIT_SKIP_MISSING_TOOL() << "openssl";
    RdpTestServer server;
    ASSERT_TRUE(server.start());
    server.exportClientEnvironment();
    Session s(server, {"/dynamic-resolution"});
    ASSERT_TRUE(s.ok);
    EntryPoints *engine = s.entry.get();
    CapsHeard heard(engine);
    // The channel's opening: the scripted server's 16 monitors of 8192 x 8192.
    ASSERT_TRUE(RdpTestServer::waitUntil(
        [&] { return (server.disp().opened() && heard.last({16, 8192, 8192})) || !s.failed.isEmpty(); },
        std::chrono::seconds(60)));
    ASSERT_TRUE(s.failed.isEmpty());

    // The ordinary case: one PDU, heard once with its numbers.
    size_t heardBefore = heard.caps.size();
    ASSERT_TRUE(server.disp().sendCaps(4, 2048, 1536));
    ASSERT_TRUE(RdpTestServer::waitUntil([&] { return heard.last({4, 2048, 1536}); }));
    EXPECT_EQ(heard.caps.size(), heardBefore + 1);
    // The engine alone has one screen: the session may have one monitor.
    EXPECT_EQ(heard.maxMonitors.back(), 1);
    EXPECT_EQ(engine->getMaxNumMonitors(), 1);

    // 100,000 while this thread does not take events: the engine handles every
    // one (it holds the last numbers), and what waits for this thread is one
    // delivery with the last PDU's numbers. The server sends them 1,000 at a
    // time, each thousand once the engine has the one before: its own queue of
    // channel messages keeps room for as many as it once held (48 bytes each,
    // 6 MiB for 100,000 at once), which is not the viewer's.
    constexpr int kPdus = 100000, kAtOnce = 1000;
    const std::array<uint32_t, 3> last{7, 4000, 3000};
    const size_t logBefore = logText().size();
    heardBefore = heard.caps.size();
    const size_t before = heapInUse();
    for (int sent = 0; sent < kPdus; sent += kAtOnce) {
        // Each thousand ends with numbers of its own.
        const std::array<uint32_t, 3> mark =
            sent + kAtOnce < kPdus ? std::array<uint32_t, 3>{6, 3000, uint32_t(sent)} : last;
        std::vector<rdptest::DispHook::Caps> pdus(kAtOnce - 1, {5, 3000, 2000});
        pdus.push_back({mark[0], mark[1], mark[2]});
        ASSERT_TRUE(server.disp().sendCaps(pdus));
        // Bound: the engine handles 100,000 PDUs in some 3 s on a quiet machine,
        // some 2 minutes under the sanitizers' unwinding of each allocation.
        ASSERT_TRUE(testkit::waitUntil(
            [&] {
                const EntryPoints::DisplayControlCaps c = engine->displayControlCaps();
                return c.maxNumMonitors == mark[0] && c.maxMonitorAreaFactorA == mark[1]
                       && c.maxMonitorAreaFactorB == mark[2];
            },
            std::chrono::seconds(60)));
    }
    const size_t held = heapInUse() - std::min(heapInUse(), before);
    EXPECT_EQ(heard.caps.size(), heardBefore) << "heard while this thread took no events";
    ASSERT_TRUE(RdpTestServer::waitUntil([&] { return heard.last(last); }));
    const size_t after = heapInUse() - std::min(heapInUse(), before);
    std::fprintf(stderr, "display control: %d capabilities PDUs held %zu KiB until taken, %zu KiB after\n", kPdus,
                 held >> 10, after >> 10);
    EXPECT_EQ(heard.caps.size(), heardBefore + 1);
    EXPECT_EQ(heard.maxMonitors.back(), 1);
    // A delivery per PDU queued some 220 bytes (21 MiB for 100,000, of which
    // 6 MiB stayed once taken); what may stay now is FreeRDP's and the log's
    // own reuse.
    EXPECT_LT(held, size_t(1) << 20);
    // Said at the 1st, 2nd, 4th... 65,536th of the 99,999 PDUs replaced.
    EXPECT_EQ(linesWith(logText().substr(logBefore), "capabilities PDUs were replaced"), 17u);

    // The session goes on: the next layout reaches the server.
    EXPECT_TRUE(layoutAnswered(server, engine, 1024));

    // Numbers no display fits: FreeRDP hands them over as they are and the
    // session keeps one monitor. A layout for a server that allows none is
    // not sent (FreeRDP would send it as a PDU that says one monitor and
    // carries none); the other layouts reach the server.
    struct Odd
    {
        std::array<uint32_t, 3> caps;
        bool layoutSent;
    };
    const Odd kOdd[] = {
        {{0, 8192, 8192}, false},
        {{0xffffffffu, 8192, 8192}, true},
        {{16, 0, 0}, true},
        {{16, 0xffffffffu, 0xffffffffu}, true},
    };
    uint32_t width = 1024;
    for (const Odd &row : kOdd) {
        SCOPED_TRACE(testing::Message() << row.caps[0] << " monitors, factors " << row.caps[1] << " x "
                                        << row.caps[2]);
        ASSERT_TRUE(server.disp().sendCaps(row.caps[0], row.caps[1], row.caps[2]));
        ASSERT_TRUE(RdpTestServer::waitUntil([&] { return heard.last(row.caps); }));
        EXPECT_EQ(heard.maxMonitors.back(), 1);
        EXPECT_EQ(engine->getMaxNumMonitors(), 1);
        width += 16;
        if (row.layoutSent) {
            EXPECT_TRUE(layoutAnswered(server, engine, width));
            continue;
        }
        const size_t logAt = logText().size();
        server.disp().clearRecords();
        DISPLAY_CONTROL_MONITOR_LAYOUT one = {};
        one.Flags = DISPLAY_CONTROL_MONITOR_PRIMARY;
        one.Width = width;
        one.Height = 600;
        QMetaObject::invokeMethod(engine, [engine, one] { engine->sendMonitorsLayout({one}); },
                                  Qt::QueuedConnection);
        EXPECT_TRUE(RdpTestServer::waitUntil([&] {
            return logText().find("allows no monitor; layout not sent", logAt) != std::string::npos;
        }));
        EXPECT_TRUE(server.disp().layouts().empty());
    }
    EXPECT_NE(logText().find("display control: the server allows no monitor; the session keeps its one"),
              std::string::npos);
    EXPECT_TRUE(server.activated());
    EXPECT_TRUE(s.ended.isEmpty());
}

// Smart-card calls as a server sends them: a device control whose input is
// the call's NDR encoding (a common and a private type header, then the
// call; a pointer's referent ids count up from 0x00020000).
constexpr uint32_t scardCode(uint32_t function)
{
    return 0x00090000 | function << 2;
}
constexpr uint32_t kEstablishContext = scardCode(5), kReleaseContext = scardCode(6),
                   kIsValidContext = scardCode(7);

Bytes scardControl(uint32_t code, Bytes call)
{
    while (call.size() % 8)
        call.push_back(0);
    Bytes p;
    put32(p, 2048); // OutputBufferLength
    put32(p, uint32_t(16 + call.size()));
    put32(p, code);
    p.insert(p.end(), 20, 0);
    p.insert(p.end(), {1, 0x10, 8, 0, 0xcc, 0xcc, 0xcc, 0xcc});
    put32(p, uint32_t(call.size()));
    put32(p, 0);
    p.insert(p.end(), call.begin(), call.end());
    return p;
}

// What a smart-card call answered: its return code and, for an established
// context, the context's bytes.
struct ScardAnswer
{
    bool whole = false;
    uint32_t returnCode = 0;
    Bytes context;
};

uint32_t get32(const Bytes &b, size_t at)
{
    return b[at] | b[at + 1] << 8 | b[at + 2] << 16 | uint32_t(b[at + 3]) << 24;
}

ScardAnswer scardAnswer(const rdptest::RdpdrHook::Completion &c, bool withContext = false)
{
    ScardAnswer a;
    // OutputBufferLength, the two type headers, ReturnCode.
    if (c.ioStatus != 0 || c.data.size() < 4 + 16 + 4)
        return a;
    a.returnCode = get32(c.data, 20);
    a.whole = true;
    if (withContext && a.returnCode == 0) {
        // cbContext, its pointer, then the deferred cbContext and bytes.
        if (c.data.size() < 36)
            return ScardAnswer{};
        const uint32_t cb = get32(c.data, 32);
        if (cb > 16 || c.data.size() < 36 + cb)
            return ScardAnswer{};
        a.context.assign(c.data.begin() + 36, c.data.begin() + 36 + cb);
    }
    return a;
}

void putContext(Bytes &call, const Bytes &context)
{
    put32(call, uint32_t(context.size()));
    put32(call, 0x00020000);
}

void putContextBytes(Bytes &call, const Bytes &context)
{
    put32(call, uint32_t(context.size()));
    call.insert(call.end(), context.begin(), context.end());
    while (call.size() % 4)
        call.push_back(0);
}

uint32_t establishContext(RdpTestServer &server, uint32_t device)
{
    Bytes call;
    put32(call, 2); // SCARD_SCOPE_SYSTEM
    return server.rdpdr().sendIrp(device, 0, rdptest::RdpdrHook::DeviceControl, 0,
                                  scardControl(kEstablishContext, call));
}

uint32_t contextCall(RdpTestServer &server, uint32_t device, uint32_t code, const Bytes &context)
{
    Bytes call;
    putContext(call, context);
    putContextBytes(call, context);
    return server.rdpdr().sendIrp(device, 0, rdptest::RdpdrHook::DeviceControl, 0, scardControl(code, call));
}

size_t threadsOfProcess(int pid)
{
    size_t n = 0;
    if (DIR *dir = opendir(("/proc/" + std::to_string(pid) + "/task").c_str())) {
        while (const dirent *e = readdir(dir))
            if (e->d_name[0] != '.')
                ++n;
        closedir(dir);
    }
    return n;
}

size_t residentKiB(int pid)
{
    const std::string status = testkit::readFile("/proc/" + std::to_string(pid) + "/status");
    const size_t at = status.find("VmRSS:");
    return at == std::string::npos ? 0 : std::strtoul(status.c_str() + at + 6, nullptr, 10);
}

int pcscdPid()
{
    int found = 0;
    if (DIR *dir = opendir("/proc")) {
        while (const dirent *e = readdir(dir)) {
            const int pid = std::atoi(e->d_name);
            if (pid <= 0)
                continue;
            const std::string stat = testkit::readFile("/proc/" + std::string(e->d_name) + "/stat");
            const size_t close = stat.rfind(')');
            if (stat.find("(pcscd)") == std::string::npos || close == std::string::npos)
                continue;
            int ppid = 0;
            char state = 0;
            if (std::sscanf(stat.c_str() + close + 1, " %c %d", &state, &ppid) == 2 && ppid == getpid())
                found = pid;
        }
        closedir(dir);
    }
    return found;
}

// True once pcscd takes connections on its socket.
bool pcscdAnswers()
{
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::snprintf(a.sun_path, sizeof a.sun_path, "%s", vpcdsupport::kSocket);
    const bool answers = fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0;
    if (fd >= 0)
        ::close(fd);
    return answers;
}

constexpr uint32_t kNoMemory = 0x80100006;

// Each PC/SC context a server establishes is a thread of FreeRDP's in the
// viewer and one of pcscd's, which serves 200 for the whole machine; past
// that pcscd refuses everyone, the cancel of a wait included. The session
// holds at most SmartcardGuard::kMaxContexts: a server asking for more is
// answered SCARD_E_NO_MEMORY at once, told at the 1st, 2nd, 4th... refusal;
// the contexts it holds still work, and one it releases makes room.
TEST(ChannelStores, SmartCardContextsPastTheBoundAreRefused)
{
    if (testkit::findProgram("openssl").empty())
        TESTKIT_SKIP_MISSING_TOOL() << "openssl";
    testkit::TempDir dir("kstv-floods-pcscd");
    int vpcdPort = 0;
    vpcdsupport::PcscDaemon pcscd(dir.path(), [&] {
        return (vpcdPort = vpcdsupport::freeVpcdPort()) != 0 ? vpcdsupport::readerConfig(vpcdPort) : std::string();
    });
    if (!pcscd.skipReason().empty())
        TESTKIT_SKIP_MISSING_TOOL() << pcscd.skipReason();
    ASSERT_NE(vpcdPort, 0);
    ASSERT_TRUE(pcscd.started());
    ASSERT_TRUE(testkit::waitUntil(pcscdAnswers, std::chrono::seconds(30))) << pcscd.log();
    const int daemon = pcscdPid();
    ASSERT_NE(daemon, 0);

    RdpTestServer server;
    ASSERT_TRUE(server.start());
    server.exportClientEnvironment();
    Session s(server, {"/smartcard"});
    ASSERT_TRUE(s.ok);
    ASSERT_TRUE(RdpTestServer::waitUntil(
        [&] {
            return (server.activated() && deviceOf(server, rdptest::RdpdrHook::Smartcard) != 0)
                   || !s.failed.isEmpty();
        },
        std::chrono::seconds(60)));
    ASSERT_TRUE(s.failed.isEmpty());
    const uint32_t card = deviceOf(server, rdptest::RdpdrHook::Smartcard);
    auto answer = [&](uint32_t id, bool withContext = false) {
        if (id == 0
            || !RdpTestServer::waitUntil([&] { return server.rdpdr().completion(id).has_value(); },
                                         std::chrono::seconds(60)))
            return ScardAnswer{};
        return scardAnswer(*server.rdpdr().completion(id), withContext);
    };
    auto refusalLines = [] {
        size_t n = 0;
        const std::string text = logText();
        const std::string mark = "smart-card contexts of this session and asked for another";
        for (size_t at = text.find(mark); at != std::string::npos; at = text.find(mark, at + 1))
            ++n;
        return n;
    };
    const unsigned long refusedBefore = SmartcardGuard::refused();
    const size_t linesBefore = refusalLines();

    // The ordinary case: a context established, used and released.
    ScardAnswer one = answer(establishContext(server, card), true);
    ASSERT_TRUE(one.whole);
    ASSERT_EQ(one.returnCode, 0u) << pcscd.log();
    ASSERT_FALSE(one.context.empty());
    EXPECT_EQ(SmartcardGuard::contextsHeld(), 1u);
    EXPECT_EQ(answer(contextCall(server, card, kIsValidContext, one.context)).returnCode, 0u);
    EXPECT_EQ(answer(contextCall(server, card, kReleaseContext, one.context)).returnCode, 0u);
    EXPECT_EQ(SmartcardGuard::contextsHeld(), 0u);

    // 10,000 asked for at once and never released.
    const size_t threads = threadsOfProcess(getpid()), daemonThreads = threadsOfProcess(daemon);
    const size_t heap = heapInUse(), daemonResident = residentKiB(daemon);
    constexpr int kAsked = 10000;
    std::vector<uint32_t> ids;
    for (int i = 0; i < kAsked; ++i)
        ids.push_back(establishContext(server, card));
    // Every one answered (read in one pass: one look-up a call would scan
    // ten thousand answers ten thousand times).
    std::map<uint32_t, rdptest::RdpdrHook::Completion> answers;
    ASSERT_TRUE(RdpTestServer::waitUntil(
        [&] {
            for (const auto &c : server.rdpdr().completions())
                answers.emplace(c.completionId, c);
            return std::all_of(ids.begin(), ids.end(), [&](uint32_t id) { return answers.count(id) != 0; });
        },
        std::chrono::seconds(120)));
    std::vector<Bytes> held;
    std::map<uint32_t, int> codes;
    for (uint32_t id : ids) {
        const ScardAnswer a = scardAnswer(answers.at(id), true);
        ASSERT_TRUE(a.whole);
        ++codes[a.returnCode];
        if (a.returnCode == 0)
            held.push_back(a.context);
    }
    EXPECT_EQ(held.size(), SmartcardGuard::kMaxContexts);
    EXPECT_EQ(codes[kNoMemory], kAsked - int(SmartcardGuard::kMaxContexts));
    EXPECT_EQ(SmartcardGuard::refused(), refusedBefore + kAsked - SmartcardGuard::kMaxContexts);
    EXPECT_EQ(SmartcardGuard::contextsHeld(), SmartcardGuard::kMaxContexts);
    // A thread for each context held, in the viewer and in pcscd (a few
    // more may come and go in either meanwhile); without the bound pcscd
    // served 200 and refused everyone past them.
    const size_t threadsNow = threadsOfProcess(getpid()), daemonNow = threadsOfProcess(daemon);
    std::fprintf(stderr,
                 "smart card: %zu contexts held; threads %zu -> %zu, heap +%zu KiB; pcscd's threads %zu -> %zu, "
                 "resident %zu -> %zu KiB\n",
                 held.size(), threads, threadsNow, (heapInUse() - std::min(heapInUse(), heap)) >> 10, daemonThreads,
                 daemonNow, daemonResident, residentKiB(daemon));
    EXPECT_LE(threadsNow, threads + SmartcardGuard::kMaxContexts + 8);
    EXPECT_LE(daemonNow, daemonThreads + SmartcardGuard::kMaxContexts + 8);
    // Told at the 1st, 2nd, 4th... 8192nd refusal.
    EXPECT_EQ(refusalLines() - linesBefore, 14u);
    ASSERT_EQ(held.size(), SmartcardGuard::kMaxContexts);

    // The contexts held are still PC/SC's.
    for (const Bytes &context : {held.front(), held.back()})
        EXPECT_EQ(answer(contextCall(server, card, kIsValidContext, context)).returnCode, 0u);

    // A context released makes room for the next.
    EXPECT_EQ(answer(contextCall(server, card, kReleaseContext, held.back())).returnCode, 0u);
    held.pop_back();
    EXPECT_EQ(SmartcardGuard::contextsHeld(), SmartcardGuard::kMaxContexts - 1);
    const ScardAnswer again = answer(establishContext(server, card), true);
    EXPECT_EQ(again.returnCode, 0u);
    EXPECT_EQ(answer(establishContext(server, card)).returnCode, kNoMemory);
    EXPECT_TRUE(server.activated());
    EXPECT_TRUE(s.ended.isEmpty());
}

INSTANTIATE_TEST_SUITE_P(Channels, ChannelFloods, ::testing::ValuesIn(kFloods),
                         [](const auto &info) { return std::string(info.param.name); });

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    testkit::TempDir dir("kstv-channel-floods");
    g_logPath = dir.file("viewer.log");
    log_params params;
    get_default_log_params(&params);
    params.path = g_logPath.c_str();
    params.level = LOG_DEFAULT_MASK;
    if (init_logger(&params) != 0)
        return 1;
    init_rdp_log();
    ::testing::InitGoogleTest(&argc, argv);
    const int result = RUN_ALL_TESTS();
    deinit_logger();
    return result;
}
