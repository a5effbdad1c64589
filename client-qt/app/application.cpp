#include "app/application.h"

#include "app/singleinstance.h"
#include "app/taskquitapplication.h"
#include "auth/kerberosguard.h"
#include "auth/tasksmartcardauth.h"
#include "connect/taskworkplaceconnect.h"
#include "core/settings.h"
#include "mainwindow/clientmainwindow.h"
#include "mainwindow/connectioncenterdialog.h"
#include "mainwindow/systemtrayicon.h"
#include "dialogs/clientaboutdialog.h"
#include "dialogs/clientsettingsdialog.h"

#include <QDir>
#include <QFileInfo>
#include <QSystemTrayIcon>
#include <QWidget>

#include <liblog/log.hpp>

Application::Application(int &argc, char **argv) : QApplication(argc, argv), m_logLevel(LOG_DEFAULT_MASK)
{
    setQuitOnLastWindowClosed(false);
    // The sign-in and the list refresh reach the opening, Kerberos and the
    // smart card through these; every client application has them.
    installWorkplaceConnectHook();
    KerberosGuard::installHooks();
    TaskSmartcardAuth::installHooks();
}

Application::~Application() = default;

Application *Application::instance()
{
    return qobject_cast<Application *>(QCoreApplication::instance());
}

QString Application::logFilePath()
{
    const QString folder = QFileInfo(Settings::settingsFilePath()).absolutePath();
    return QDir::toNativeSeparators(folder + QStringLiteral("/logs/") + QCoreApplication::applicationName()
                                    + QStringLiteral(".log"));
}

log_params Application::logParameters(bool debug)
{
    log_params params;
    get_default_log_params(&params);
    params.path = nullptr;
    params.level = LOG_DEFAULT_MASK | (debug ? LOG_DEBUG : 0);
    params.max_size = 10 * 1024 * 1024;
    params.rotate_count = 3;
    return params;
}

bool Application::claimSingleInstance()
{
    if (!m_singleInstance) {
        m_singleInstance = new SingleInstance(applicationName(), this);
        connect(m_singleInstance, &SingleInstance::messageReceived, this, &Application::onInstanceMessage);
    }
    if (m_singleInstance->claim())
        return true;
    KSTV_LOG(LOG_INFO, "Another instance is running; asking it to show its main window\n");
    if (!m_singleInstance->sendMessage(SingleInstance::raiseMessage()))
        KSTV_LOG(LOG_WARNING, "The running instance did not take the message\n");
    return false;
}

bool Application::isPrimaryInstance() const
{
    return !m_singleInstance || m_singleInstance->isPrimary();
}

void Application::onInstanceMessage(const QByteArray &message)
{
    if (message == SingleInstance::raiseMessage()) {
        KSTV_LOG(LOG_INFO, "Another instance asked to show the main window\n");
        raiseMainWindow();
        Q_EMIT activationRequested();
        return;
    }
    KSTV_LOG(LOG_WARNING, "Unknown message from another instance ignored\n");
}

void Application::raiseMainWindow()
{
    if (ClientMainWindow *window = ClientMainWindow::instance()) {
        SystemTrayIcon::bringToFront(window);
        return;
    }
    for (QWidget *w : topLevelWidgets()) {
        if (w->objectName() == QLatin1String("ClientMainWindow") || w->inherits("QMainWindow")) {
            w->showNormal();
            w->raise();
            w->activateWindow();
            return;
        }
    }
}

void Application::showDailogConnectionCenter()
{
    ConnectionCenterDialog::showDialog();
}

void Application::showDailogAbout()
{
    if (m_aboutDialog) {
        m_aboutDialog->show();
        m_aboutDialog->raise();
        m_aboutDialog->activateWindow();
        return;
    }
    m_aboutDialog = new ClientAboutDialog;
    m_aboutDialog->show();
}

ClientAboutDialog *Application::aboutDialog() const
{
    return m_aboutDialog;
}

ClientSettingsDialog *Application::settingsDialog() const
{
    return m_settingsDialog;
}

void Application::showDailogSettings()
{
    if (m_settingsDialog) {
        m_settingsDialog->showNormal();
        m_settingsDialog->raise();
        m_settingsDialog->activateWindow();
        return;
    }
    m_settingsDialog = new ClientSettingsDialog;
    m_settingsDialog->show();
}

void Application::quitApplication()
{
    if (m_quitTask) {
        m_quitTask->raise();
        return;
    }
    auto *task = new TaskQuitApplication;
    m_quitTask = task;
    connect(task, &Task::finished, this, &Application::onTaskQuitApplicationFinished);
    task->execute();
}

void Application::onTaskQuitApplicationFinished(int result)
{
    KSTV_LOG(LOG_INFO, "Quit workflow finished with %d\n", result);
}

int Application::quitTaskStatus() const
{
    if (!m_quitTask)
        return 0;
    return m_quitTask->currentStep() == TaskQuitApplication::AskQuitConfirmation ? 1 : 2;
}
