// The RDP session restarted for its USB devices: FreeRDP's USB channel takes
// its device list only when the connection is made, so a changed set stops
// the engine, waits until the old connection has given the redirected
// devices back to the host, starts the engine with the new list and finishes
// once the new connection is up and has taken its devices.
#include "application/viewerapplication.h"

#include "rdpusbdevicemanager.h"

#include <liblog/log.hpp>

void ViewerApplication::onUsbRestartRequested()
{
    RDPUsbDeviceManager *manager = m_rdpUsbManager.get();
    if (manager == nullptr || !manager->getUsbEnabled() || manager->isInvalid()) {
        restartRdpSession();
        return;
    }
    KSTV_LOG(LOG_INFO, "RDP restart session started.\n");
    rdpRestarting = true;
    parts.rdp->setWindowsEnabled(false);
    // One devices-ready step, however many restarts were asked for.
    disconnect(m_usbReleasedConnection);
    m_usbReleasedConnection = connect(manager, &RDPUsbDeviceManager::readyToConnectToVM, this,
                                      &ViewerApplication::onUsbDevicesReleased);
    manager->setRestartInProgress(RDPUsbDeviceManager::RestartReleasing);
    manager->waitDevicesBeReady();
    // With the restart flag set the stop keeps the viewer and the USB manager.
    stopRdpSession();
}

void ViewerApplication::onUsbDevicesReleased()
{
    RDPUsbDeviceManager *manager = m_rdpUsbManager.get();
    disconnect(m_usbReleasedConnection);
    if (manager == nullptr || !rdpRestarting)
        return;
    // The restart ends when the connection is up and the devices are taken,
    // in either order.
    disconnect(m_usbAcquiredConnection);
    m_usbAcquiredConnection = connect(manager, &RDPUsbDeviceManager::allDeviceConnected, this, [this] {
        if (rdpRestarting)
            onRestartRDPFinished();
    });
    manager->setRestartInProgress(RDPUsbDeviceManager::RestartAcquiring);
    manager->waitDevicesBeReady();
    rdpRestartPendingEvents = 2;
    restartRDPConnection();
}

void ViewerApplication::onRdpReconnection(bool succeeded)
{
    RDPUsbDeviceManager *manager = m_rdpUsbManager.get();
    if (manager == nullptr)
        return;
    if (succeeded)
        manager->onReconnectSuccess();
    else
        manager->onReconnectStarted();
}
