// Emulated CD read throughput: 128 KiB READ(10) commands from a guest-side
// usbredir parser through the back end's engine, the bulk-only transport and
// the SCSI target, against pread() of the same image in 128 KiB pieces.
#include "../bench_ratio.h"

#include <testkit/testkit.h>

#include "usb_guest.h"

#include <fcntl.h>
#include <malloc.h>
#include <unistd.h>

#include <memory>
#include <string>

namespace {

constexpr uint32_t kImageBytes = 32u * 1024 * 1024;
constexpr uint32_t kChunk = 128u * 1024;

struct Fixture {
    testkit::TempDir dir{"orva-usb-bench"};
    std::string path = dir.file("medium.iso");
    SpiceUsbBackend *be = nullptr;
    SpiceUsbBackendDevice *dev = nullptr;
    std::unique_ptr<usb_test::UsbGuest> guest;

    static void onHotplug(void *user, SpiceUsbBackendDevice *d, gboolean added)
    {
        auto *f = static_cast<Fixture *>(user);
        if (added && spice_usb_backend_device_get_libdev(d) == nullptr && !f->dev)
            f->dev = spice_usb_backend_device_ref(d);
    }

    Fixture()
    {
        std::string image(kImageBytes, '\0');
        for (size_t i = 0; i < image.size(); i += 4096)
            image[i] = static_cast<char>(i >> 12);
        testkit::writeFile(path, image);
        be = spice_usb_backend_new(nullptr);
        spice_usb_backend_register_hotplug(be, this, &Fixture::onHotplug, nullptr);
        CdImageParams params = {path.c_str(), 1};
        create_emulated_cd(be, &params, nullptr);
        guest = std::make_unique<usb_test::UsbGuest>(be);
        spice_usb_backend_channel_attach_opened(guest->channel(), dev, nullptr, nullptr);
        guest->pumpUntil([&] { return guest->connected; });
        usb_test::msdCommand(*guest, {0, 0, 0, 0, 0, 0}, 0, false);
        usb_test::msdCommand(*guest, {3, 0, 0, 0, 18, 0}, 18, true);
    }
    ~Fixture()
    {
        guest.reset();
        if (dev)
            spice_usb_backend_device_unref(dev);
        spice_usb_backend_deregister_hotplug(be);
        spice_usb_backend_delete(be);
    }
};

Fixture &fixture()
{
    static Fixture f;
    return f;
}

void BM_EmulatedCdRead(benchmark::State &state)
{
    Fixture &f = fixture();
    const uint16_t blocks = kChunk / 2048;
    uint32_t lba = 0;
    for (auto _ : state) {
        usb_test::Bytes cdb = {0x28, 0, uint8_t(lba >> 24), uint8_t(lba >> 16), uint8_t(lba >> 8),
                               uint8_t(lba), 0, uint8_t(blocks >> 8), uint8_t(blocks), 0};
        usb_test::MsdResult r = usb_test::msdCommand(*f.guest, cdb, kChunk, true);
        if (r.data.size() != kChunk) {
            state.SkipWithError("short read");
            break;
        }
        f.guest->bulks.clear();
        lba = (lba + blocks) % (kImageBytes / 2048);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * kChunk);
}
BENCHMARK(BM_EmulatedCdRead);

void BM_ImageFileRead(benchmark::State &state)
{
    Fixture &f = fixture();
    int fd = open(f.path.c_str(), O_RDONLY | O_CLOEXEC);
    std::vector<uint8_t> buf(kChunk);
    off_t off = 0;
    for (auto _ : state) {
        ssize_t n = pread(fd, buf.data(), kChunk, off);
        benchmark::DoNotOptimize(n);
        off = (off + kChunk) % kImageBytes;
    }
    close(fd);
    state.SetBytesProcessed(int64_t(state.iterations()) * kChunk);
}
BENCHMARK(BM_ImageFileRead);

}  // namespace

int main(int argc, char **argv)
{
    // Every 128 KiB packet is allocated and freed (by the parsers on both
    // sides and by the guest's reply buffers). With glibc's defaults each
    // free at the top of the heap gives the pages back and shoots down the
    // TLBs of every core, which costs more than the whole read; a client
    // with a busy heap does not see that, so keep the pages.
    mallopt(M_TRIM_THRESHOLD, 64 * 1024 * 1024);
    mallopt(M_MMAP_THRESHOLD, 64 * 1024 * 1024);
    return kstv_bench::runWithRatios(argc, argv, {{"BM_EmulatedCdRead", "BM_ImageFileRead"}});
}
