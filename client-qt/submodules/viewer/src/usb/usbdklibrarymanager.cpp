#include "usbdklibrarymanager.h"

#include <liblog/log.h>
#include <libusb.h>

#include <QCoreApplication>
#include <QDir>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

UsbDkLibraryManager::Report UsbDkLibraryManager::check(const QString &devRoot)
{
    Report report;
    libusb_context *context = nullptr;
    const int rc = libusb_init(&context);
    if (rc != LIBUSB_SUCCESS) {
        report.libusbError = QString::fromUtf8(libusb_strerror(static_cast<libusb_error>(rc)));
        return report;
    }
    libusb_exit(context);

    const QDir busDir(devRoot + QStringLiteral("/bus/usb"));
    const QStringList buses = busDir.entryList(QDir::Dirs | QDir::NoDotAndDotDot, QDir::Name);
    for (const QString &bus : buses) {
        const QDir dir(busDir.filePath(bus));
        const QStringList devices = dir.entryList(QDir::Files | QDir::System, QDir::Name);
        for (const QString &device : devices) {
            const QByteArray path = QFile::encodeName(dir.filePath(device));
            ++report.nodes;
            const int fd = ::open(path.constData(), O_RDWR | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
            if (fd < 0) {
                const int err = errno;
                report.closedNodes.append(
                    QStringLiteral("%1: %2").arg(QFile::decodeName(path), QString::fromLocal8Bit(std::strerror(err))));
                continue;
            }
            ::close(fd);
        }
    }
    // Hubs and other devices stay root-only on most systems; a closed node
    // fails on its own when it is redirected, and the log says why.
    report.usable = true;
    return report;
}

bool UsbDkLibraryManager::checkUsbDkLoading()
{
    const Report report = check();
    if (!report.libusbError.isEmpty()) {
        KSTV_LOG(LOG_ERROR, "USB access: libusb cannot be started - %s\n", report.libusbError.toUtf8().constData());
        return false;
    }
    for (const QString &node : report.closedNodes)
        KSTV_LOG(LOG_WARNING, "USB access: device node cannot be opened - %s\n", node.toUtf8().constData());
    return report.usable;
}

QString UsbDkLibraryManager::userMessage(const Report &report)
{
    if (!report.libusbError.isEmpty()) {
        return QCoreApplication::translate("UsbDkLibraryManager",
                                           "USB access is not available (libusb: %1).\n"
                                           "USB device redirection cannot be used.")
            .arg(report.libusbError);
    }
    if (!report.closedNodes.isEmpty()) {
        return QCoreApplication::translate("UsbDkLibraryManager",
                                           "These USB devices cannot be opened by your user:\n%1\n"
                                           "Ask your administrator for access to the USB device nodes "
                                           "(a udev rule or group membership) to redirect them.")
            .arg(report.closedNodes.join(QLatin1Char('\n')));
    }
    return {};
}
