// One request to a workplace's session agent: an HTTP POST sent directly,
// or the whole HTTP/1.0 request in one binary WebSocket message through the
// agent's WebSocket proxy.
#ifndef KSTV_TASKS_TASKAGENTREQUEST_H
#define KSTV_TASKS_TASKAGENTREQUEST_H

#include "broker-api/httpmessageparser.h"
#include "broker-api/networkrequest.h"
#include "tasks/task.h"

#include <QPointer>
#include <QSslError>

class QTimer;
class QWebSocket;

/**
 * Steps: SetTimeout (when a limit applies), then SendRequest, or OpenWS and
 * SendWSMessage when a proxy URL is given. The result is parseReply()'s, or
 * Timeout (101) when the limit passes first, or WSError (102) when the
 * WebSocket closes before the reply is complete.
 *
 * TLS certificates are verified on both paths; they are ignored only when
 * the user chose so for the whole client (NetworkRequest's default). Every
 * request and reply dump goes through maskLogText().
 */
class TaskAgentRequest : public Task
{
    Q_OBJECT
public:
    enum Step { SetTimeout = 0, SendRequest = 1, OpenWS = 2, SendWSMessage = 3 };
    Q_ENUM(Step)
    enum Result { Timeout = 101, WSError = 102 };
    Q_ENUM(Result)

    struct Params
    {
        QString api;    ///< the agent's API URL
        QString proxy;  ///< ws:// or wss:// URL carrying the request; empty: plain HTTP
        QString gusid;  ///< "X-KSTV-GUSID", left out when empty
        QString ursi;   ///< "X-KSTV-URSI", left out when empty
        int timeout = 0;///< seconds for the whole task; 0 or less: the request default
    };

    explicit TaskAgentRequest(const Params &params);
    ~TaskAgentRequest() override;

    QList<int> steps() const override;

    virtual QString maskLogText(const QString &text) const;
    virtual QByteArray requestBody() const;
    virtual NetworkRequest::Params requestParams() const;
    virtual int parseReply() = 0;

    /** The reply's status; 0 without a readable reply. */
    int replyStatusCode() const;
    /** The reply's body; empty without a readable reply. */
    QByteArray replyBody() const;

    /** The bytes of the HTTP/1.0 request sent inside the WebSocket message. */
    QByteArray webSocketMessage() const;
    /** The limit in milliseconds (0: none). */
    int effectiveTimeout() const { return m_timeoutMs; }

    /** "blowfish:" and the lower-case hex of the padded Blowfish-ECB sealing of
     *  @p secret under @p serverId without its "-"; "blowfish:" alone when the
     *  cipher yields nothing. */
    static QString sealSecret(const QString &secret, const QString &serverId);

    Q_INVOKABLE int stepSetTimeout();
    Q_INVOKABLE int stepSendRequest();
    Q_INVOKABLE int stepOpenWS();
    Q_INVOKABLE int stepSendWSMessage();

private:
    void onRequestFinished();
    void onSocketStateChanged(int state);
    void onSslErrors(const QList<QSslError> &errors);
    void onBinaryMessage(const QByteArray &message);
    void finishWith(int result);

    Params m_params;
    int m_timeoutMs = 0;
    QPointer<QTimer> m_timer;
    QPointer<NetworkRequest> m_request;
    QPointer<QWebSocket> m_socket;
    HttpMessageParser m_parser;
    bool m_parserDone = false;
};

#endif
