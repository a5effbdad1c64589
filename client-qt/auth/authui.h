// The one seam between the sign-in workflows and what they show or start
// outside this folder: the sign-in dialogs and message boxes, the main
// window, the workplace-opening workflow and the Kerberos and smart-card
// login kinds.
//
// How the real parts plug in
// --------------------------
// Dialogs: derive from AuthUi and install it once at start-up with
// AuthUi::setInstance() (the application owns it). Each ask*/show* call
// creates the dialog with ClientMainWindow::instance() as parent, fills it
// from the request record, opens it (Dialog::openOrShow) and returns it; the
// workflow keeps the returned object in its TaskOwnedObjects, so the dialog
// is closed when the workflow finishes. When the user answers, call the
// `done` callback once (connect QDialog::finished to it): with the dialog's
// result (1 = OK for the credentials and one-time-code dialogs, the
// standard-button code for a message box) and the values read from it.
// Calling it after the workflow has ended is harmless. A dialog that is
// closed by the workflow may call `done` with 0 or not at all; a credentials
// dialog deleted before it answered ends the sign-in with Unknown (0).
//
// CredentialsRequest fills ServerConnectionDialog in this order:
// setErrorInfoVisible(errorInfoVisible), setAddress(address),
// setAuths(auths, currentAuth), setServerVersion(serverVersion),
// setServerId(serverId), setLogin(login), setPassword(password),
// setPassType(passType), setErrorText(errorText); the answer is read back
// from auth(), login(), password(), passType() and otp(). AuthMessage maps
// to MessageParams field by field (type, title, text, informativeText,
// buttons as standard-button codes). The window titles ("Connecting to %1",
// the server's address) come in the records.
//
//   ServerConnectionDialog  -> askCredentials(CredentialsRequest, done)
//   OTPDialog               -> askOneTimeCode(title, message, done)
//   UserPasswordDialog      -> askUserPassword(UserPasswordRequest, done)
//   MessageBox(MessageParams)-> showMessage(AuthMessage, done)
//   OperationDialog         -> showProgress / setProgressText / closeProgress
//   ServerInfoDialog        -> showServerInfo(ServerInfoRecord)
//   ClientMainWindow        -> switchToServer, showSessionEnded
//
// Without an installed UI the HeadlessAuthUi default runs: it shows nothing,
// logs what it would have shown and answers every question with its
// refusing button (No, Cancel, Ok) and every dialog with 0, so a sign-in
// needing an answer ends Cancelled instead of hanging.
//
// Workplace opening: AuthHooks::connectWorkplace creates and executes the
// workplace-opening workflow (WorkplaceConnection::connectWorkplace) and
// returns it; the sign-in waits for its finished(int).
// Kerberos: AuthHooks::sspiKerberosTicket and AuthHooks::kerberosTicket. The
// workflows call them on a worker thread (they may wait on the KDC), so they
// must touch no object of the GUI thread.
// Smart card: AuthHooks::createSmartcardTask makes the (not yet executed)
// smart-card sign-in task, AuthHooks::smartcardOutcome reads it after its
// finished(int). Install them with AuthHooks::set(); unset hooks fall back
// to "not available" (empty ticket, no task), which the workflow treats as
// a failed login of that kind.
#ifndef KSTV_AUTH_AUTHUI_H
#define KSTV_AUTH_AUTHUI_H

#include "core/serverauth.h"
#include "core/translatabletext.h"
#include "core/workplacetransport.h"

#include <QByteArray>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>

#include <functional>

class Server;
class Task;
class Workplace;

/** A message box: what MessageParams holds for the dialogs. */
struct AuthMessage {
    enum Type { Information = 1, Warning = 2, Critical = 3, Question = 4 };
    enum Button { Ok = 0x400, Yes = 0x4000, No = 0x10000, Retry = 0x80000, Close = 0x200000, Cancel = 0x400000 };

    int type = Information;
    TranslatableText title;            ///< window title; empty: the dialog's own
    TranslatableText text;
    TranslatableText informativeText;  ///< shown below the text when not empty
    QList<int> buttons;                ///< in order; the first is the default

    /** One Ok button. */
    static AuthMessage ok(int type, const TranslatableText &text, const TranslatableText &informative = {});
    /** Yes and No (Yes first when @p yesFirst). */
    static AuthMessage yesNo(int type, const TranslatableText &text, const TranslatableText &informative,
                             bool yesFirst = true);
    /** Retry and Cancel. */
    static AuthMessage retryCancel(int type, const TranslatableText &text);
};

/** What the credentials dialog is filled with. */
struct CredentialsRequest {
    TranslatableText title;
    bool errorInfoVisible = false;
    QString address;            ///< Server::fullUrlText
    QList<ServerAuth> auths;
    QString currentAuth;        ///< the `auth` name to select
    QString serverVersion;      ///< selects the password types offered
    QString serverId;
    QString login;
    QString password;           ///< a secret: never log it
    int passType = 0;
    TranslatableText errorText;
};

/** What the user entered; `otp` only when the chosen authenticator asks for one. */
struct CredentialsAnswer {
    QString auth;
    QString login;              ///< trimmed
    QString password;
    int passType = 0;
    QString otp;                ///< trimmed
};

/**
 * What the workplace password dialog is filled with: the user name is shown,
 * not edited; the secret asked is a password, or a smart card's PIN when
 * `prompt` says so.
 */
struct UserPasswordRequest {
    TranslatableText title;     ///< empty: the dialog's own
    QString userName;
    TranslatableText prompt;    ///< empty: the dialog's own ("Password")
};

/** The lines of the connection-details dialog. */
struct ServerInfoRecord {
    QString farmName;
    QString serverAddress;
    QString fqdn;
    QString portalName;
    QString ipAddress;
};

