// Parser cost per message against a plain copy of the same body, and
// coroutine switches against bare swapcontext.
#include <benchmark/benchmark.h>

#include <cstring>
#include <string>
#include <ucontext.h>
#include <utility>
#include <vector>

#include "../bench_ratio.h"
#include "coroutine.h"
#include "generated_client_demarshallers.h"
#include "wire_builder_support.h"

namespace {

struct Sample {
    std::string name;
    uint32_t channel;
    uint16_t type;
    std::vector<uint8_t> body;
};

Wire base()
{
    return Wire().u16(0).u8(0).u8(0).rect(0, 0, 64, 64).u8(0);
}

std::vector<Sample> samples()
{
    std::vector<Sample> s;
    s.push_back({"main_init", SPICE_CHANNEL_MAIN, SPICE_MSG_MAIN_INIT,
                 Wire().u32(1).u32(1).u32(3).u32(2).u32(1).u32(10).u32(0).u32(0).v});
    Wire list = Wire().u32(10);
    for (int i = 0; i < 10; i++)
        list.u8(2 + i % 8).u8(0);
    s.push_back({"channels_list", SPICE_CHANNEL_MAIN, SPICE_MSG_MAIN_CHANNELS_LIST, list.v});
    // A draw copy of a 64x64 32-bit bitmap, as sent for uncompressed updates.
    Wire copy = base();
    copy.u32(57).rect(0, 0, 64, 64).u16(8).u8(0).u8(0).u32(0).u32(0).u32(0);
    copy.u64(1).u8(SPICE_IMAGE_TYPE_BITMAP).u8(0).u32(64).u32(64);
    copy.u8(SPICE_BITMAP_FMT_32BIT).u8(SPICE_BITMAP_FLAGS_TOP_DOWN).u32(64).u32(64).u32(256).u32(0).zeros(256 * 64);
    s.push_back({"draw_copy_bitmap_16k", SPICE_CHANNEL_DISPLAY, SPICE_MSG_DISPLAY_DRAW_COPY, copy.v});
    // A draw fill clipped by 16 rectangles.
    Wire fill = Wire().u16(0).u8(0).u8(0).rect(0, 0, 64, 64).u8(1).u32(0);
    fill.u8(SPICE_BRUSH_TYPE_SOLID).u32(0xff).u16(8).u8(0).u32(0).u32(0).u32(0);
    fill.patch32(21, (uint32_t)fill.size());
    fill.u32(16);
    for (int i = 0; i < 16; i++)
        fill.rect(i, i, i + 4, i + 4);
    s.push_back({"draw_fill_16_rects", SPICE_CHANNEL_DISPLAY, SPICE_MSG_DISPLAY_DRAW_FILL, fill.v});
    // A 32 KiB video frame (copied into the parsed body).
    s.push_back({"stream_data_32k", SPICE_CHANNEL_DISPLAY, SPICE_MSG_DISPLAY_STREAM_DATA,
                 Wire().u8(1).u16(0).u8(0).u32(1000).u32(32768).zeros(32768).v});
    s.push_back({"playback_data_ex", SPICE_CHANNEL_PLAYBACK, ORVA_MSG_PLAYBACK_DATA_EX,
                 Wire().u8(3).u32(5).u8(1).zeros(960).v});
    return s;
}

void BM_Parse(benchmark::State &state, const Sample *s)
{
    std::vector<uint8_t> body = s->body;
    for (auto _ : state) {
        size_t size;
        message_destructor_t fn;
        uint8_t *p = spice_parse_msg(body.data(), body.data() + body.size(), s->channel, s->type, 2, &size, &fn);
        benchmark::DoNotOptimize(p);
        fn(p);
    }
    state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)body.size());
}

void BM_Memcpy(benchmark::State &state, const Sample *s)
{
    std::vector<uint8_t> body = s->body;
    for (auto _ : state) {
        uint8_t *p = (uint8_t *)malloc(body.size());
        memcpy(p, body.data(), body.size());
        benchmark::DoNotOptimize(p);
        benchmark::ClobberMemory();
        free(p);
    }
    state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)body.size());
}

void *pingPong(void *arg)
{
    for (;;)
        arg = coroutine_yield(arg);
    return nullptr;
}

void BM_CoroutineSwitch(benchmark::State &state)
{
    coroutine co{};
    co.stack_size = 64 * 1024;
    co.entry = pingPong;
    coroutine_init(&co);
    for (auto _ : state)
        benchmark::DoNotOptimize(coroutine_yieldto(&co, nullptr));  // two switches
    coroutine_release(&co);
    state.SetItemsProcessed(state.iterations() * 2);
}

ucontext_t g_main_ctx, g_co_ctx;
void rawPingPong()
{
    for (;;)
        swapcontext(&g_co_ctx, &g_main_ctx);
}

void BM_SwapContext(benchmark::State &state)
{
    static std::vector<char> stack(64 * 1024);
    getcontext(&g_co_ctx);
    g_co_ctx.uc_stack.ss_sp = stack.data();
    g_co_ctx.uc_stack.ss_size = stack.size();
    g_co_ctx.uc_link = nullptr;
    makecontext(&g_co_ctx, rawPingPong, 0);
    for (auto _ : state)
        swapcontext(&g_main_ctx, &g_co_ctx);  // two switches
    state.SetItemsProcessed(state.iterations() * 2);
}

} // namespace

int main(int argc, char **argv)
{
    static std::vector<Sample> all = samples();
    std::vector<std::pair<std::string, std::string>> pairs;
    for (const Sample &s : all) {
        benchmark::RegisterBenchmark(("BM_Parse/" + s.name).c_str(), BM_Parse, &s);
        benchmark::RegisterBenchmark(("BM_Memcpy/" + s.name).c_str(), BM_Memcpy, &s);
        pairs.push_back({"BM_Parse/" + s.name, "BM_Memcpy/" + s.name});
    }
    benchmark::RegisterBenchmark("BM_CoroutineSwitch", BM_CoroutineSwitch);
    benchmark::RegisterBenchmark("BM_SwapContext", BM_SwapContext);
    pairs.push_back({"BM_CoroutineSwitch", "BM_SwapContext"});
    return kstv_bench::runWithRatios(argc, argv, pairs);
}
