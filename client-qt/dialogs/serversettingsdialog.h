#ifndef KSTV_DIALOGS_SERVERSETTINGSDIALOG_H
#define KSTV_DIALOGS_SERVERSETTINGSDIALOG_H

#include "core/serverauth.h"
#include "dialogs/dialog.h"
#include "auth/taskgetserverinfo.h"

#include <QList>
#include <QPointer>
#include <QPushButton>
#include <QTimer>

#include "dialogs/editcontrollers.h"
class ProxyStyle;
class QStandardItemModel;
class Server;
namespace Ui { class ServerSettingsDialog; }

/**
 * Shows and edits one server's connection settings on a working copy (a
 * temporary Server "<id>_SETTING"). While open it asks the broker for its
 * version, modules, authenticators and policies and locks what the broker
 * dictates. OK copies the working copy into the server and writes the
 * user's entries; Delete removes the server. Result 1 after OK, 0 otherwise.
 *
 * A password that cannot be stored is reported and the dialog stays open.
 */
class ServerSettingsDialog : public Dialog
{
    Q_OBJECT
public:
    enum RequestState { Idle = 0, Requesting = 1, ConnectionError = 2, ServerError = 3, DataError = 4,
                        TimeoutError = 5, UnsupportedVersion = 6 };
    Q_ENUM(RequestState)

    explicit ServerSettingsDialog(Server *server, QWidget *parent = nullptr);
    ~ServerSettingsDialog() override;

    void setServer(Server *server);
    Server *server() const { return m_server; }
    Server *workingCopy() const { return m_copy; }
    RequestState requestState() const { return m_state; }
    QPushButton *okButton() const { return m_ok; }
    BlockingEditController *addressController() const { return m_addressController; }
    /** Why the last OK could not store the password; empty when it could. */
    QString passwordFailure() const { return m_passwordFailure; }

    bool eventFilter(QObject *watched, QEvent *event) override;

public Q_SLOTS:
    void done(int result) override;
    void retranslate() override;
    void updateStyle() override;
    void updateAuths();
    void updateServerSettings();
    void onDeleteClicked();
    void onTaskGetServerInfoTimerTimeout();
    void onTaskGetServerInfoFinished();

private:
    void stopServerInfoRequest();
    void startServerInfoRequest();
    void setRequestState(RequestState state);
    void updateRequestStatusText();
    void linkWorkingCopy();
    void unlink();
    void loadFields();
    void fillPassTypes();
    void updateAddressLabel();
    void updateAuthDependentFields();
    void updateCredentialFields();
    void updateCredentialsPage();
    void drawCredentialPicture();
    bool isCurrentAuthWeb() const;
    void updatePolicyGroups(bool checked);
    void updateForcedReconnectState();
    void validateAddress(const QString &text, bool &ok, TranslatableText &tooltip);
    void onAddressEdited(const QString &newText, const QString &originalText);
    /** False when the password could not be stored (everything else is applied). */
    bool applyToServer();
    QString enteredLogin() const;

    Ui::ServerSettingsDialog *m_ui;
    QPointer<QPushButton> m_ok;
    QPointer<QPushButton> m_cancel;
    QPointer<Server> m_server;
    QPointer<Server> m_copy;
    QString m_serverVersion;
    QList<ServerAuth> m_auths;
    RequestState m_state = Idle;
    QPointer<TaskGetServerInfo> m_request;
    QTimer m_timer;
    int m_dotLimit = 3;
    int m_dotCount = 0;
    QPointer<PropertyTranslator> m_authLabelTr, m_authComboTip, m_loginLabelTr, m_loginTip, m_passwordLabelTr,
        m_passwordTip, m_forcedStateTr, m_addressLabelTr, m_addressTip;
    QString m_picture;
    QPointer<ProxyStyle> m_addressStyle;
    QPointer<BlockingEditController> m_addressController;
    QPointer<QStandardItemModel> m_authModel;
    QString m_passwordFailure;
};

#endif
