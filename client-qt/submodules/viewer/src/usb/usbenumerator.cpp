#include "usbenumerator.h"

#include <libusb.h>

#include <liblog/log.h>

namespace {

class LibusbEnumerator : public UsbEnumerator
{
public:
    LibusbEnumerator()
    {
        // The UsbDk back end of the Windows build has no Linux counterpart:
        // libusb's default back end (usbfs) is the one used.
        const int rc = libusb_init(&m_context);
        if (rc < 0) {
            KSTV_LOG(LOG_ERROR, "[RDPUsbDeviceManager] libusb error while initializing libusb - %d\n", rc);
            m_context = nullptr;
        }
    }
    ~LibusbEnumerator() override
    {
        if (m_context != nullptr)
            libusb_exit(m_context);
    }
    bool isValid() const override { return m_context != nullptr; }
    long list(QVector<UsbEnumeratedDevice> &out) override
    {
        out.clear();
        if (m_context == nullptr)
            return LIBUSB_ERROR_NO_DEVICE;
        libusb_device **devices = nullptr;
        const ssize_t count = libusb_get_device_list(m_context, &devices);
        if (count < 0)
            return long(count);
        for (ssize_t i = 0; i < count; ++i) {
            libusb_device *device = devices[i];
            UsbEnumeratedDevice d;
            libusb_device_descriptor descriptor{};
            if (libusb_get_device_descriptor(device, &descriptor) != 0) {
                d.descriptorRead = false;
                out.append(d);
                continue;
            }
            d.deviceClass = descriptor.bDeviceClass;
            d.vendorId = descriptor.idVendor;
            d.productId = descriptor.idProduct;
            d.bcdDevice = descriptor.bcdDevice;
            d.bus = libusb_get_bus_number(device);
            d.address = libusb_get_device_address(device);
            uint8_t ports[7];
            const int depth = libusb_get_port_numbers(device, ports, sizeof ports);
            for (int p = 0; p < depth; ++p)
                d.ports.append(ports[p]);
            libusb_config_descriptor *config = nullptr;
            const int rc = libusb_get_active_config_descriptor(device, &config);
            if (rc != 0 || config == nullptr) {
                d.configError = rc != 0 ? rc : LIBUSB_ERROR_OTHER;
            } else {
                for (int n = 0; n < config->bNumInterfaces; ++n)
                    for (int a = 0; a < config->interface[n].num_altsetting; ++a)
                        d.interfaceClasses.insert(config->interface[n].altsetting[a].bInterfaceClass);
                libusb_free_config_descriptor(config);
            }
            out.append(d);
        }
        libusb_free_device_list(devices, 1);
        return long(count);
    }

private:
    libusb_context *m_context = nullptr;
};

} // namespace

std::unique_ptr<UsbEnumerator> makeLibusbEnumerator()
{
    return std::make_unique<LibusbEnumerator>();
}
