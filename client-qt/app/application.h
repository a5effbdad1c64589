#ifndef KSTV_APP_APPLICATION_H
#define KSTV_APP_APPLICATION_H

#include <QApplication>
#include <QPointer>
#include <QString>
#include <QSystemTrayIcon>

#include <liblog/log.h>

class ClientAboutDialog;
class ClientSettingsDialog;
class SingleInstance;
class Task;

/** The client's application object: log level, log file, single-instance
 *  peer, tray icon and the application-wide dialogs and workflows. */
class Application : public QApplication
{
    Q_OBJECT
public:
    Application(int &argc, char **argv);
    ~Application() override;

    /** The running application object, or null when it is not an Application. */
    static Application *instance();

    int logLevel() const { return m_logLevel; }
    void setLogLevel(int mask) { m_logLevel = mask; }
    /** True when every bit of @p mask is in the log-level mask (0x400 = debug). */
    bool hasLogLevel(int mask) const { return (m_logLevel & mask) == mask; }

    /** <settings folder>/logs/<application name>.log, native separators. */
    static QString logFilePath();
    /** The client's logger parameters, the path aside: 10 MiB per file,
     *  three rotated copies (".1" to ".3"), the debug bit when asked. */
    static log_params logParameters(bool debug);

    /** Makes this process the user's one client. False when another one runs:
     *  it has then been asked to show its main window. */
    bool claimSingleInstance();
    SingleInstance *singleInstance() const { return m_singleInstance; }
    /** True unless another instance of the client runs for this user. */
    bool isPrimaryInstance() const;

    QSystemTrayIcon *systemTrayIcon() const { return m_trayIcon.data(); }
    void setSystemTrayIcon(QSystemTrayIcon *icon) { m_trayIcon = icon; }

    /** 0: no quit workflow; 1: it asks for confirmation; 2: it is quitting. */
    int quitTaskStatus() const;
    /** The about and settings dialogs while they are open. */
    ClientAboutDialog *aboutDialog() const;
    ClientSettingsDialog *settingsDialog() const;

public Q_SLOTS:
    void showDailogConnectionCenter();
    void showDailogAbout();
    void showDailogSettings();
    void quitApplication();
    /** Shows, raises and activates the client's main window. */
    void raiseMainWindow();

Q_SIGNALS:
    /** Another start of the client asked this one to come to the front. */
    void activationRequested();

private:
    void onInstanceMessage(const QByteArray &message);
    void onTaskQuitApplicationFinished(int result);

    int m_logLevel;
    SingleInstance *m_singleInstance = nullptr;
    QPointer<QSystemTrayIcon> m_trayIcon;
    QPointer<Task> m_quitTask;
    QPointer<ClientAboutDialog> m_aboutDialog;
    QPointer<ClientSettingsDialog> m_settingsDialog;
};

#endif
