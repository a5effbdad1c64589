// What a peer of the bus may make another take in one piece.
#ifndef KSTV_BUS_BUSBOUNDS_H
#define KSTV_BUS_BUSBOUNDS_H

#include <cstdint>

namespace kstv_bus {

// The largest frame a socket that reads from others takes (ZMQ_MAXMSGSIZE):
// a peer that sends a larger one is disconnected by ZeroMQ before the frame
// is kept, and connects again on its own; the bus goes on for the others.
// The largest message the suite's programs send is the viewer's answer
// viewer/retFullInfo: eight texts (the broker's URL, names and ids, the
// viewer's version) in a JSON envelope with two ids, a few KiB at most. 64 KiB
// leaves more than ten times that. A subscriber that stops reading makes the
// service keep up to ZeroMQ's high-water mark of 1000 messages for it, each
// frame of them within this bound (128 MiB for messages of two frames).
constexpr int64_t kMaxFrameBytes = 64 * 1024;

} // namespace kstv_bus

#endif
