// Folder sharing from the "Folder redirection" action: the shared-folder
// dialog of SPICE and Orva sessions (the folder goes to the session's
// folder-sharing manager), the Orva guest's sharing status, and for RDP the
// dialog that chooses the drive the connection redirects.
#include "application/viewerapplication.h"

#include "application/redirectionsettings.h"

#include "qspicesharingdirwidget.h"
#include "spicecontext.h"
#include "windows/vieweractions.h"

#include <liblog/log.hpp>

#include <QAction>
#include <QDir>
#include <QFileInfo>
#include <QSignalBlocker>
#include <QUrlQuery>

void ViewerApplication::setSharingDirDialogRunner(std::function<int(QSpiceSharingDirWidget *)> runner)
{
    m_sharingDirDialogRunner = std::move(runner);
}

int ViewerApplication::runSharingDirDialog(QSpiceSharingDirWidget *dialog)
{
    connect(dialog, &QSpiceSharingDirWidget::errMsg, this, &ViewerApplication::showErrorMessageBox);
    const int result = m_sharingDirDialogRunner ? m_sharingDirDialogRunner(dialog) : dialog->exec();
    // Not left shown for a later loop when the quit of a closed session ended exec().
    delete dialog;
    return result;
}

void ViewerApplication::fillFolderJoints(SpiceAppContext &context) const
{
    context.folderSharingAction = m_folderAction.data();
    const std::function<bool()> restricted = m_folderRestricted;
    const QPointer<QAction> folder = m_folderAction;
    context.isActionRestricted = [restricted, folder](QAction *action) {
        return action != nullptr && action == folder.data() && restricted && restricted();
    };
}

void ViewerApplication::folderRedirectionTriggered(bool checked)
{
    if (sessionType == SESSION_RDP) {
        // The check state follows the redirected drive, not the click.
        if (QAction *folder = m_folderAction.data()) {
            const QSignalBlocker blocker(folder);
            folder->setChecked(!checked);
        }
        rdpShowSharingDirWidget();
    } else if (sessionType == SESSION_SPICE || sessionType == SESSION_ORVA) {
        showSharingDirWidget(checked);
    }
}

void ViewerApplication::sharingDirEnableStatus(unsigned enabled)
{
    if (sessionType != SESSION_ORVA)
        return;
    QAction *folder = m_folderAction.data();
    if (folder == nullptr)
        return;
    if (enabled == 0) {
        folder->setChecked(false);
        folder->setEnabled(false);
        return;
    }
    folder->setEnabled(!(m_folderRestricted && m_folderRestricted()));
    folder->setToolTip(QString());
    if (spiceRunning && parts.spice->redirectHomeDirectoryOnStart()) {
        const QSignalBlocker blocker(folder);
        folder->setChecked(true);
    }
}

void ViewerApplication::showSharingDirWidget(bool checked)
{
    const QString failure = QStringLiteral("Error while opening widget");
    if (!spiceRunning) {
        showErrorMessageBox(failure);
        KSTV_LOG(LOG_ERROR, "Error while opening widget - no session\n");
        return;
    }
    if (!parts.spice->hasSharingDirManager()) {
        showErrorMessageBox(failure);
        KSTV_LOG(LOG_ERROR, "Error while opening widget\n");
        return;
    }
    const bool orva = sessionType == SESSION_ORVA;
    QAction *folder = m_folderAction.data();
    if (!orva) {
        if (folder != nullptr)
            folder->setChecked(true);
    } else if (!checked) {
        KSTV_LOG(LOG_DEBUG, "stop sharing dir\n");
        parts.spice->shareDirectory(QString(), false);
        return;
    }
    KSTV_LOG(LOG_DEBUG, "start sharing dir\n");
    auto *dialog = new QSpiceSharingDirWidget(parts.spice->sharedDirectory(), true);
    connect(dialog, &QSpiceSharingDirWidget::directoryShared, this, [this](const QString &path, bool readOnly) {
        if (spiceRunning)
            parts.spice->shareDirectory(path, readOnly);
    });
    const int result = runSharingDirDialog(dialog);
    if (orva && result != QDialog::Accepted && m_folderAction)
        m_folderAction->setChecked(false);
}

void ViewerApplication::rdpShowSharingDirWidget()
{
    if (!rdpRunning) {
        showErrorMessageBox(QStringLiteral("Error while opening widget"));
        KSTV_LOG(LOG_ERROR, "Error while opening widget - no session\n");
        return;
    }
    const QVector<DriveRedirectInfo> drives = DriveSettings().readRedirectedInfoList();
    const QString initial = drives.isEmpty() ? QDir::homePath() : drives.first().path;
    auto *dialog = new QSpiceSharingDirWidget(initial, false);
    connect(dialog, &QSpiceSharingDirWidget::directoryShared, this, &ViewerApplication::onRdpRedirectDirectory);
    runSharingDirDialog(dialog);
}

void ViewerApplication::prepareRdpDrives(const QUrlQuery &query)
{
    bool isNumber = false;
    const int enable = query.queryItemValue(QStringLiteral("enable-drives")).toInt(&isNumber);
    const bool disabled = isNumber && enable == 0;
    const bool homeDrive = query.hasQueryItem(QStringLiteral("home-drive"));
    setRdpDrivePolicy(disabled, homeDrive);
    if (QAction *folder = m_folderAction.data()) {
        folder->setCheckable(true);
        folder->setChecked(false);
        folder->setEnabled(false);
        folder->setToolTip(QCoreApplication::translate("ViewerActions", "Channel not available"));
        ViewerActions *set = ViewerActions::instance();
        if (disabled && folder == set->action(ViewerActions::Action::FolderRedirection))
            set->restrictAction(folder);
    }
    if (disabled || homeDrive)
        return;
    // The remembered folder joins the connection from its start; a folder
    // that is gone is reported once the drive channel is up.
    DriveSettings drives;
    const QVector<DriveRedirectInfo> list = drives.readRedirectedInfoList();
    if (list.isEmpty())
        return;
    const QString path = QDir::toNativeSeparators(list.first().path);
    if (!QFileInfo(path).isDir())
        return;
    parts.rdp->redirectDirectory(path, drives.containsReadOnly() && drives.isReadOnly());
}
