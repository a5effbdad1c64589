#include "wsproxy/wsproxyreconnectparamsupdater.h"

#include <liblog/log.hpp>

#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QTimer>
#include <QUrl>

WSProxyReconnectParamsUpdater::WSProxyReconnectParamsUpdater(QString reconnectUrl, QString reconnectToken,
                                                             bool sslVerify, int delay, QObject *parent)
    : QObject(parent), delayBetweenAttemptsToGetProxyUrl(delay), currentDelay(delay), sslVerify(sslVerify),
      reconnectUrl(std::move(reconnectUrl)), reconnectToken(std::move(reconnectToken))
{
}

WSProxyReconnectParamsUpdater::~WSProxyReconnectParamsUpdater()
{
    delete retryTimer.data();
    if (manager)
        manager->disconnect(this);
    if (reply) {
        reply->disconnect(this);
        if (!reply->isFinished())
            reply->abort();
        reply->deleteLater();
    }
    if (manager)
        manager->deleteLater();
}

void WSProxyReconnectParamsUpdater::startAttemptsToReceiveProxyWS()
{
    request = QNetworkRequest(QUrl(reconnectUrl));
    request.setHeader(QNetworkRequest::ContentTypeHeader, QStringLiteral("application/json"));
    // No redirect may carry the token elsewhere.
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
    if (!manager) {
        manager = new QNetworkAccessManager();
        connect(manager, &QNetworkAccessManager::finished, this, &WSProxyReconnectParamsUpdater::onFinishedNetworkReply);
    }
    body = QJsonDocument(QJsonObject{{QStringLiteral("token"), reconnectToken}}).toJson();
    if (!retryTimer) {
        retryTimer = new QTimer();
        retryTimer->setSingleShot(true);
        connect(retryTimer, &QTimer::timeout, this, &WSProxyReconnectParamsUpdater::sendPostRequest);
    }
    if (!renewalClock.isValid()) {
        renewalClock.start();
        currentDelay = delayBetweenAttemptsToGetProxyUrl;
    } else if (renewalClock.elapsed() >= giveUpAfter) {
        // Gateways that are handed out but never answer end the renewal too.
        KSTV_LOG(LOG_ERROR, "[WSProxyReconnectParamsUpdater] No working proxyWS after %d s; the renewal stops.\n",
                 giveUpAfter / 1000);
        renewalClock.invalidate();
        emit gaveUp();
        return;
    }
    retryTimer->start(100);
}

void WSProxyReconnectParamsUpdater::stopAttempts()
{
    renewalClock.invalidate();
    currentDelay = delayBetweenAttemptsToGetProxyUrl;
    if (retryTimer)
        retryTimer->stop();
}

void WSProxyReconnectParamsUpdater::clearReply()
{
    if (!reply)
        return;
    deactivateReplyTimeout(reply);
    reply->disconnect(this);
    QNetworkReply *r = reply;
    reply = nullptr;
    if (!r->isFinished())
        r->abort();
    r->deleteLater();
}

void WSProxyReconnectParamsUpdater::sendPostRequest()
{
    clearReply();
    if (QUrl(reconnectUrl).scheme().compare(QLatin1String("https"), Qt::CaseInsensitive) != 0) {
        KSTV_LOG(LOG_ERROR, "[WSProxyReconnectParamsUpdater] The reconnect URL is not https; the token is not sent.\n");
        renewalClock.invalidate();
        emit gaveUp();
        return;
    }
    reply = manager->post(request, body);
    activateReplyTimeout(reply);
    KSTV_LOG(LOG_INFO, "[WSProxyReconnectParamsUpdater] The POST request has been sent to get a new proxyWS and "
                       "reconnectToken\n");
    if (!sslVerify) {
        // The gateway's check is off, but the token still only goes to a
        // verified peer: TLS errors of this request are never ignored.
        KSTV_LOG(LOG_INFO, "[WSProxyReconnectParamsUpdater] The certificate of the reconnect service is checked "
                           "even though the gateway's check is off\n");
    }
}

