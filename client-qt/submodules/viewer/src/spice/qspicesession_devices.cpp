// The session's device parts: the USB redirection manager (made with the
// session, set up when it opens, remembered devices restored when the main
// channel opens, every redirection ended when it goes) and the snapshot of
// the smart-card readers kept across a reconnection.
#include "qspicesession.h"

#include "qspicemainchannel.h"
#include "qspiceusbdevicemanager.h"
#include "qspiceusbredirchannel.h"

#include "usbredirectstore.h"

#include <liblog/log.h>

#include <spice-client.h>

void QSpiceSession::initDevices()
{
    GError *error = nullptr;
    SpiceUsbDeviceManager *manager = spice_usb_device_manager_get(session(), &error);
    if (manager == nullptr) {
        KSTV_LOG(LOG_ERROR, "spice_usb_device_manager_get error%s%s\n", error ? ": " : "",
                 error ? error->message : "");
        g_clear_error(&error);
    } else {
        m_usbManager = new QSpiceUsbDeviceManager(this, manager, this);
        if (m_context.usbStore) {
            std::shared_ptr<UsbRedirectStore> store = m_context.usbStore;
            m_usbManager->setExpiredTimeSource([store] { return store->expiredTime(); });
        }
        connect(m_usbManager, &QSpiceUsbDeviceManager::deviceErr, this, &QSpiceSession::errMsg);
        connect(this, &QSpiceSession::usbRedirChannelCreated, m_usbManager, &QSpiceUsbDeviceManager::channelCreated);
        connect(this, &QSpiceSession::usbRedirChannelDestroyed, m_usbManager,
                &QSpiceUsbDeviceManager::channelDestroyed);
    }
    connect(this, &QSpiceSession::mainChannelCreated, this, [this](QSpiceMainChannel *channel) {
        connect(channel, &QSpiceChannel::stateChanged, this, &QSpiceSession::devicesMainChannelStateChanged);
    });
}

void QSpiceSession::openDevices(const SettingsMap &settings)
{
    if (m_usbManager == nullptr)
        return;
    const auto K = [&settings](const char *key) {
        return settingValue(settings, QStringLiteral("kestravon"), QString::fromLatin1(key));
    };
    m_usbManager->setFilter(K("usb-filter"));
    m_usbManager->setAutoconnectFilter(K("usb-auto-connect-filter"));
    m_usbManager->initAutoconnect(m_usbDisabled ? QStringLiteral("0") : K("usb-auto-connect"));
}

// Redirections end while the channels still carry them: before the session
// closes its channels, and again (with nothing left to do) at destruction.
void QSpiceSession::endUsbRedirection()
{
    if (m_usbManager == nullptr)
        return;
    m_usbManager->setAutoconnectEnabled(false);
    m_usbManager->disconnectAllDevices();
}

void QSpiceSession::closeDevices()
{
    endUsbRedirection();
    delete m_usbManager;
    m_usbManager = nullptr;
    freeSessionSCReaders();
}

void QSpiceSession::devicesMainChannelStateChanged(int, int, bool opened)
{
    if (opened) {
        restoreUsbRedirection();
        return;
    }
    // The readers forwarded now are the ones a reconnection forwards again.
    if (m_context.snapshotSmartcardReaders) {
        freeSessionSCReaders();
        m_previousReaders = m_context.snapshotSmartcardReaders();
    }
}

void QSpiceSession::freeSessionSCReaders()
{
    if (m_previousReaders != nullptr && m_context.freeSmartcardReaders)
        m_context.freeSmartcardReaders(m_previousReaders);
    m_previousReaders = nullptr;
}

void QSpiceSession::restoreUsbRedirection()
{
    if (m_usbManager == nullptr)
        return;
    m_usbManager->setAutoconnectActivated(false);
    UsbRedirectStore *store = m_context.usbStore.get();
    if (store == nullptr)
        return;
    QVector<UsbRedirectInfo> records = m_usbManager->addUsbDeviceToConnect(store->readRedirectedInfoList(), m_usbDisabled);
    QStringList warnings;
    if (!m_usbDisabled) {
        for (UsbRedirectInfo &record : records) {
            if (!record.enabled || record.expiredAt == 0 || record.userInformed)
                continue;
            record.userInformed = true;
            warnings.append(store->messageUnableToRedirect(record.name));
        }
    }
    if (m_usbManager->getIsAutoconnectEnabled() && !m_usbDisabled && store->containsAutoConnect())
        m_usbManager->setAutoconnectActivated(store->isAutoConnect());
    store->syncRedirectedInfoList(records);
    if (!warnings.isEmpty())
        Q_EMIT warnRedirectDevicesMessages(warnings);
}

void QSpiceSession::onUsbAcceptState(const QVector<QPair<QString, bool>> &states)
{
    if (m_usbManager == nullptr)
        return;
    m_usbManager->onAcceptState(states);
    if (m_context.usbStore)
        m_context.usbStore->syncRedirectedInfoList(m_usbManager->getUsbRedirectInfoes(states));
}

void QSpiceSession::onUsbAutoConnectActivated(bool on)
{
    if (m_usbManager == nullptr)
        return;
    m_usbManager->setAutoconnectActivated(on);
    if (m_context.usbStore)
        m_context.usbStore->saveAutoConnect(m_usbManager->getIsAutoconnectActivated());
}
