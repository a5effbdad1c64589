#include "spiceusblibrary.h"

#include <spice-client.h>

#include <glib.h>

namespace {

SpiceUsbLibrary::Error errorOf(const GError *error)
{
    SpiceUsbLibrary::Error e;
    if (error != nullptr) {
        e.set = true;
        e.code = error->code;
        e.message = QString::fromUtf8(error->message);
    }
    return e;
}

struct Pending
{
    SpiceUsbLibrary::Completion done;
    SpiceUsbDevice *device;
};

class LibraryUsb : public SpiceUsbLibrary
{
public:
    explicit LibraryUsb(SpiceUsbDeviceManager *manager) : m_manager(manager)
    {
        g_object_ref(m_manager);
        g_signal_connect(m_manager, "device-added", G_CALLBACK(added), this);
        g_signal_connect(m_manager, "device-removed", G_CALLBACK(removed), this);
        g_signal_connect(m_manager, "auto-connect-failed", G_CALLBACK(autoConnectFailed), this);
        g_signal_connect(m_manager, "device-error", G_CALLBACK(deviceError), this);
    }
    ~LibraryUsb() override
    {
        g_signal_handlers_disconnect_matched(m_manager, G_SIGNAL_MATCH_DATA, 0, 0, nullptr, nullptr, this);
        release();
        g_object_unref(m_manager);
    }

    bool devices(QVector<Device> &out) override
    {
        release();
        m_list = spice_usb_device_manager_get_devices(m_manager);
        out.clear();
        if (m_list == nullptr)
            return false;
        for (guint i = 0; i < m_list->len; ++i)
            out.append(g_ptr_array_index(m_list, i));
        return true;
    }
    QVector<Device> devicesWithFilter(const QByteArray &filter) override
    {
        release();
        m_list = spice_usb_device_manager_get_devices_with_filter(m_manager,
                                                                  filter.isNull() ? nullptr : filter.constData());
        QVector<Device> out;
        if (m_list != nullptr)
            for (guint i = 0; i < m_list->len; ++i)
                out.append(g_ptr_array_index(m_list, i));
        return out;
    }
    bool isConnected(Device device) override
    {
        return spice_usb_device_manager_is_device_connected(m_manager, static_cast<SpiceUsbDevice *>(device));
    }
    bool canRedirect(Device device, Error *error) override
    {
        GError *e = nullptr;
        const bool ok =
            spice_usb_device_manager_can_redirect_device(m_manager, static_cast<SpiceUsbDevice *>(device), &e);
        if (error != nullptr)
            *error = errorOf(e);
        g_clear_error(&e);
        return ok;
    }
    void connectAsync(Device device, Completion done) override
    {
        auto *pending = new Pending{std::move(done), keep(device)};
        spice_usb_device_manager_connect_device_async(m_manager, pending->device, nullptr, connectFinished, pending);
    }
    void disconnectAsync(Device device, Completion done) override
    {
        auto *pending = new Pending{std::move(done), keep(device)};
        spice_usb_device_manager_disconnect_device_async(m_manager, pending->device, nullptr, disconnectFinished,
                                                         pending);
    }
    QString description(Device device, const char *format) override
    {
        gchar *text = spice_usb_device_get_description(static_cast<SpiceUsbDevice *>(device), format);
        if (text == nullptr)
            return QString();
        QString out = QString::fromUtf8(text);
        g_free(text);
        return out;
    }
    bool isAllowed(Device device) override
    {
        return orva_usb_device_manager_is_device_allowed(static_cast<SpiceUsbDevice *>(device));
    }
    void iterate() override { g_main_context_iteration(nullptr, FALSE); }

private:
    static SpiceUsbDevice *keep(Device device)
    {
        return static_cast<SpiceUsbDevice *>(g_boxed_copy(spice_usb_device_get_type(), device));
    }
    void release()
    {
        if (m_list != nullptr)
            g_ptr_array_free(m_list, TRUE);
        m_list = nullptr;
    }
    static void finish(GObject *source, GAsyncResult *result, gpointer user, bool connect)
    {
        auto *pending = static_cast<Pending *>(user);
        GError *error = nullptr;
        auto *manager = SPICE_USB_DEVICE_MANAGER(source);
        const bool ok = connect ? spice_usb_device_manager_connect_device_finish(manager, result, &error)
                                : spice_usb_device_manager_disconnect_device_finish(manager, result, &error);
        const Error e = errorOf(error);
        g_clear_error(&error);
        g_boxed_free(spice_usb_device_get_type(), pending->device);
        if (pending->done)
            pending->done(ok, e);
        delete pending;
    }
    static void connectFinished(GObject *source, GAsyncResult *result, gpointer user)
    {
        finish(source, result, user, true);
    }
    static void disconnectFinished(GObject *source, GAsyncResult *result, gpointer user)
    {
        finish(source, result, user, false);
    }
    static void added(SpiceUsbDeviceManager *, SpiceUsbDevice *device, gpointer user)
    {
        auto *self = static_cast<LibraryUsb *>(user);
        if (self->onDeviceAdded)
            self->onDeviceAdded(device);
    }
    static void removed(SpiceUsbDeviceManager *, SpiceUsbDevice *device, gpointer user)
    {
        auto *self = static_cast<LibraryUsb *>(user);
        if (self->onDeviceRemoved)
            self->onDeviceRemoved(device);
    }
    static void autoConnectFailed(SpiceUsbDeviceManager *, SpiceUsbDevice *device, GError *error, gpointer user)
    {
        auto *self = static_cast<LibraryUsb *>(user);
        if (self->onAutoConnectFailed)
            self->onAutoConnectFailed(device, errorOf(error));
    }
    static void deviceError(SpiceUsbDeviceManager *, SpiceUsbDevice *device, GError *error, gpointer user)
    {
        auto *self = static_cast<LibraryUsb *>(user);
        if (self->onDeviceError)
            self->onDeviceError(device, errorOf(error));
    }

    SpiceUsbDeviceManager *m_manager;
    GPtrArray *m_list = nullptr;
};

} // namespace

SpiceUsbLibrary *newSpiceUsbLibrary(void *usbDeviceManager)
{
    if (usbDeviceManager == nullptr || !SPICE_IS_USB_DEVICE_MANAGER(usbDeviceManager))
        return nullptr;
    return new LibraryUsb(SPICE_USB_DEVICE_MANAGER(usbDeviceManager));
}
