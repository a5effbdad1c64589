// An APDU round trip through the smart-card port's packets and a slot thread
// (write_data_to_scard, the slot thread's SCardTransmit, the answer packet)
// against SCardTransmit called directly on the same virtual card.
#include "bench_ratio.h"
#include "pcsc_proto.h"
#include "vdi_pcsc.h"
#include "vpcd_support.h"

#include <winscard.h>


#include <condition_variable>
#include <cstdlib>
#include <memory>
#include <mutex>

namespace {

using namespace vpcdsupport;

const Bytes kSelect{0x00, 0xA4, 0x04, 0x00, 0x02, 0x3F, 0x00};

struct Stack
{
    testkit::TempDir dir{"kstv-pcsc-bench"};
    std::unique_ptr<PcscDaemon> pcscd;
    std::unique_ptr<VirtualCard> card;
    SCARDCONTEXT context = 0;
    std::string reader;
    bool ready = false;

    Stack()
    {
        const int port = freeVpcdPort();
        pcscd = std::make_unique<PcscDaemon>(dir.path(), readerConfig(port));
        if (!pcscd->started())
            return;
        if (!testkit::waitUntil([&] { return SCardEstablishContext(SCARD_SCOPE_SYSTEM, nullptr, nullptr, &context) == SCARD_S_SUCCESS; },
                                std::chrono::seconds(10)))
            return;
        card = std::make_unique<VirtualCard>(port);
        ready = testkit::waitUntil([&] {
            char names[1024];
            DWORD size = sizeof names;
            if (SCardListReaders(context, nullptr, names, &size) != SCARD_S_SUCCESS)
                return false;
            reader = names;
            SCARD_READERSTATE state{};
            state.szReader = reader.c_str();
            return SCardGetStatusChange(context, 0, &state, 1) == SCARD_S_SUCCESS && (state.dwEventState & SCARD_STATE_PRESENT);
        }, std::chrono::seconds(10));
    }
    ~Stack()
    {
        stop_pcsc();
        if (context)
            SCardReleaseContext(context);
        card.reset();
        pcscd.reset();
    }
};

Stack &stack()
{
    static Stack s;
    return s;
}

void BM_DirectTransmit(benchmark::State &state)
{
    Stack &s = stack();
    if (!s.ready) {
        state.SkipWithError("pcscd with vpcd is not available");
        return;
    }
    SCARDHANDLE handle = 0;
    DWORD protocol = 0;
    if (SCardConnect(s.context, s.reader.c_str(), SCARD_SHARE_SHARED, SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1, &handle, &protocol) != SCARD_S_SUCCESS) {
        state.SkipWithError("cannot connect to the card");
        return;
    }
    const SCARD_IO_REQUEST pci{protocol, sizeof(SCARD_IO_REQUEST)};
    uint8_t answer[1024];
    for (auto _ : state) {
        DWORD length = sizeof answer;
        SCardTransmit(handle, &pci, kSelect.data(), DWORD(kSelect.size()), nullptr, answer, &length);
    }
    SCardDisconnect(handle, SCARD_LEAVE_CARD);
}

struct Port
{
    std::mutex mx;
    std::condition_variable cv;
    int answers = 0;
    static void write(pcsc_ext_ctx_s *ctx, void *data, size_t)
    {
        auto *self = static_cast<Port *>(ctx->channel_ctx);
        std::free(data);
        std::lock_guard<std::mutex> lock(self->mx);
        ++self->answers;
        self->cv.notify_one();
    }
};

void BM_PortRoundTrip(benchmark::State &state)
{
    Stack &s = stack();
    if (!s.ready) {
        state.SkipWithError("pcscd with vpcd is not available");
        return;
    }
    static Port port;
    pcsc_ext_ctx_s ext{};
    ext.channel_ctx = &port;
    ext.write = &Port::write;
    pcsc_options options{};
    start_pcsc(&options, &ext);
    testkit::waitUntil([] {
        pcsc_reader_info **list = get_inf_readers();
        const bool seen = list[0] != nullptr && list[0]->atr_length > 0;
        free_info_readers(list);
        return seen;
    }, std::chrono::seconds(10));
    auto_forward_readers_by_filter("name:Kestravon Test Reader*", 0);

    proto_pack pack{};
    pack.size = uint32_t(size_of_proto_pack(&pack, uint16_t(kSelect.size())));
    pack.payload = const_cast<uint8_t *>(kSelect.data());
    uint8_t *request = nullptr;
    wrap_pack(&pack, &request);
    for (auto _ : state) {
        std::unique_lock<std::mutex> lock(port.mx);
        const int before = port.answers;
        lock.unlock();
        write_data_to_scard(request, int(pack.size));
        lock.lock();
        port.cv.wait(lock, [&] { return port.answers > before; });
    }
    std::free(request);
}

BENCHMARK(BM_DirectTransmit)->UseRealTime();
BENCHMARK(BM_PortRoundTrip)->UseRealTime();

} // namespace

int main(int argc, char **argv)
{
    return kstv_bench::runWithRatios(argc, argv, {{"BM_PortRoundTrip/real_time", "BM_DirectTransmit/real_time"}});
}
