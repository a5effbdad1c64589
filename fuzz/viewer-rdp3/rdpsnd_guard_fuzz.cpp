// A server's sound PDUs pass the sound guard in the chunks FreeRDP's
// connection thread hands over. Whatever the bytes and the chunking, the
// channel gets well-formed PDUs: each one the server sent arrives whole and
// unchanged, except a wave the guard keeps back (a Wave2, a Wave Info or the
// wave after a Wave Info), which it answers with a Wave Confirm of its own, or
// replaces with silence of the size its Wave Info announced; nothing is read
// past a chunk. The channel answers the guard's markers and confirms the waves
// it gets, as the input says, so the count of waves held goes up and down.
//
// The input is a list of records: a flags byte, a 16-bit length, that many
// bytes. Flags: bits 0-1 the chunk size (1600, 1, 7, 15); bit 2 the channel
// confirms the wave it got; bit 3 the record is the client's formats PDU,
// written by the channel, not a PDU of the server.
#include "channel_layer_standin.h"
#include "rdpsnd_guard.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <vector>

namespace {

using namespace channel_standin;

constexpr uint8_t kWaveInfo = 0x02;
constexpr uint8_t kWaveConfirm = 0x05;
constexpr uint8_t kTraining = 0x06;
constexpr uint8_t kFormats = 0x07;
constexpr uint8_t kWave2 = 0x0d;

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::vector<std::vector<uint8_t>> pdus; // whole PDUs the channel got
    int ownConfirms = 0;                    // Wave Confirms the guard wrote
    Layer layer;
    layer.guardWrote = [&ownConfirms](const uint8_t *bytes, ULONG length) {
        if (length != 8 || bytes[0] != kWaveConfirm)
            abort();
        ++ownConfirms;
    };
    layer.channelGot = [&pdus](const std::vector<uint8_t> &pdu) {
        pdus.push_back(pdu);
        // A Training PDU is answered as the channel's thread answers it: the
        // guard's markers are Training PDUs, and it waits for their answers.
        if (pdu.size() == 8 && pdu[0] == kTraining)
            channelWrite(pdu);
    };
    connect(layer, "rdpsnd", &RdpsndGuard::wrapEntry);

    static const size_t kChunks[] = {1600, 1, 7, 15};
    bool expectingWave = false; // the PDU after a Wave Info is its wave, whatever its bytes
    uint8_t infoBlock = 0;
    size_t infoDeclared = 0;
    size_t at = 0;
    while (size - at >= 3) {
        const uint8_t flags = data[at];
        size_t length = size_t(data[at + 1]) | size_t(data[at + 2]) << 8;
        at += 3;
        length = std::min(length, size - at);
        if (length == 0)
            continue; // the channel layer hands over no empty PDU
        const uint8_t *pdu = data + at;
        at += length;
        if (flags & 8) {
            std::vector<uint8_t> formats(pdu, pdu + length);
            formats[0] = kFormats;
            channelWrite(formats);
            continue;
        }
        const size_t got = pdus.size();
        const int confirms = ownConfirms;
        deliver(pdu, length, kChunks[flags & 3]);
        const bool whole = pdus.size() == got + 1 && pdus.back() == std::vector<uint8_t>(pdu, pdu + length);
        const bool silent = pdus.size() == got + 1 && !whole && expectingWave
                            && pdus.back().size() == std::max<size_t>(infoDeclared, 4)
                            && std::all_of(pdus.back().begin(), pdus.back().end(), [](uint8_t b) { return b == 0; });
        const bool kept = pdus.size() == got;
        const bool wave = expectingWave || (length >= 16 && (pdu[0] == kWaveInfo || pdu[0] == kWave2));
        if (!(whole || (wave && (silent || kept))))
            abort(); // lost, changed or cut where it was no wave
        if (kept && !expectingWave && pdu[0] == kWave2 && ownConfirms != confirms + 1)
            abort(); // a Wave2 kept back and not answered
        uint8_t block = 0;
        bool playable = false;
        if (expectingWave) {
            expectingWave = false;
            block = infoBlock;
            playable = whole || silent;
        } else if (length >= 16 && pdu[0] == kWaveInfo) {
            expectingWave = true;
            infoBlock = pdu[8];
            infoDeclared = std::max<size_t>(size_t(pdu[2] | pdu[3] << 8), 12) - 8;
        } else if (length >= 16 && pdu[0] == kWave2) {
            block = pdu[8];
            playable = whole;
        }
        if ((flags & 4) && playable)
            channelWrite({kWaveConfirm, 0, 4, 0, 0, 0, block, 0});
    }

    disconnect(layer);
    return 0;
}
