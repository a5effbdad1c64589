#include "rdpusbdevice.h"

#include "winusbdevicenameshelper.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>

#include <liblog/log.h>

namespace {

struct Match
{
    unsigned short vendorId;
    unsigned short productId;
    bool *driverKeyEnabled;
};

QString attribute(const QString &dir, const char *name)
{
    QFile file(dir + QLatin1Char('/') + QLatin1String(name));
    if (!file.open(QIODevice::ReadOnly))
        return QString();
    return QString::fromLatin1(file.read(64)).trimmed();
}

bool hexAttribute(const QString &dir, const char *name, unsigned *value)
{
    bool ok = false;
    *value = attribute(dir, name).toUInt(&ok, 16);
    return ok;
}

/** The drivers bound to the device's interfaces ("<dev>:<config>.<interface>/driver"). */
QStringList boundDrivers(const QString &deviceDir)
{
    QStringList drivers;
    const QString name = QFileInfo(deviceDir).fileName();
    const QDir dir(deviceDir);
    const QStringList interfaces =
        dir.entryList({name + QStringLiteral(":*")}, QDir::Dirs | QDir::NoDotAndDotDot, QDir::Name);
    for (const QString &entry : interfaces) {
        const QFileInfo driver(dir.filePath(entry) + QStringLiteral("/driver"));
        if (driver.isSymLink() || driver.exists())
            drivers.append(QFileInfo(driver.symLinkTarget()).fileName().isEmpty()
                               ? entry
                               : QFileInfo(driver.symLinkTarget()).fileName());
    }
    return drivers;
}

QString pathText(const unsigned char *portPath)
{
    QString text;
    for (unsigned i = 0; i < RdpUsbDevice::kMaxHubTiers && portPath[i] != 0; ++i)
        text += i == 0 ? QString::number(portPath[i]) : QLatin1Char('.') + QString::number(portPath[i]);
    return text;
}

// Follows the first port of the path on the hub at @p hubDir (whose children
// are named @p childPrefix + port), into external hubs with the rest.
int enumerateHub(const QString &hubDir, const QString &childPrefix, const unsigned char *portPath, unsigned depth,
                 const Match &match)
{
    if (portPath == nullptr || portPath[0] == 0)
        return 0;
    if (depth > RdpUsbDevice::kMaxHubTiers - 1) {
        KSTV_LOG(LOG_INFO, "[rdp-usbdevice-prop] hub tier depth limit %d reached, path rejected\n",
                 int(RdpUsbDevice::kMaxHubTiers));
        return 0;
    }
    const QByteArray hubName = QFileInfo(hubDir).fileName().toLocal8Bit();
    unsigned nodeClass = 0;
    if (!hexAttribute(hubDir, "bDeviceClass", &nodeClass)) {
        KSTV_LOG(LOG_INFO, "[rdp-usbdevice-prop] cannot read node %s\n", hubName.constData());
        return 0;
    }
    if (nodeClass != 9) {
        KSTV_LOG(LOG_INFO, "[rdp-usbdevice-prop] node %s is not a hub, node type %u\n", hubName.constData(),
                 nodeClass);
        return 0;
    }
    const unsigned port = portPath[0];
    bool ok = false;
    const unsigned ports = attribute(hubDir, "maxchild").toUInt(&ok, 10);
    if (!ok || ports < port) {
        KSTV_LOG(LOG_DEBUG, "[rdp-usbdevice-prop] port %u out of range, hub %s has %u ports\n", port,
                 hubName.constData(), ok ? ports : 0u);
        return 0;
    }
    const QString childName = childPrefix + QString::number(port);
    const QString childDir = QFileInfo(hubDir).absolutePath() + QLatin1Char('/') + childName;
    if (!QFileInfo(childDir).isDir())
        return 0; // nothing connected
    unsigned childClass = 0, vendor = 0, product = 0;
    if (!hexAttribute(childDir, "idVendor", &vendor) || !hexAttribute(childDir, "idProduct", &product)) {
        KSTV_LOG(LOG_INFO, "[rdp-usbdevice-prop] connection info unavailable for port %u\n", port);
        return 0;
    }
    hexAttribute(childDir, "bDeviceClass", &childClass);
    if (childClass == 9)
        return enumerateHub(childDir, childName + QLatin1Char('.'), portPath + 1, depth + 1, match);
    if (portPath[1] != 0)
        return 0; // the path goes on below a device that is not a hub
    const QStringList drivers = boundDrivers(childDir);
    const QByteArray key = drivers.isEmpty() ? QByteArray("(none)") : drivers.join(QLatin1Char(',')).toLocal8Bit();
    KSTV_LOG(LOG_DEBUG, "[rdp-usbdevice-prop] port %u holds %04x:%04x, status %u, driver key %s\n", port, vendor,
             product, 1u, key.constData());
    if (vendor != match.vendorId || product != match.productId)
        return 0;
    *match.driverKeyEnabled = !drivers.isEmpty();
    return 1;
}

} // namespace

bool RdpUsbDevice::GetDeviceDriverKeyEnabled(unsigned short vendorId, unsigned short productId,
                                             const unsigned char *portPath, bool *driverKeyEnabled)
{
    if (portPath == nullptr || driverKeyEnabled == nullptr) {
        KSTV_LOG(LOG_INFO, "[rdp-usbdevice-prop] called with a null argument\n");
        return false;
    }
    *driverKeyEnabled = false;
    // At most kMaxHubTiers numbers are read; a longer path is cut there and
    // ends below the deepest hub allowed, which rejects it.
    unsigned char path[RdpUsbDevice::kMaxHubTiers + 2] = {};
    unsigned length = 0;
    while (length < RdpUsbDevice::kMaxHubTiers + 1 && portPath[length] != 0) {
        path[length] = portPath[length];
        ++length;
    }
    const QByteArray text = pathText(path).toLatin1();
    if (path[0] == 0) {
        KSTV_LOG(LOG_INFO, "[rdp-usbdevice-prop] empty hub port path\n");
    } else {
        const QDir devices(WinUsbDeviceNamesHelper::sysRoot() + QStringLiteral("/bus/usb/devices"));
        static const QRegularExpression rootHub(QStringLiteral("^usb(\\d+)$"));
        const QStringList entries = devices.entryList(QDir::Dirs | QDir::NoDotAndDotDot, QDir::Name);
        if (entries.isEmpty())
            KSTV_LOG(LOG_INFO, "[rdp-usbdevice-prop] no host controllers under %s\n",
                     devices.path().toLocal8Bit().constData());
        Match match{vendorId, productId, driverKeyEnabled};
        for (const QString &entry : entries) {
            const QRegularExpressionMatch m = rootHub.match(entry);
            if (!m.hasMatch())
                continue;
            if (enumerateHub(devices.filePath(entry), m.captured(1) + QLatin1Char('-'), path, 0, match) == 1) {
                KSTV_LOG(LOG_DEBUG, "[rdp-usbdevice-prop] %04x:%04x at port path %s, driver key enabled %d\n",
                         vendorId, productId, text.constData(), *driverKeyEnabled ? 1 : 0);
                return true;
            }
        }
    }
    KSTV_LOG(LOG_INFO, "[rdp-usbdevice-prop] %04x:%04x not found at port path %s\n", vendorId, productId,
             text.constData());
    return false;
}
