// What a peer of the bus may make another take in one piece.
#ifndef KSTV_BUS_BUSBOUNDS_H
#define KSTV_BUS_BUSBOUNDS_H

#include <cstdint>

namespace kstv_bus {

// The largest message the suite's programs send is the viewer's answer
// viewer/retFullInfo: two frames, a topic and eight texts (the broker's URL,
// names and ids, the viewer's version) in a JSON envelope with two ids, a few
// KiB at most. The bounds leave more than ten times that.

// The largest frame a socket that reads from others takes (ZMQ_MAXMSGSIZE):
// a peer that sends a larger one is disconnected before the frame is kept,
// and connects again on its own; the bus goes on for the others.
constexpr int64_t kMaxFrameBytes = 64 * 1024;

// The largest message a bus client hands over: at most four frames (twice
// the protocol's two, so that a one-frame welcome or a third frame, which the
// peers ignore, still passes) and two frames at the frame bound in all. A
// larger message is dropped whole by the client, never a part of it handed
// over. The service forwards with ZeroMQ's own proxy and bounds frames, not
// messages: ZeroMQ keeps a message whole, whatever its number of frames,
// before a program sees it, and the bus's peers are the suite's programs on
// this machine. A subscriber that stops reading makes the service keep up to
// ZeroMQ's high-water mark of 1000 messages for it.
constexpr int64_t kMaxMessageFrames = 4;
constexpr int64_t kMaxMessageBytes = 2 * kMaxFrameBytes;

} // namespace kstv_bus

#endif
