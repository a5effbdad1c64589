// The calls of the SPICE library's USB device manager that the viewer's USB
// redirection manager makes, behind a small interface: the real one over the
// library's exported functions, and fakes in tests.
#ifndef VIEWER_SPICE_SPICEUSBLIBRARY_H
#define VIEWER_SPICE_SPICEUSBLIBRARY_H

#include <QByteArray>
#include <QString>
#include <QVector>

#include <functional>

/**
 * Every call runs on the thread that drives the library (the GLib main-loop
 * thread); completions and device events arrive there too. A device is an
 * opaque handle valid until the next devices()/devicesWithFilter() call; the
 * asynchronous calls keep their device alive themselves.
 */
class SpiceUsbLibrary
{
public:
    using Device = void *;
    struct Error
    {
        bool set = false;
        int code = 0;
        QString message;
    };
    using Completion = std::function<void(bool ok, const Error &error)>;
    using DeviceEvent = std::function<void(Device device)>;
    using DeviceErrorEvent = std::function<void(Device device, const Error &error)>;

    virtual ~SpiceUsbLibrary() = default;

    /** The library's devices in its order; false when it gives no list. */
    virtual bool devices(QVector<Device> &out) = 0;
    /** The devices that pass @p filter (usbredir rules, UTF-8). */
    virtual QVector<Device> devicesWithFilter(const QByteArray &filter) = 0;
    virtual bool isConnected(Device device) = 0;
    virtual bool canRedirect(Device device, Error *error) = 0;
    virtual void connectAsync(Device device, Completion done) = 0;
    virtual void disconnectAsync(Device device, Completion done) = 0;
    /** The library's description in @p format; a null string when it has none. */
    virtual QString description(Device device, const char *format) = 0;
    /** Whether the library's class rule lets the device be redirected. */
    virtual bool isAllowed(Device device) = 0;
    /** Runs the library's pending work once without blocking (used while waiting). */
    virtual void iterate() {}

    /** Set by the manager before events can arrive. */
    DeviceEvent onDeviceAdded;
    DeviceEvent onDeviceRemoved;
    DeviceErrorEvent onAutoConnectFailed;
    DeviceErrorEvent onDeviceError;
};

/** The library's USB device manager of a session (a SpiceUsbDeviceManager*). */
SpiceUsbLibrary *newSpiceUsbLibrary(void *usbDeviceManager);

#endif
