// Hot-plug reports of the USB back end: libusb's event thread queues them
// for the thread that registered. A report still queued when the session
// closes must never run against the freed back end or its device manager.
#include <gtest/gtest.h>

#include "session_support.h"

extern "C" {
#include "usb-backend.h"
}

#include <thread>

using namespace session_test;

namespace {

// An emulated device that only has its device descriptor, and says when it
// is released.
struct FakeDevice {
    SpiceUsbEmulatedDevice base;
    bool *released;
};

gboolean fakeDescriptor(SpiceUsbEmulatedDevice *, guint8 type, guint8, void **buffer, guint16 *size)
{
    static guint8 desc[18] = {18, 1, 0x00, 0x02, 0, 0, 0, 64, 0x34, 0x12, 0x78, 0x56, 0, 1, 0, 0, 0, 1};
    if (type != 1)
        return FALSE;
    *buffer = desc;
    *size = sizeof(desc);
    return TRUE;
}

gchar *fakeDescription(SpiceUsbEmulatedDevice *) { return g_strdup("fake"); }

void fakeUnrealize(SpiceUsbEmulatedDevice *d)
{
    auto *f = reinterpret_cast<FakeDevice *>(d);
    *f->released = true;
    delete f;
}

const UsbDeviceOps kFakeOps = {fakeDescriptor, fakeDescription, nullptr, nullptr, nullptr,
                               nullptr,        nullptr,         nullptr, nullptr, fakeUnrealize,
                               nullptr};

SpiceUsbEmulatedDevice *createFake(SpiceUsbBackend *, SpiceUsbBackendDevice *, void *params, GError **)
{
    auto *f = new FakeDevice{{&kFakeOps}, static_cast<bool *>(params)};
    return &f->base;
}

struct Reports {
    SpiceUsbBackendDevice *dev = nullptr;  // the first device reported (a reference)
    std::vector<bool> added;
};

void onHotplug(void *data, SpiceUsbBackendDevice *dev, gboolean added)
{
    auto *r = static_cast<Reports *>(data);
    if (r->dev == nullptr)
        r->dev = spice_usb_backend_device_ref(dev);
    r->added.push_back(added != FALSE);
}

class UsbHotplug : public ::testing::Test {
protected:
    void SetUp() override
    {
        LogCapture::install();
        be = spice_usb_backend_new(nullptr);
        ASSERT_NE(be, nullptr);
        GError *err = nullptr;
        ASSERT_TRUE(spice_usb_backend_register_hotplug(be, &reports, onHotplug, &err))
            << (err ? err->message : "");
        ASSERT_TRUE(spice_usb_backend_create_emulated_device(be, createFake, &released, &err))
            << (err ? err->message : "");
        ASSERT_NE(reports.dev, nullptr);
        ASSERT_EQ(reports.added, std::vector<bool>{true});
    }
    void TearDown() override
    {
        if (be != nullptr) {
            spice_usb_backend_deregister_hotplug(be);
            spice_usb_backend_delete(be);
        }
        if (reports.dev != nullptr)
            spice_usb_backend_device_unref(reports.dev);
    }
    // Queues a removal as libusb's event thread does.
    void queueRemovalFromAnotherThread()
    {
        std::thread([this] { spice_usb_backend_queue_hotplug(be, reports.dev, FALSE); }).join();
    }
    SpiceUsbBackend *be = nullptr;
    Reports reports;
    bool released = false;
};

TEST_F(UsbHotplug, QueuedReportRunsOnTheRegisteringThread)
{
    queueRemovalFromAnotherThread();
    EXPECT_EQ(reports.added.size(), 1u);  // not before the main loop runs
    ASSERT_TRUE(runLoopUntil([&] { return reports.added.size() == 2; }, std::chrono::seconds(5)));
    EXPECT_FALSE(reports.added[1]);
}

TEST_F(UsbHotplug, ReportQueuedBeforeTheCloseIsDropped)
{
    queueRemovalFromAnotherThread();
    spice_usb_backend_deregister_hotplug(be);
    spice_usb_backend_delete(be);
    be = nullptr;
    // the dropped report released its device: ours is the last reference
    spice_usb_backend_device_unref(reports.dev);
    reports.dev = nullptr;
    EXPECT_TRUE(released);
    // and nothing runs later against the freed back end
    runLoopFor(std::chrono::milliseconds(100));
    EXPECT_EQ(reports.added.size(), 1u);
}

} // namespace
