// The webcam service frame against its golden files and malformed input.
#include "vdi_video.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

namespace {

std::vector<uint8_t> golden(const std::string &name)
{
    std::string path = std::string(std::getenv("KSTV_SOURCE_DIR")) +
                       "/client-qt/submodules/viewer/src/vdi_video/tests/golden/" + name;
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

struct Freer {
    void operator()(uint8_t *p) const { std::free(p); }
};

TEST(ServiceFrame, FormMatchesGoldenFilesAndParsesBack)
{
    struct Case {
        uint8_t encoder;
        const char *file;
        uint8_t checksum;
    } cases[] = {{1, "service_frame_theora.bin", 0x53}, {2, "service_frame_gstreamer.bin", 0x54}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.file);
        service_frame_info info{c.encoder, 1, 7, 0, 2};
        std::unique_ptr<uint8_t, Freer> frame(sf_form(&info));
        ASSERT_TRUE(frame);
        ASSERT_EQ(sf_get_length(), 40);
        std::vector<uint8_t> formed(frame.get(), frame.get() + 40);
        EXPECT_EQ(formed, golden(c.file));
        EXPECT_EQ(formed[39], c.checksum);

        std::vector<uint8_t> file = golden(c.file);
        service_frame_info parsed{};
        EXPECT_EQ(sf_parse(file.data(), (int32_t)file.size(), &parsed), 0);
        EXPECT_EQ(parsed.encoder, c.encoder);
        EXPECT_EQ(parsed.marker, 1);
        EXPECT_EQ(parsed.version_major, 7);
        EXPECT_EQ(parsed.version_minor, 0);
        EXPECT_EQ(parsed.version_patch, 2);
    }
}

TEST(ServiceFrame, ParseResults)
{
    std::vector<uint8_t> frame = golden("service_frame_theora.bin");
    ASSERT_EQ(frame.size(), 40u);
    auto with = [&](std::vector<uint8_t> prefix, std::vector<uint8_t> suffix = {}) {
        prefix.insert(prefix.end(), frame.begin(), frame.end());
        prefix.insert(prefix.end(), suffix.begin(), suffix.end());
        return prefix;
    };
    std::vector<uint8_t> noMagic(40, 0);
    std::vector<uint8_t> byte38Zero = frame;
    byte38Zero[39] = 0x99; // not checked while byte 38 is zero
    std::vector<uint8_t> badChecksum = frame;
    badChecksum[38] = 0x01;
    badChecksum[39] = 0x01;
    // A frame that carries the signed 12-bit sum in bytes 38 and 39.
    std::vector<uint8_t> signedSum = frame;
    {
        int16_t sum = 0;
        for (int i = 0; i < 37; i++)
            sum = int16_t(sum + int8_t(signedSum[i]));
        // 0x1B5 = 0x1B << 4 | 0x05: both bytes non-zero.
        signedSum[38] = uint8_t(sum >> 4);
        signedSum[39] = uint8_t(sum & 0x0f);
    }
    std::vector<uint8_t> lateMagic(50, 0);
    lateMagic[20] = 'K', lateMagic[21] = 'S', lateMagic[22] = 'T', lateMagic[23] = 'V';

    struct Case {
        const char *what;
        std::vector<uint8_t> data;
        int expected;
    } cases[] = {
        {"at offset 0", frame, 0},
        {"after 3 other bytes", with({0x01, 0x02, 0x03}), 3},
        {"with trailing bytes", with({}, {0xAA, 0xBB}), 0},
        {"39 bytes", std::vector<uint8_t>(frame.begin(), frame.end() - 1), -3},
        {"no magic", noMagic, -1},
        {"byte 38 zero, any byte 39", byte38Zero, 0},
        {"checksum bytes set and wrong", badChecksum, -2},
        {"checksum bytes set and right", signedSum, 0},
        {"magic too close to the end", lateMagic, -3},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        service_frame_info info{};
        EXPECT_EQ(sf_parse(c.data.data(), (int32_t)c.data.size(), &info), c.expected);
    }
    service_frame_info info{};
    EXPECT_EQ(sf_parse(nullptr, 40, &info), -4);
    EXPECT_EQ(sf_parse(frame.data(), 40, nullptr), -4);
    EXPECT_EQ(sf_parse(frame.data(), -5, &info), -3);
}

TEST(ServiceFrame, ErrorTexts)
{
    EXPECT_STREQ(sf_parse_error_code(0), "success");
    EXPECT_STREQ(sf_parse_error_code(-1), "error in magic sequence");
    EXPECT_STREQ(sf_parse_error_code(-2), "error in checksum");
    EXPECT_STREQ(sf_parse_error_code(-3), "error in frame length");
    EXPECT_STREQ(sf_parse_error_code(-4), "internal error");
    EXPECT_STREQ(sf_parse_error_code(3), "unrecognized error");
    EXPECT_STREQ(sf_parse_error_code(-9), "unrecognized error");
}

} // namespace