void WSProxyReconnectParamsUpdater::activateReplyTimeout(QNetworkReply *r)
{
    auto *timer = new QTimer(r);
    timer->setSingleShot(true);
    connect(timer, &QTimer::timeout, this, &WSProxyReconnectParamsUpdater::onReplyTimeout);
    timer->start(replyTimeout);
}

void WSProxyReconnectParamsUpdater::deactivateReplyTimeout(QNetworkReply *r)
{
    if (!r)
        return;
    if (auto *timer = r->findChild<QTimer *>(QString(), Qt::FindDirectChildrenOnly)) {
        if (timer->isActive())
            timer->stop();
    }
}

void WSProxyReconnectParamsUpdater::onReplyTimeout()
{
    auto *timer = qobject_cast<QTimer *>(sender());
    if (!timer)
        return;
    timer->deleteLater();
    KSTV_LOG(LOG_INFO, "[WSProxyReconnectParamsUpdater] Timeout has been triggered for reply! \n");
    if (auto *r = qobject_cast<QNetworkReply *>(timer->parent()))
        r->abort();
}

void WSProxyReconnectParamsUpdater::onFinishedNetworkReply(QNetworkReply *r)
{
    if (!r) {
        KSTV_LOG(LOG_ERROR, "[WSProxyReconnectParamsUpdater] Finished network reply: reply is nullptr.\n");
        return;
    }
    deactivateReplyTimeout(r);
    r->deleteLater();
    // A reply given up for a newer request ends here.
    if (r != reply)
        return;
    reply = nullptr;
    if (r->error() != QNetworkReply::NoError) {
        KSTV_LOG(LOG_INFO, "[WSProxyReconnectParamsUpdater] Finished network reply: %s.\n",
                 r->errorString().toUtf8().constData());
        retry();
        return;
    }
    QByteArray data = r->readAll();
    const int zero = data.indexOf('\0');
    if (zero >= 0)
        data.truncate(zero);
    const QJsonDocument doc = QJsonDocument::fromJson(QString::fromUtf8(data).toUtf8());
    if (!doc.isObject()) {
        KSTV_LOG(LOG_INFO, "[WSProxyReconnectParamsUpdater] Finished network reply: Error reading the received "
                           "information.\n");
        retry();
        return;
    }
    const QJsonObject o = doc.object();
    const QString proxy = o.value(QStringLiteral("proxy")).toString();
    const QString token = o.value(QStringLiteral("reconnectToken")).toString();
    if (proxy.isEmpty() || token.isEmpty()) {
        KSTV_LOG(LOG_INFO, "[WSProxyReconnectParamsUpdater] Finished network reply: The proxy server and the token "
                           "are empty.\n");
        retry();
        return;
    }
    KSTV_LOG(LOG_INFO, "[WSProxyReconnectParamsUpdater] Finished network reply: New proxyWS has been received.\n");
    proxyWS = proxy;
    reconnectToken = token;
    emit receivedProxyWS();
}

void WSProxyReconnectParamsUpdater::retry()
{
    if (renewalClock.isValid() && renewalClock.elapsed() >= giveUpAfter) {
        KSTV_LOG(LOG_ERROR, "[WSProxyReconnectParamsUpdater] No new proxyWS after %d s; the renewal stops.\n",
                 giveUpAfter / 1000);
        renewalClock.invalidate();
        emit gaveUp();
        return;
    }
    KSTV_LOG(LOG_INFO, "[WSProxyReconnectParamsUpdater] Finished network reply: Preparing to resend the request.\n");
    if (retryTimer)
        retryTimer->start(currentDelay);
    currentDelay = qMin(currentDelay * 2, qMax(maxDelay, delayBetweenAttemptsToGetProxyUrl));
}
