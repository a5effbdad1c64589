// Renewal of the gateway URL: the reconnect token goes by POST to the
// reconnect URL, whose answer brings a new gateway URL and token. Failed
// requests are repeated with a growing delay, and the renewal gives up after
// a bounded time. The token only ever goes over https to a peer whose
// certificate checked out, whatever the gateway's own check says.
#ifndef KSTV_VIEWER_WSPROXY_WSPROXYRECONNECTPARAMSUPDATER_H
#define KSTV_VIEWER_WSPROXY_WSPROXYRECONNECTPARAMSUPDATER_H

#include <QByteArray>
#include <QElapsedTimer>
#include <QNetworkRequest>
#include <QObject>
#include <QPointer>
#include <QString>

class QNetworkAccessManager;
class QNetworkReply;
class QTimer;

class WSProxyReconnectParamsUpdater : public QObject
{
    Q_OBJECT
public:
    WSProxyReconnectParamsUpdater(QString reconnectUrl, QString reconnectToken, bool sslVerify, int delay,
                                  QObject *parent = nullptr);
    ~WSProxyReconnectParamsUpdater() override;

    void startAttemptsToReceiveProxyWS();
    /** A new gateway proved to work: the renewal is over and its clock stops. */
    void stopAttempts();
    /** Whether a renewal runs, between its start and stopAttempts() or giving up. */
    bool isRenewing() const { return renewalClock.isValid(); }
    QString getProxyWS() const { return proxyWS; }
    QString getReconnectToken() const { return reconnectToken; }

    void setReplyTimeout(int ms) { replyTimeout = ms; }
    /** Longest delay between two requests (the delay doubles after each failure). */
    void setMaxDelay(int ms) { maxDelay = ms; }
    /** Time after which a renewal that found no gateway gives up. */
    void setGiveUpAfter(int ms) { giveUpAfter = ms; }

Q_SIGNALS:
    void receivedProxyWS();
    /** No new gateway within the bounded time; nothing more is sent. */
    void gaveUp();

private Q_SLOTS:
    void sendPostRequest();
    void onFinishedNetworkReply(QNetworkReply *reply);
    void onReplyTimeout();

private:
    void activateReplyTimeout(QNetworkReply *reply);
    void deactivateReplyTimeout(QNetworkReply *reply);
    void clearReply();
    void retry();

    int replyTimeout = 30000;
    int delayBetweenAttemptsToGetProxyUrl;
    int currentDelay;
    int maxDelay = 30000;
    int giveUpAfter = 300000;
    bool sslVerify;
    QString proxyWS;
    QString reconnectUrl;
    QString reconnectToken;
    QByteArray body;
    QNetworkRequest request;
    QElapsedTimer renewalClock;
    QPointer<QTimer> retryTimer;
    QPointer<QNetworkReply> reply;
    QPointer<QNetworkAccessManager> manager;
};

#endif