/**
 * The smart-card dialog (SmartcardDialog): an insert-token page and a PIN page
 * with the token list, the certificate (user) list, the PIN field and an error
 * line. The dialog emits tokenPluggedIn() when OK is pressed on the
 * insert-token page, smartcardChanged(index) when the current token of its
 * list changes (setTokens makes the first current), userPin(pin, certificate
 * index) when OK is pressed on the PIN page and rejected() on Cancel.
 */
class SmartcardUi : public QObject
{
    Q_OBJECT
public:
    using QObject::QObject;
    virtual void setServerName(const QString &serverUrl) = 0;
    virtual void showInsertTokenPage() = 0;
    virtual void showPinPage() = 0;
    virtual void setTokens(const QStringList &names) = 0;
    /** An empty list disables the input. */
    virtual void setUsers(const QStringList &names) = 0;
    virtual void setInputEnabled(bool enabled) = 0;
    virtual void setErrorText(const TranslatableText &text) = 0;

Q_SIGNALS:
    void tokenPluggedIn();
    void smartcardChanged(int index);
    void userPin(const QString &pin, int certNumber);
    void rejected();
};

class AuthUi
{
public:
    virtual ~AuthUi();

    /** The installed UI, else the headless default. */
    static AuthUi *instance();
    /** Installs @p ui (not owned; null restores the default). */
    static void setInstance(AuthUi *ui);

    /** A modal message box; @p done gets the pressed button's code. */
    virtual QObject *showMessage(const AuthMessage &message, std::function<void(int button)> done) = 0;
    /** The credentials dialog; @p done gets 1 for OK and the entered values. */
    virtual QObject *askCredentials(const CredentialsRequest &request,
                                    std::function<void(int result, const CredentialsAnswer &answer)> done) = 0;
    /** The one-time-code dialog; @p done gets 1 for OK and the code. */
    virtual QObject *askOneTimeCode(const TranslatableText &title, const TranslatableText &message,
                                    std::function<void(int result, const QString &code)> done) = 0;
    /**
     * The workplace password dialog; @p done gets 1 for OK, the user name
     * and the secret (exactly as typed).
     */
    virtual QObject *askUserPassword(const UserPasswordRequest &request,
                                     std::function<void(int result, const QString &userName,
                                                        const QString &secret)> done) = 0;
    /** The progress dialog with Cancel; @p cancelled runs when the user cancels it. */
    virtual QObject *showProgress(const TranslatableText &title, const TranslatableText &text,
                                  std::function<void()> cancelled) = 0;
    virtual void setProgressText(QObject *progress, const TranslatableText &text) = 0;
    /** Closes the progress dialog as accepted (without running `cancelled`). */
    virtual void closeProgress(QObject *progress) = 0;
    /** The connection-details dialog; not kept by any workflow. */
    virtual void showServerInfo(const ServerInfoRecord &info) = 0;
    /** Main window: show the workplaces of @p server. */
    virtual void switchToServer(Server *server) = 0;
    /** Main window: "Your session has ended." */
    virtual void showSessionEnded() = 0;
    /**
     * A new, hidden smart-card dialog (the caller keeps and deletes it). The
     * default shows nothing and answers every page with rejected().
     */
    virtual SmartcardUi *createSmartcardDialog();
};

/** The default: shows nothing, logs, refuses. */
class HeadlessAuthUi : public AuthUi
{
public:
    QObject *showMessage(const AuthMessage &message, std::function<void(int)> done) override;
    QObject *askCredentials(const CredentialsRequest &request,
                            std::function<void(int, const CredentialsAnswer &)> done) override;
    QObject *askOneTimeCode(const TranslatableText &title, const TranslatableText &message,
                            std::function<void(int, const QString &)> done) override;
    QObject *askUserPassword(const UserPasswordRequest &request,
                             std::function<void(int, const QString &, const QString &)> done) override;
    QObject *showProgress(const TranslatableText &title, const TranslatableText &text,
                          std::function<void()> cancelled) override;
    void setProgressText(QObject *progress, const TranslatableText &text) override;
    void closeProgress(QObject *progress) override;
    void showServerInfo(const ServerInfoRecord &info) override;
    void switchToServer(Server *server) override;
    void showSessionEnded() override;
};

/** What a finished smart-card sign-in hands to the login. */
struct SmartcardOutcome {
    bool authFailed = false;     ///< the task's result was AuthFailed (102)
    bool incomplete = true;      ///< no KDC response or no user name (also after Cancel)
    QString userName;
    QString smartcardName;
    QString pin;                 ///< a secret
    QString driverPath;
    QString pkinitResponse;      ///< the KDC response, sent as the password
};

/** Hooks to the workflows of other folders; unset ones mean "not available". */
struct AuthHooks {
    /** Creates and executes the workplace-opening workflow; null when it cannot. */
    std::function<Task *(Workplace *workplace, const WorkplaceTransport &transport, int findViewer)> connectWorkplace;
    /** An SSPI Kerberos service ticket for "HTTP/" + host; empty on failure. Called on a worker thread. */
    std::function<QByteArray(const QString &host)> sspiKerberosTicket;
    /**
     * Forwards the ticket-granting ticket for host; writes the principal into @p userPrincipal.
     * Called on a worker thread.
     */
    std::function<QByteArray(const QString &host, QString *userPrincipal)> kerberosTicket;
    /** The smart-card sign-in task for the server URL text and the authenticator (not executed). */
    std::function<Task *(const QString &serverUrl, const ServerAuth &auth)> createSmartcardTask;
    /** Reads a finished smart-card task. */
    std::function<SmartcardOutcome(Task *task, int result)> smartcardOutcome;

    static AuthHooks &instance();
    static void set(const AuthHooks &hooks) { instance() = hooks; }
};

#endif
