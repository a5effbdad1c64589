#include "winusbdevicenameshelper.h"

#include <QDir>
#include <QFile>
#include <QHash>
#include <QMutex>
#include <QMutexLocker>

namespace {

struct Sources
{
    QMutex mutex;
    QString sysRoot = QStringLiteral("/sys");
    QString usbIdsPath;          // empty: the first of the usual places that exists
    QString loadedPath;          // the database now in `vendors`/`products`
    bool loaded = false;
    QHash<quint16, QString> vendors;
    QHash<quint32, QString> products;
};

Sources &sources()
{
    static Sources s;
    return s;
}

QString defaultUsbIds()
{
    for (const char *path : {"/usr/share/hwdata/usb.ids", "/usr/share/misc/usb.ids", "/var/lib/usbutils/usb.ids"}) {
        if (QFile::exists(QString::fromLatin1(path)))
            return QString::fromLatin1(path);
    }
    return {};
}

bool readHex4(const QByteArray &line, int from, quint16 *out)
{
    if (line.size() < from + 4)
        return false;
    bool ok = false;
    const uint value = line.mid(from, 4).toUInt(&ok, 16);
    *out = static_cast<quint16>(value);
    return ok;
}

// usb.ids: "vvvv  Vendor", then "\tpppp  Product" lines, then interface lines
// ("\t\t..."). The sections after the vendors ("C 03  HID"...) never match a
// four-digit id followed by two spaces.
void loadDatabase(Sources &s, const QString &path)
{
    s.vendors.clear();
    s.products.clear();
    s.loadedPath = path;
    s.loaded = true;
    QFile file(path);
    if (path.isEmpty() || !file.open(QIODevice::ReadOnly))
        return;
    quint16 vendor = 0;
    bool inVendor = false;
    while (!file.atEnd()) {
        QByteArray line = file.readLine();
        while (line.endsWith('\n') || line.endsWith('\r'))
            line.chop(1);
        if (line.isEmpty() || line.startsWith('#'))
            continue;
        quint16 id = 0;
        if (line.startsWith("\t\t"))
            continue;
        if (line.startsWith('\t')) {
            if (inVendor && readHex4(line, 1, &id) && line.mid(5, 2) == "  ")
                s.products.insert((quint32(vendor) << 16) | id, QString::fromUtf8(line.mid(7)).trimmed());
            continue;
        }
        inVendor = readHex4(line, 0, &id) && line.mid(4, 2) == "  ";
        if (inVendor) {
            vendor = id;
            s.vendors.insert(id, QString::fromUtf8(line.mid(6)).trimmed());
        }
    }
}

QString readAttribute(const QDir &dir, const char *name)
{
    QFile file(dir.filePath(QString::fromLatin1(name)));
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return QString::fromUtf8(file.read(4096)).trimmed();
}

// Visits the USB devices (not their interfaces) in name order; stops when
// @p visit returns false.
template<typename Visit>
void forEachDevice(Visit visit)
{
    const QDir devices(WinUsbDeviceNamesHelper::sysRoot() + QStringLiteral("/bus/usb/devices"));
    const QStringList entries = devices.entryList(QDir::Dirs | QDir::NoDotAndDotDot | QDir::System, QDir::Name);
    for (const QString &entry : entries) {
        const QDir dir(devices.filePath(entry));
        bool vidOk = false;
        bool pidOk = false;
        UsbDeviceIds ids;
        ids.vid = static_cast<quint16>(readAttribute(dir, "idVendor").toUInt(&vidOk, 16));
        ids.pid = static_cast<quint16>(readAttribute(dir, "idProduct").toUInt(&pidOk, 16));
        if (!vidOk || !pidOk || ids.isNull())
            continue;
        const QStringList texts{readAttribute(dir, "product").simplified(),
                                WinUsbDeviceNamesHelper::databaseName(ids)};
        if (!visit(ids, texts))
            return;
    }
}

} // namespace

void WinUsbDeviceNamesHelper::setSources(const QString &sysRoot, const QString &usbIdsPath)
{
    Sources &s = sources();
    QMutexLocker lock(&s.mutex);
    s.sysRoot = sysRoot;
    s.usbIdsPath = usbIdsPath;
    s.loaded = false;
}

QString WinUsbDeviceNamesHelper::sysRoot()
{
    Sources &s = sources();
    QMutexLocker lock(&s.mutex);
    return s.sysRoot;
}

QString WinUsbDeviceNamesHelper::usbIdsPath()
{
    Sources &s = sources();
    QMutexLocker lock(&s.mutex);
    return s.usbIdsPath.isEmpty() ? defaultUsbIds() : s.usbIdsPath;
}

QString WinUsbDeviceNamesHelper::databaseName(UsbDeviceIds ids)
{
    const QString path = usbIdsPath();
    Sources &s = sources();
    QMutexLocker lock(&s.mutex);
    if (!s.loaded || s.loadedPath != path)
        loadDatabase(s, path);
    const QString vendor = s.vendors.value(ids.vid);
    const QString product = s.products.value((quint32(ids.vid) << 16) | ids.pid);
    if (vendor.isEmpty())
        return product;
    return product.isEmpty() ? vendor : vendor + QLatin1Char(' ') + product;
}

QMap<UsbDeviceIds, QStringList> WinUsbDeviceNamesHelper::listUsbDevices()
{
    QMap<UsbDeviceIds, QStringList> result;
    forEachDevice([&result](UsbDeviceIds ids, const QStringList &texts) {
        result.insert(ids, texts);
        return true;
    });
    return result;
}

QStringList WinUsbDeviceNamesHelper::findUsbDeviceProperites(UsbDeviceIds ids)
{
    QStringList found;
    forEachDevice([&](UsbDeviceIds candidate, const QStringList &texts) {
        if (candidate != ids)
            return true;
        found = texts;
        return false;
    });
    return found;
}
