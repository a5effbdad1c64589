// The reader of a peer's bytes on their way into the service, fed byte
// strings: what goes on, what is dropped, what ends the connection.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "zmtpinbound.h"

namespace {

const ZmtpBound kBound = {32, 3, 48};  // frames of 32 bytes, messages of 3 frames and 48 bytes

std::string greeting(char major = 3, const std::string &mechanism = "NULL")
{
    std::string g(64, '\0');
    g[0] = '\xff';
    g[9] = '\x7f';
    g[10] = major;
    g.replace(12, mechanism.size(), mechanism);
    return g;
}

std::string frame(const std::string &body, bool more = false, bool longSize = false)
{
    std::string out(1, char((more ? 0x01 : 0) | (longSize ? 0x02 : 0)));
    if (longSize) {
        for (int shift = 56; shift >= 0; shift -= 8)
            out += char((body.size() >> shift) & 0xff);
    } else {
        out += char(body.size());
    }
    return out + body;
}

std::string message(const std::vector<std::string> &frames)
{
    std::string out;
    for (size_t i = 0; i < frames.size(); ++i)
        out += frame(frames[i], i + 1 < frames.size());
    return out;
}

std::string command(const std::string &body)
{
    return std::string(1, '\x04') + char(body.size()) + body;
}

const std::string kReady = command(std::string("\x05READY\x0bSocket-Type\0\0\0\x03PUB", 25));

struct Case {
    const char *name;
    std::string in;
    std::string out;     // what goes on
    uint64_t dropped;    // messages dropped whole
    bool refused;        // the connection is to end
};

const Case kCases[] = {
    {"handshake_and_message", greeting() + kReady + message({"t/", "body"}),
     greeting() + kReady + message({"t/", "body"}), 0, false},
    {"frames_at_the_bound", greeting() + message({"t/", "a", "b"}), greeting() + message({"t/", "a", "b"}), 0, false},
    {"bytes_at_the_bound", greeting() + message({"t/", std::string(32, 'a'), std::string(14, 'b')}),
     greeting() + message({"t/", std::string(32, 'a'), std::string(14, 'b')}), 0, false},
    {"long_size_form_passes_as_sent", greeting() + frame("t/", true, true) + frame("x", false, true),
     greeting() + frame("t/", true, true) + frame("x", false, true), 0, false},
    {"one_frame_past_then_next", greeting() + message({"t/", "a", "b", "c"}) + message({"n/"}),
     greeting() + message({"n/"}), 1, false},
    {"one_byte_past_then_next", greeting() + message({"t/", std::string(32, 'a'), std::string(15, 'b')}) + message({"n/"}),
     greeting() + message({"n/"}), 1, false},
    {"empty_frames_count", greeting() + message({"", "", "", ""}) + message({"", "", ""}),
     greeting() + message({"", "", ""}), 1, false},
    {"command_inside_a_message_goes_at_once",
     greeting() + frame("t/", true) + command("\x04PING") + frame("b"),
     greeting() + command("\x04PING") + message({"t/", "b"}), 0, false},
    {"command_inside_a_dropped_message_still_goes",
     greeting() + frame("t/", true) + frame("a", true) + frame("b", true) + command("\x04PING") + frame("c"),
     greeting() + command("\x04PING"), 1, false},
    {"frame_past_the_frame_bound", greeting() + frame("t/", true) + frame(std::string(33, 'x')), greeting(), 0,
     true},
    {"huge_long_size", greeting() + std::string("\x02\x7f\xff\xff\xff\xff\xff\xff\xff", 9), greeting(), 0, true},
    {"command_past_the_frame_bound", greeting() + command(std::string(33, 'c')), greeting(), 0, true},
    {"reserved_flags", greeting() + std::string("\x08\x00", 2), greeting(), 0, true},
    {"command_marked_continued", greeting() + std::string("\x05\x00", 2), greeting(), 0, true},
    {"not_zeromq", "GET / HTTP/1.1\r\n", "", 0, true},
    {"protocol_version_2", greeting(2).substr(0, 12), greeting(2).substr(0, 10), 0, true},
    {"unversioned_signature", std::string("\xff\0\0\0\0\0\0\0\0\x7e", 10), std::string("\xff\0\0\0\0\0\0\0\0", 9), 0,
     true},
    {"plain_mechanism", greeting(3, "PLAIN"), greeting().substr(0, 12), 0, true},
};

class ZmtpInboundTest : public ::testing::TestWithParam<Case> {};

// Fed whole, and one byte at a time, as a slow peer's bytes come.
TEST_P(ZmtpInboundTest, PassesOnlyWhatKeepsTheBound)
{
    const Case &c = GetParam();
    for (bool byByte : {false, true}) {
        SCOPED_TRACE(byByte ? "byte by byte" : "whole");
        ZmtpInbound reader(kBound);
        std::string out;
        bool ok = true;
        if (byByte) {
            for (char ch : c.in)
                ok = reader.feed(&ch, 1, &out) && ok;
        } else {
            ok = reader.feed(c.in.data(), c.in.size(), &out);
        }
        EXPECT_EQ(out, c.out);
        EXPECT_EQ(reader.dropped(), c.dropped);
        EXPECT_EQ(!ok, c.refused);
        EXPECT_EQ(reader.failed(), c.refused);
        EXPECT_EQ(reader.error().empty(), !c.refused) << reader.error();
        // Nothing more is taken once refused.
        const std::string more = message({"m/"});
        out.clear();
        EXPECT_EQ(reader.feed(more.data(), more.size(), &out), !c.refused);
        EXPECT_EQ(out.empty(), c.refused);
    }
}

INSTANTIATE_TEST_SUITE_P(All, ZmtpInboundTest, ::testing::ValuesIn(kCases),
                         [](const auto &info) { return std::string(info.param.name); });

} // namespace
