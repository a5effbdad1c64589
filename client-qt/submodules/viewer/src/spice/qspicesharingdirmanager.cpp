#include "qspicesharingdirmanager.h"

#include "qspicechannel.h"
#include "qspicemainchannel.h"
#include "qspicesession.h"
#include "qspicewebdavchannel.h"

#include <QAction>
#include <QCoreApplication>
#include <QDir>
#include <QSettings>
#include <QThread>

#include <liblog/log.h>

#include <glib-object.h>

QSpiceSharingDirManager::QSpiceSharingDirManager(QSpiceSession *session)
    : QSpiceObject(nullptr)
    , m_session(session)
{
    QAction *action = session->context().folderSharingAction;
    if (action != nullptr && !actionRestricted())
        action->setEnabled(false);
    setSessionFolder(QString(), true);
}

bool QSpiceSharingDirManager::actionRestricted() const
{
    const SpiceAppContext &context = m_session->context();
    return context.folderSharingAction != nullptr && context.isActionRestricted &&
           context.isActionRestricted(context.folderSharingAction);
}

void QSpiceSharingDirManager::setSessionFolder(const QString &folder, bool readOnly)
{
    QSpiceSession *session = m_session;
    auto apply = [session, folder, readOnly] {
        if (session->gobject() == nullptr)
            return;
        session->setGProperty<QString>("shared-dir", folder);
        g_object_set(session->gobject(), "share-dir-ro", (gboolean)readOnly, nullptr);
    };
    // The library runs on the session's thread; once the session has moved
    // there, the properties change there too.
    if (session->thread() == QThread::currentThread())
        apply();
    else
        QMetaObject::invokeMethod(session, apply, Qt::QueuedConnection);
}

QString QSpiceSharingDirManager::sharedDir() const
{
    return m_session->gobject() ? m_session->getGProperty<QString>("shared-dir") : QString();
}

bool QSpiceSharingDirManager::sharedDirReadOnly() const
{
    return m_session->gobject() ? m_session->getGProperty<bool>("share-dir-ro") : true;
}

void QSpiceSharingDirManager::enableShareHomeDirOnStart()
{
    KSTV_LOG(LOG_DEBUG, "%s\n", "enableShareHomeDirOnStart");
    m_shareHomeOnStart = true;
}

void QSpiceSharingDirManager::redirectDirectory(QString folder, bool isReadOnlyStatus)
{
    QSpiceMainChannel *main = m_session->getMainChannel();
    if (!folder.isEmpty()) {
        setSessionFolder(folder, isReadOnlyStatus);
        if (m_sessionType == SESSION_TYPE_ORVA && main != nullptr)
            Q_EMIT main->setSharingDirStatus(1, folder);
        return;
    }
    if (m_sessionType == SESSION_TYPE_ORVA && main != nullptr)
        Q_EMIT main->setSharingDirStatus(0, sharedDir());
}

bool QSpiceSharingDirManager::redirectHomeDirectoryOnStart()
{
    if (!m_shareHomeOnStart || actionRestricted())
        return false;
    m_shareHomeOnStart = false;
    const QString home = QDir::homePath();
    redirectDirectory(home, false);
    const SpiceAppContext &context = m_session->context();
    QSettings settings(QSettings::IniFormat, QSettings::UserScope, context.viewerOrganization,
                       context.viewerApplication);
    settings.beginGroup(QStringLiteral("SharingDir"));
    settings.setValue(QStringLiteral("Dir"), home);
    settings.setValue(QStringLiteral("ReadOnly"), false);
    settings.endGroup();
    settings.sync();
    return true;
}

void QSpiceSharingDirManager::channelCreated(QSpiceWebDAVChannel *channel)
{
    m_channel = channel;
    if (channel == nullptr)
        return;
    connect(channel, &QSpiceChannel::stateChanged, this, &QSpiceSharingDirManager::channelStateChanged);
    connect(channel, &QSpiceChannel::errorConnecting, this, &QSpiceSharingDirManager::channelError);
}

void QSpiceSharingDirManager::channelDestroyed(int)
{
    m_channel = nullptr;
}

void QSpiceSharingDirManager::channelStateChanged(int, int, bool opened)
{
    if (m_sessionType == SESSION_TYPE_ORVA || actionRestricted())
        return;
    QAction *action = m_session->context().folderSharingAction;
    if (!opened) {
        if (action != nullptr)
            action->setEnabled(false);
        return;
    }
    if (action != nullptr) {
        action->setEnabled(true);
        action->setToolTip(QString());
        if (m_shareHomeOnStart)
            action->setChecked(true);
    }
    redirectHomeDirectoryOnStart();
}

void QSpiceSharingDirManager::channelError(int spiceChannelEvent)
{
    const QString text = QCoreApplication::translate("QSpiceChannel", QSpiceChannel::getEventText(spiceChannelEvent));
    if (!text.isEmpty())
        Q_EMIT errMsg(tr("Error of folder sharing channel ") + text);
}
