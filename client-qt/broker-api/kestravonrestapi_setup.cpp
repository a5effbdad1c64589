#include "broker-api/kestravonrestapi.h"

#include <QCoreApplication>
#include <QLocale>
#include <QNetworkReply>

void KestravonRestApi::initRequest(NetworkRequest::Operation operation, NetworkRequest::Params &params)
{
    static const QByteArray json = QByteArrayLiteral("application/json");
    static const QString jsonUtf8 = QStringLiteral("application/json; charset=utf-8");

    params.operation = operation;
    switch (operation) {
    case NetworkRequest::GET:
        params.rawHeaders.insert(QByteArrayLiteral("Accept"), json);
        break;
    case NetworkRequest::PUT:
    case NetworkRequest::POST:
        params.headers.insert(QNetworkRequest::ContentTypeHeader, jsonUtf8);
        break;
    case NetworkRequest::PATCH:
        params.rawHeaders.insert(QByteArrayLiteral("Accept"), json);
        params.headers.insert(QNetworkRequest::ContentTypeHeader, jsonUtf8);
        break;
    case NetworkRequest::HEAD:
    case NetworkRequest::DELETE:
        break;
    }
    params.headers.insert(QNetworkRequest::UserAgentHeader, userAgentString());
    params.rawHeaders.insert(QByteArrayLiteral("Accept-Language"), acceptLanguage());
}

QByteArray KestravonRestApi::acceptLanguage()
{
    QString name = QLocale().name();
    name.replace(QLatin1Char('_'), QLatin1Char('-'));
    QStringList list;
    if (name != QLatin1String("C")) {
        list.append(name);
        if (!name.startsWith(QLatin1String("en-"))) {
            const QStringList parts = name.split(QLatin1Char('-'));
            if (parts.size() > 1)
                list.append(parts.first());
        }
    }
    list.append(QStringLiteral("en"));
    list.append(QStringLiteral("*"));
    return list.join(QLatin1Char(',')).toLatin1();
}

QString KestravonRestApi::osInfo()
{
    // The broker keys its client statistics on this text.
    return QStringLiteral("Windows");
}

QString KestravonRestApi::userAgentString()
{
    QString agent = QStringLiteral(
        "Mozilla/5.0 ({OS_INFO}) AppleWebKit/537.21 (KHTML, like Gecko) {APPLICATION_NAME}/{VERSION} (QtWebKitWidgets)");
    agent.replace(QLatin1String("{OS_INFO}"), osInfo());
    agent.replace(QLatin1String("{APPLICATION_NAME}"), QCoreApplication::applicationName());
    agent.replace(QLatin1String("{VERSION}"), QCoreApplication::applicationVersion());
    return agent;
}

QString KestravonRestApi::lastAggregator(const QNetworkReply *reply, bool *found)
{
    static const QByteArray header = QByteArrayLiteral("Last-Aggregator");
    if (found)
        *found = false;
    if (!reply || !reply->hasRawHeader(header))
        return QString();
    if (found)
        *found = true;
    return QString::fromUtf8(reply->rawHeader(header));
}

bool KestravonRestApi::setLastAggregator(QMap<QByteArray, QByteArray> &rawHeaders, const QString &value)
{
    if (value.isEmpty())
        return false;
    rawHeaders.insert(QByteArrayLiteral("Last-Aggregator"), value.toUtf8());
    return true;
}
