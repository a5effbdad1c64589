#pragma once

// FreeRDP 3 decodes H.264 through libavcodec and asks for the decoded frame
// in a loop for as long as libavcodec answers "send more input first". That
// answer never changes while nothing is sent, so a stream that leaves the
// decoder wanting more (a picture out of order is enough) keeps FreeRDP's
// graphics thread spinning for ever: the picture freezes, and the
// session's end or a reconnection waits on that thread with no end.
//
// The viewer stands between FreeRDP and libavcodec for the two calls of that
// exchange: after a hundred such answers in a row on one decoder, with no
// input sent between, the frame is reported undecodable, FreeRDP drops that
// update, and the session goes on.

namespace H264Guard {
/** How many of FreeRDP's endless waits for a frame were ended in this process. */
unsigned long stallsEnded();
} // namespace H264Guard
