// Files on the RDP server's clipboard copied to a host folder: "Transfer file
// from VW..." is enabled while the server offers files and asks for their
// list; the user chooses a folder, and a progress dialog follows the download
// until it completes, fails or is cancelled. Clipboard problems are shown as
// warnings.
#include "application/viewerapplication.h"

#include "clipboard_file_loader.h"
#include "windows/filecopyprogress.h"
#include "windows/vieweractions.h"

#include <liblog/log.hpp>

#include <QDir>
#include <QFileDialog>
#include <QIcon>
#include <QProgressDialog>

void ViewerApplication::wireRdpClipboardFiles(RdpEngine::Events &events)
{
    events.clipboardFilesAvailable = [this](bool available) { onRdpClipboardFilesAvailable(available); };
    events.clipboardFilesOffered = [this](ClipboardFileLoader *loader) { onFileDescriptorReady(loader); };
    events.clipboardError = [this](const QString &message) { showMessageBox(QMessageBox::Warning, message); };
    QAction *action = ViewerActions::instance()->action(ViewerActions::Action::TransferFileFrom);
    action->setEnabled(false);
    if (!m_transferFromConnection)
        m_transferFromConnection = connect(action, &QAction::triggered, this, [this] {
            if (rdpRunning)
                parts.rdp->requestClipboardFiles();
        });
}

void ViewerApplication::onRdpClipboardFilesAvailable(bool available)
{
    ViewerActions *actions = ViewerActions::instance();
    QAction *action = actions->action(ViewerActions::Action::TransferFileFrom);
    action->setEnabled(available && !actions->isRestricted(action));
}

void ViewerApplication::onFileDescriptorReady(ClipboardFileLoader *loader)
{
    if (loader == nullptr)
        return;
    m_clipboardLoader = loader;
    // A list that arrives while the folder is being chosen replaces the
    // earlier one in the loader: the open dialog serves it.
    if (m_clipboardFolderDialog) {
        m_clipboardFolderDialog->raise();
        m_clipboardFolderDialog->activateWindow();
        return;
    }
    auto *dialog = new QFileDialog(nullptr,
                                   QCoreApplication::translate("ViewerApplication",
                                                               "Choose directory to copy file(s) from guest clipboard"),
                                   QDir::homePath());
    dialog->setObjectName(QStringLiteral("clipboardFolderDialog"));
    dialog->setFileMode(QFileDialog::Directory);
    dialog->setOption(QFileDialog::ShowDirsOnly, true);
    // Gone when answered, however it was answered; the next list asks again.
    connect(dialog, &QDialog::finished, this, [this, dialog] {
        if (m_clipboardFolderDialog == dialog)
            m_clipboardFolderDialog = nullptr;
        dialog->deleteLater();
    });
    dialog->setWindowIcon(QIcon(QStringLiteral(":/icons/viewerDefaultTheme/scalable/apps/favicon.svg")));
    m_clipboardFolderDialog = dialog;
    // Not exec(): the session's events go on while the user chooses.
    connect(dialog, &QFileDialog::accepted, this, [this, dialog] {
        const QString folder = dialog->selectedFiles().value(0);
        if (folder.isEmpty() || !m_clipboardLoader) {
            KSTV_LOG(LOG_INFO, "clipboard files: no folder, or the session is gone\n");
            return;
        }
        startClipboardDownload(m_clipboardLoader, folder);
    });
    connect(dialog, &QFileDialog::rejected, this,
            [] { KSTV_LOG(LOG_INFO, "clipboard files: the download was not started\n"); });
    dialog->open();
}

void ViewerApplication::startClipboardDownload(ClipboardFileLoader *loader, const QString &folder)
{
    KSTV_LOG(LOG_INFO, "clipboard files: downloading into %s\n", folder.toUtf8().constData());
    auto *progress = new QProgressDialog(QCoreApplication::translate("ViewerApplication", "Copying file(s) ..."),
                                         QCoreApplication::translate("ViewerApplication", "Abort Copy"), 0, 100);
    progress->setObjectName(QStringLiteral("clipboardDownloadProgress"));
    progress->setWindowTitle(QCoreApplication::translate("ViewerApplication", "Kestravon Viewer"));
    progress->setWindowIcon(QIcon(QStringLiteral(":/icons/viewerDefaultTheme/scalable/apps/favicon.svg")));
    progress->setWindowModality(Qt::ApplicationModal);
    progress->setAutoClose(false);
    progress->setAutoReset(false);
    progress->setMinimumDuration(0);
    progress->setValue(0);
    QPointer<ClipboardFileLoader> guarded = loader;
    connect(progress, &QProgressDialog::canceled, this, [guarded] {
        if (guarded)
            guarded->stop();
    });
    connect(loader, &ClipboardFileLoader::progress, progress, [progress](qulonglong current, qulonglong total) {
        // Nothing left to fetch counts as done.
        progress->setValue(total == 0 ? progress->maximum()
                                      : fileCopyPercent(qlonglong(current), qlonglong(total)));
    });
    connect(loader, &ClipboardFileLoader::completed, progress, &QObject::deleteLater);
    connect(loader, &ClipboardFileLoader::stopped, progress, &QObject::deleteLater);
    connect(loader, &ClipboardFileLoader::errorOccurred, progress, &QObject::deleteLater);
    // The session may end during the download: the dialog goes with its loader.
    connect(loader, &QObject::destroyed, progress, &QObject::deleteLater);
    // Joined first: the loader runs the start on its own thread, and what it
    // finds wrong with the folder may come back before start() returns here.
    if (!loader->start(folder)) {
        delete progress;
        return;
    }
    progress->show();
    progress->raise();
}
