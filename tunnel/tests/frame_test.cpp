#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "frame.h"

namespace {

// Reads a frame back the way a gateway does.
struct Decoded {
    bool fin = false, masked = false;
    int opcode = -1;
    uint64_t length = 0;
    std::string payload;
};

Decoded decode(const uint8_t *frame, size_t size)
{
    Decoded d;
    size_t at = 0;
    d.fin = (frame[at] & 0x80) != 0;
    d.opcode = frame[at++] & 0x0f;
    d.masked = (frame[at] & 0x80) != 0;
    uint64_t len = frame[at++] & 0x7f;
    if (len == 126) {
        len = (uint64_t(frame[at]) << 8) | frame[at + 1];
        at += 2;
    } else if (len == 127) {
        len = 0;
        for (int i = 0; i < 8; i++)
            len = (len << 8) | frame[at++];
    }
    d.length = len;
    uint8_t key[4];
    std::memcpy(key, frame + at, 4);
    at += 4;
    for (size_t i = 0; at + i < size && i < len; i++)
        d.payload += char(frame[at + i] ^ key[i & 3]);
    return d;
}

} // namespace

TEST(TunnelFrame, BuildsMaskedBinaryFramesOfEverySizeClass)
{
    const size_t sizes[] = {0, 1, 7, 8, 9, 125, 126, 127, 65535, 65536, 300000};
    const size_t headers[] = {6, 6, 6, 6, 6, 6, 8, 8, 8, 14, 14};
    for (size_t k = 0; k < sizeof sizes / sizeof sizes[0]; k++) {
        std::string data(sizes[k], '\0');
        for (size_t i = 0; i < data.size(); i++)
            data[i] = char(i * 31 + 7);
        std::vector<uint8_t> buf(TUNNEL_FRAME_MAX_HEADER + data.size() + 1);
        uint8_t *payload = buf.data() + TUNNEL_FRAME_MAX_HEADER;
        std::memcpy(payload, data.data(), data.size());
        uint8_t *frame = tunnel_frame_binary(payload, data.size(), 0xA1B2C3D4u);
        ASSERT_EQ(size_t(payload - frame), headers[k]) << sizes[k];
        Decoded d = decode(frame, headers[k] + data.size());
        EXPECT_TRUE(d.fin);
        EXPECT_TRUE(d.masked);
        EXPECT_EQ(d.opcode, 2);
        EXPECT_EQ(d.length, data.size());
        EXPECT_TRUE(d.payload == data) << sizes[k];
        if (data.size() >= 8) {
            EXPECT_NE(std::memcmp(payload, data.data(), 8), 0) << "the payload must go masked";
        }
    }
}

TEST(TunnelFrame, MaskIsItsOwnInverseAtAnyAlignment)
{
    const uint8_t key[4] = {0x12, 0x34, 0x56, 0x78};
    std::string original(1000, 'x');
    for (size_t i = 0; i < original.size(); i++)
        original[i] = char(i);
    for (size_t offset = 0; offset < 8; offset++) {
        std::string s = original;
        auto *p = reinterpret_cast<uint8_t *>(&s[0]) + offset;
        tunnel_frame_mask(p, s.size() - offset, key);
        for (size_t i = 0; i < s.size() - offset; i++)
            ASSERT_EQ(uint8_t(s[offset + i]), uint8_t(original[offset + i]) ^ key[i & 3]) << offset << " " << i;
        tunnel_frame_mask(p, s.size() - offset, key);
        EXPECT_EQ(s, original);
    }
}
