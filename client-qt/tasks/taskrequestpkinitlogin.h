#ifndef KSTV_TASKS_TASKREQUESTPKINITLOGIN_H
#define KSTV_TASKS_TASKREQUESTPKINITLOGIN_H

#include "tasks/tasknetworkrequest.h"

/** First PKINIT exchange: sends the certificate and user name, receives the data to sign and the KDC request. */
class TaskRequestPkinitLogin : public TaskNetworkRequest
{
    Q_OBJECT
public:
    struct Params {
        QString url;          ///< the authenticator's "pkinit_login" URL
        QString certificate;  ///< the user's certificate, as the caller prepared it
        QString username;
    };

    explicit TaskRequestPkinitLogin(const Params &params);

    QString dataToSign() const { return m_dataToSign; }
    QString kdcReq() const { return m_kdcReq; }
    /** The broker refused, or left data to sign or the KDC request empty. */
    bool isResponseIncomplete() const { return m_dataToSign.isEmpty() || m_kdcReq.isEmpty(); }

protected:
    void prepareRequest() override;
    bool parseReply() override;

private:
    Params m_params;
    QString m_dataToSign;
    QString m_kdcReq;
};

#endif
