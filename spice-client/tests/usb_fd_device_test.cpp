// Devices over an open file descriptor: what the USB device manager and its
// back end do with descriptors that are not usbfs devices, and without a back
// end. (A usbfs descriptor needs a physical device, which the test machines
// do not have.)
#include <gtest/gtest.h>

#include "session_support.h"

extern "C" {
#include "spice-session.h"
#include "usb-device-manager.h"
#include "usb-backend.h"
}

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

using namespace session_test;

namespace {

TEST(UsbFileDescriptorDevice, NonDeviceDescriptorIsRefusedAndClosed)
{
    SpiceSession *session = newCapturedSession();
    GError *err = nullptr;
    SpiceUsbDeviceManager *m = spice_usb_device_manager_get(session, &err);
    ASSERT_NE(m, nullptr) << (err ? err->message : "");

    for (const char *path : {"/dev/null", "/proc/self/stat"}) {
        const int fd = open(path, O_RDONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0) << path;
        SpiceUsbDevice *dev = spice_usb_device_manager_allocate_device_for_file_descriptor(m, fd, &err);
        EXPECT_EQ(dev, nullptr) << path;
        ASSERT_NE(err, nullptr) << path;
        EXPECT_STREQ(err->message, "libusb failed to create handle for specified file descriptor");
        g_clear_error(&err);
        // the descriptor was handed over: it is closed, not leaked
        errno = 0;
        EXPECT_EQ(fcntl(fd, F_GETFD), -1) << path;
        EXPECT_EQ(errno, EBADF) << path;
    }
    g_object_unref(session);
}

TEST(UsbFileDescriptorDevice, WithoutBackEndTheErrorSaysSo)
{
    LogCapture::install();
    GError *err = nullptr;
    EXPECT_EQ(spice_usb_backend_allocate_device_for_file_descriptor(nullptr, -1, &err), nullptr);
    ASSERT_NE(err, nullptr);
    EXPECT_STREQ(err->message, "libusb backend is null");
    g_clear_error(&err);
}

} // namespace
