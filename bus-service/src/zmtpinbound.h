// What one peer sends to the bus service, checked before the service's own
// ZeroMQ socket sees it. ZeroMQ hands a multi-frame message to the program
// only once all of it has arrived and keeps every frame until then, whatever
// the number of frames, so a bound on a message cannot be kept behind a
// ZeroMQ socket that reads from the peers. This reader sits on the byte
// stream between the peer and that socket: it passes the greeting and the
// commands on as they come and holds each message until its last frame, so
// that a message within the bound goes on whole and one past it is dropped
// whole, its frames past the bound skipped without being kept. No I/O: it is
// fed bytes and appends what may go on to a string.
#ifndef KSTV_BUS_ZMTPINBOUND_H
#define KSTV_BUS_ZMTPINBOUND_H

#include <cstddef>
#include <cstdint>
#include <string>

struct ZmtpBound {
    uint64_t maxFrameBytes = 0;    // a larger frame ends the connection
    uint64_t maxFrames = 0;        // a message of more frames is dropped
    uint64_t maxMessageBytes = 0;  // a message of more bytes (frame bodies) is dropped
};

class ZmtpInbound {
public:
    explicit ZmtpInbound(const ZmtpBound &bound);

    // Takes the next bytes from the peer and appends to *out what may go on
    // to the service's socket. False once the stream is refused (see
    // error()): the connection is to be ended; later calls do nothing.
    bool feed(const char *data, size_t size, std::string *out);

    bool failed() const { return !m_error.empty(); }
    // Why the stream was refused, in plain words; empty while it was not.
    const std::string &error() const { return m_error; }
    // Messages dropped whole so far.
    uint64_t dropped() const { return m_dropped; }

private:
    enum class Stage { Greeting, Header, Size, Body };
    bool fail(std::string why);
    bool headerDone(std::string *out);
    void frameDone(std::string *out);

    ZmtpBound m_bound;
    Stage m_stage = Stage::Greeting;
    size_t m_greetingSeen = 0;
    unsigned char m_flags = 0;
    unsigned char m_sizeBytes[8] = {};
    size_t m_sizeSeen = 0;
    size_t m_sizeWanted = 0;
    uint64_t m_bodyLeft = 0;
    std::string m_frame;    // the command frame being read, header included
    std::string m_message;  // the frames of the message being read, headers included
    uint64_t m_frames = 0;
    uint64_t m_bytes = 0;
    bool m_dropping = false;  // the message passed the bound: skip up to its last frame
    uint64_t m_dropped = 0;
    std::string m_error;
};

#endif
