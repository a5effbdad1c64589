#ifndef KSTV_TASKS_TASKREQUESTRECONNECT_H
#define KSTV_TASKS_TASKREQUESTRECONNECT_H

#include "tasks/tasknetworkrequest.h"

#include <QUrl>

/** Trades the current reconnect token of a connection for a new one and a new proxy address. */
class TaskRequestReconnect : public TaskNetworkRequest
{
    Q_OBJECT
public:
    struct Params {
        QString apiVersion;
        QUrl serverUrl;
        QString reconnectToken;  ///< the current one, sent as "token"
        QString gusid;           ///< sent as "X-KSTV-GUSID" when not empty
    };

    explicit TaskRequestReconnect(const Params &params);

    bool hasError() const { return m_hasError; }
    QString reconnectToken() const { return m_reconnectToken; }
    QString proxy() const { return m_proxy; }

    /** Old and new reconnect tokens never reach the log. */
    QString maskLogText(const QString &text) const override;

protected:
    void prepareRequest() override;
    bool isStatusAccepted(int status) const override;
    bool parseReply() override;

private:
    Params m_params;
    QUrl m_requestUrl;
    bool m_hasError = false;
    QString m_reconnectToken;
    QString m_proxy;
};

#endif
