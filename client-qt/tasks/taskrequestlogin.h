#ifndef KSTV_TASKS_TASKREQUESTLOGIN_H
#define KSTV_TASKS_TASKREQUESTLOGIN_H

#include "tasks/taskrequestloginbase.h"

#include <QByteArray>

/** Signs a user in with a password, a Kerberos token, or both. */
class TaskRequestLogin : public TaskRequestLoginBase
{
    Q_OBJECT
public:
    struct Params {
        QString apiVersion;
        QUrl serverUrl;
        QString auth;
        QString username;
        QString password;         ///< empty for a Kerberos sign-in alone
        QByteArray kerberosToken; ///< sent as "Authorization: Negotiate <base64>" when not empty
    };

    explicit TaskRequestLogin(const Params &params);

protected:
    void prepareRequest() override;

private:
    Params m_params;
};

#endif
