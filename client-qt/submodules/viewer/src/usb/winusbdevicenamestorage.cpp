#include "winusbdevicenamestorage.h"

#include "winusbdevicenameshelper.h"

#include <QMutexLocker>

WinUsbDeviceNameStorage *WinUsbDeviceNameStorage::getInstance()
{
    static WinUsbDeviceNameStorage *instance = [] {
        auto *storage = new WinUsbDeviceNameStorage; // lives until the process ends
        storage->init();
        return storage;
    }();
    return instance;
}

void WinUsbDeviceNameStorage::init()
{
    QMap<UsbDeviceIds, QStringList> names = WinUsbDeviceNamesHelper::listUsbDevices();
    QMutexLocker lock(&m_mutex);
    m_names = std::move(names);
}

bool WinUsbDeviceNameStorage::addDevice(UsbDeviceIds ids)
{
    {
        QMutexLocker lock(&m_mutex);
        if (m_names.contains(ids))
            return false;
    }
    const QStringList texts = WinUsbDeviceNamesHelper::findUsbDeviceProperites(ids);
    if (texts.size() != 2)
        return false;
    QMutexLocker lock(&m_mutex);
    if (m_names.contains(ids))
        return false;
    m_names.insert(ids, texts);
    return true;
}

bool WinUsbDeviceNameStorage::removeDevice(UsbDeviceIds ids)
{
    QMutexLocker lock(&m_mutex);
    return m_names.remove(ids) > 0;
}

QString WinUsbDeviceNameStorage::getName(UsbDeviceIds ids) const
{
    QMutexLocker lock(&m_mutex);
    const auto it = m_names.constFind(ids);
    if (it == m_names.constEnd() || it->size() != 2)
        return {};
    return it->at(0).isEmpty() ? it->at(1) : it->at(0);
}
