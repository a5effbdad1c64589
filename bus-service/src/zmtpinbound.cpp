#include "zmtpinbound.h"

#include <algorithm>
#include <cstring>

namespace {
// The greeting of ZeroMQ's protocol from version 3 on: a signature of ten
// bytes, the version's two, the mechanism's name in twenty, then 32 more.
constexpr size_t kGreetingBytes = 64;
constexpr size_t kMajorAt = 10;
constexpr size_t kMechanismAt = 12;
constexpr size_t kMechanismBytes = 20;
const char kNullMechanism[kMechanismBytes] = "NULL";

constexpr unsigned char kMore = 0x01;
constexpr unsigned char kLong = 0x02;
constexpr unsigned char kCommand = 0x04;

// A message held back keeps its buffer up to this size for the next one; a
// larger buffer goes, so that an idle connection costs little.
constexpr size_t kKeptCapacity = 16 * 1024;
} // namespace

ZmtpInbound::ZmtpInbound(const ZmtpBound &bound) : m_bound(bound)
{
}

bool ZmtpInbound::fail(std::string why)
{
    m_error = std::move(why);
    std::string().swap(m_message);
    std::string().swap(m_frame);
    return false;
}

bool ZmtpInbound::feed(const char *data, size_t size, std::string *out)
{
    const auto *p = reinterpret_cast<const unsigned char *>(data);
    const auto *end = p + size;
    while (p < end && !failed()) {
        switch (m_stage) {
        case Stage::Greeting: {
            // Passed on byte by byte as it comes: each side sends its
            // signature before it waits for the other's.
            const size_t i = m_greetingSeen;
            const unsigned char c = *p;
            if (i == 0 && c != 0xff)
                return fail("not a ZeroMQ peer (its greeting does not start with 0xff)");
            if (i == 9 && !(c & 0x01))
                return fail("a ZeroMQ peer older than protocol version 3");
            if (i == kMajorAt && c < 3)
                return fail("a ZeroMQ peer older than protocol version 3");
            if (i >= kMechanismAt && i < kMechanismAt + kMechanismBytes &&
                char(c) != kNullMechanism[i - kMechanismAt])
                return fail("a ZeroMQ peer with a security mechanism other than NULL");
            out->push_back(char(c));
            ++p;
            if (++m_greetingSeen == kGreetingBytes)
                m_stage = Stage::Header;
            break;
        }
        case Stage::Header:
            m_flags = *p++;
            if (m_flags & ~(kMore | kLong | kCommand))
                return fail("a frame with reserved flags set");
            if ((m_flags & kCommand) && (m_flags & kMore))
                return fail("a command frame marked as continued");
            m_sizeWanted = (m_flags & kLong) ? 8 : 1;
            m_sizeSeen = 0;
            m_stage = Stage::Size;
            break;
        case Stage::Size:
            m_sizeBytes[m_sizeSeen++] = *p++;
            if (m_sizeSeen == m_sizeWanted && !headerDone(out))
                return false;
            break;
        case Stage::Body: {
            const size_t n = size_t(std::min<uint64_t>(m_bodyLeft, uint64_t(end - p)));
            if (m_flags & kCommand)
                m_frame.append(reinterpret_cast<const char *>(p), n);
            else if (!m_dropping)
                m_message.append(reinterpret_cast<const char *>(p), n);
            p += n;
            m_bodyLeft -= n;
            if (m_bodyLeft == 0)
                frameDone(out);
            break;
        }
        }
    }
    return !failed();
}

bool ZmtpInbound::headerDone(std::string *out)
{
    uint64_t size = 0;
    for (size_t i = 0; i < m_sizeWanted; ++i)
        size = (size << 8) | m_sizeBytes[i];
    if (size > m_bound.maxFrameBytes)
        return fail("a frame of " + std::to_string(size) + " bytes, past the bound of " +
                    std::to_string(m_bound.maxFrameBytes));
    std::string header(1, char(m_flags));
    header.append(reinterpret_cast<const char *>(m_sizeBytes), m_sizeWanted);
    if (m_flags & kCommand) {
        m_frame = header;
    } else if (!m_dropping) {
        ++m_frames;
        m_bytes += size;
        if (m_frames > m_bound.maxFrames || m_bytes > m_bound.maxMessageBytes) {
            // The rest is skipped as it comes: nothing of it is kept.
            m_dropping = true;
            std::string().swap(m_message);
        } else {
            m_message += header;
        }
    }
    m_bodyLeft = size;
    m_stage = Stage::Body;
    if (size == 0)
        frameDone(out);
    return true;
}

void ZmtpInbound::frameDone(std::string *out)
{
    m_stage = Stage::Header;
    if (m_flags & kCommand) {
        out->append(m_frame);
        m_frame.clear();
        if (m_frame.capacity() > kKeptCapacity)
            std::string().swap(m_frame);
        return;
    }
    if (m_flags & kMore)
        return;
    if (m_dropping)
        ++m_dropped;
    else
        out->append(m_message);
    m_message.clear();
    if (m_message.capacity() > kKeptCapacity)
        std::string().swap(m_message);
    m_frames = 0;
    m_bytes = 0;
    m_dropping = false;
}
