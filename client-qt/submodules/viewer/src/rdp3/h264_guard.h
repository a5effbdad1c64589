#pragma once

// FreeRDP 3 decodes H.264 through libavcodec and asks for the decoded frame
// in a loop for as long as libavcodec answers "send more input first". That
// answer never changes while nothing is sent, so a stream that leaves the
// decoder wanting more (a picture out of order is enough) keeps FreeRDP's
// graphics thread spinning for ever: the picture freezes, and the
// session's end or a reconnection waits on that thread with no end.
//
// The viewer stands between FreeRDP and libavcodec for the two calls of that
// exchange (the program exports them, so that FreeRDP's library reaches them
// first): after a hundred such answers in a row on one decoder, with no input
// sent to it between, the frame is reported undecodable, FreeRDP drops that
// update, and the session goes on. Only calls made by FreeRDP's library are
// looked at; every other user of libavcodec in the process gets libavcodec's
// own answers. The pictures that follow a dropped update are built on a
// picture the decoder never had, so the session then asks the server to paint
// the desktop again.

#include <freerdp/freerdp.h>

namespace H264Guard {
/** How many of FreeRDP's endless waits for a frame were ended in this process. */
unsigned long stallsEnded();
/**
 * Asks the server of @p context to paint its whole desktop again when updates
 * were dropped since @p seen (a value of stallsEnded()), and sets @p seen to the
 * current count. Runs on the thread that runs FreeRDP for @p context. True
 * when the request was sent.
 */
bool refreshAfterDrops(rdpContext *context, unsigned long &seen);
} // namespace H264Guard
