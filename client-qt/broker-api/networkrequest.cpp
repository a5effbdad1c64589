#include "broker-api/networkrequest.h"

#include <liblog/log.h>

#include <QMetaEnum>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QPointer>
#include <QSet>
#include <QSslError>
#include <QTimer>
#include <QUuid>

namespace {

// Process-wide defaults, written at start-up and from the settings dialog.
struct Defaults
{
    int transferTimeout = 0;
    bool ignoreSslErrors = false;
    bool followRedirects = true;
    int maxRedirects = 8;
    bool denyInsecureRedirects = true;
    // Broker replies are small JSON documents and images; anything near this
    // size is a misbehaving peer, not data.
    qint64 maxReplySize = 64 * 1024 * 1024;
};
Defaults g_defaults;

QString textOf(const QByteArray &bytes)
{
    // Up to the first NUL byte, as the log has always shown it.
    return QString::fromUtf8(bytes.constData());
}

bool isCredentialHeader(const QByteArray &name)
{
    const QByteArray lower = name.toLower();
    return lower == "authorization" || lower == "x-auth-token" || lower == "cookie" || lower.startsWith("x-kstv-");
}

} // namespace

class NetworkRequestPrivate
{
public:
    explicit NetworkRequestPrivate(NetworkRequest *q) : q(q) {}
    ~NetworkRequestPrivate()
    {
        delete firstRequest;
        delete currentRequest;
        if (reply)
            delete reply.data();
        delete manager.data();
    }

    bool startOperation();
    void connectReply();
    void restartTransferTimer();
    void onTimeout();
    void onSslErrors(const QList<QSslError> &errors);
    void onDownloadProgress(qint64 received, qint64 total);
    void onReplyFinished();
    bool followRedirect();
    QString requestSection(const QNetworkRequest *request, int flags) const;

    NetworkRequest *q;
    QPointer<QNetworkAccessManager> manager;
    QString requestId = QUuid::createUuid().toString(QUuid::WithoutBraces);
    NetworkRequest::Params params;
    int operation = NetworkRequest::GET;
    QNetworkRequest *firstRequest = nullptr;
    QNetworkRequest *currentRequest = nullptr;
    QPointer<QNetworkReply> reply;
    bool hasBody = false;
    QByteArray body;
    int redirectCount = 0;
    QUrl lastRedirectTarget;
    bool protocolUnknown = false;
    bool timedOut = false;
    bool tooManyRedirects = false;
    bool insecureRedirect = false;
    bool unsafeRedirect = false;
    bool replyTooLarge = false;
    QPointer<QTimer> timer;
    QList<QMetaObject::Connection> connections;
};

NetworkRequest::Params::Params()
    : followRedirects(g_defaults.followRedirects),
      maxRedirects(g_defaults.maxRedirects),
      denyInsecureRedirects(g_defaults.denyInsecureRedirects),
      transferTimeout(g_defaults.transferTimeout),
      ignoreSslErrors(g_defaults.ignoreSslErrors),
      maxReplySize(g_defaults.maxReplySize)
{
}

NetworkRequest::NetworkRequest(QObject *parent) : QObject(parent), d(new NetworkRequestPrivate(this))
{
    d->manager = new QNetworkAccessManager;
}

NetworkRequest::~NetworkRequest()
{
    delete d;
}

bool NetworkRequest::send(const Params &params)
{
    if (d->currentRequest)
        return false;
    d->params = params;
    d->operation = params.operation;

    QNetworkRequest request;
    request.setUrl(params.url);
    for (auto it = params.headers.cbegin(); it != params.headers.cend(); ++it)
        request.setHeader(it.key(), it.value());
    for (auto it = params.rawHeaders.cbegin(); it != params.rawHeaders.cend(); ++it)
        request.setRawHeader(it.key(), it.value());

    d->currentRequest = new QNetworkRequest(request);
    if (!d->firstRequest)
        d->firstRequest = new QNetworkRequest(request);
    // Redirects and the transfer time-out are ours, not Qt's.
    d->currentRequest->setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
    d->currentRequest->setTransferTimeout(0);

    if (!d->startOperation())
        return false;
    d->connectReply();
    return true;
}

bool NetworkRequestPrivate::startOperation()
{
    if (!manager)
        return false;
    QNetworkReply *r = nullptr;
    switch (operation) {
    case NetworkRequest::HEAD:
        r = manager->head(*currentRequest);
        break;
    case NetworkRequest::GET:
        r = manager->get(*currentRequest);
        break;
    case NetworkRequest::PUT:
        r = manager->put(*currentRequest, params.body);
        break;
    case NetworkRequest::POST:
        r = manager->post(*currentRequest, params.body);
        break;
    case NetworkRequest::PATCH:
        r = manager->sendCustomRequest(*currentRequest, QByteArrayLiteral("PATCH"), params.body);
        break;
    case NetworkRequest::DELETE:
        r = manager->deleteResource(*currentRequest);
        break;
    default:
        return false;
    }
    reply = r;
    return r != nullptr;
}

void NetworkRequestPrivate::connectReply()
{
    for (const QMetaObject::Connection &c : qAsConst(connections))
        QObject::disconnect(c);
    connections.clear();
    QNetworkReply *r = reply.data();
    connections << QObject::connect(r, &QNetworkReply::sslErrors, q, [this](const QList<QSslError> &errors) {
        restartTransferTimer();
        onSslErrors(errors);
    });
    connections << QObject::connect(r, &QNetworkReply::finished, q, [this]() {
        if (timer)
            timer->stop();
        onReplyFinished();
    });
    connections << QObject::connect(r, &QNetworkReply::downloadProgress, q, [this](qint64 received, qint64 total) {
        restartTransferTimer();
        onDownloadProgress(received, total);
    });
    connections << QObject::connect(r, &QNetworkReply::metaDataChanged, q, [this]() {
        restartTransferTimer();
        onDownloadProgress(0, reply ? reply->header(QNetworkRequest::ContentLengthHeader).toLongLong() : 0);
    });
    connections << QObject::connect(r, &QNetworkReply::uploadProgress, q, [this]() { restartTransferTimer(); });
    connections << QObject::connect(r, &QNetworkReply::encrypted, q, [this]() { restartTransferTimer(); });
    timedOut = false;
    restartTransferTimer();
}

void NetworkRequestPrivate::restartTransferTimer()
{
    if (!timer) {
        timer = new QTimer(q);
        QObject::connect(timer.data(), &QTimer::timeout, q, [this]() { onTimeout(); }, Qt::QueuedConnection);
    }
    timer->stop();
    if (params.transferTimeout <= 0)
        return;
    timer->setSingleShot(true);
    timer->setInterval(params.transferTimeout);
    // Armed from the event loop, so that a reply that finished meanwhile is left alone.
    QMetaObject::invokeMethod(timer.data(), "start", Qt::QueuedConnection);
}

void NetworkRequestPrivate::onTimeout()
{
    if (reply && !reply->isFinished()) {
        timedOut = true;
        reply->abort();
    }
}

void NetworkRequestPrivate::onDownloadProgress(qint64 received, qint64 total)
{
    if (params.maxReplySize <= 0 || !reply || reply->isFinished())
        return;
    if (received > params.maxReplySize || total > params.maxReplySize) {
        replyTooLarge = true;
        KSTV_LOG(LOG_ERROR, "Request ID %s: reply larger than %lld bytes, aborted\n",
                 requestId.toUtf8().constData(), static_cast<long long>(params.maxReplySize));
        reply->abort();
    }
}

void NetworkRequestPrivate::onSslErrors(const QList<QSslError> &errors)
{
    QString text = QStringLiteral("SSL errors total: %1\n").arg(errors.size());
    for (const QSslError &e : errors)
        text += QStringLiteral(" SSL error: %1 (%2)\n").arg(int(e.error())).arg(e.errorString());
    if (params.ignoreSslErrors && reply) {
        // The user's own choice; every error it lets through is on record.
        reply->ignoreSslErrors();
        text += QStringLiteral("SSL errors are ignored!\n");
    }
    KSTV_LOG(LOG_WARNING, "%s", text.toUtf8().constData());
}

void NetworkRequestPrivate::onReplyFinished()
{
    if (!reply)
        return;
    QNetworkReply *r = reply.data();
    hasBody = false;
    body.clear();
    if (params.maxReplySize > 0 && r->bytesAvailable() > params.maxReplySize && !replyTooLarge) {
        // It all came at once, before progress could stop it.
        replyTooLarge = true;
        KSTV_LOG(LOG_ERROR, "Request ID %s: reply larger than %lld bytes, dropped\n",
                 requestId.toUtf8().constData(), static_cast<long long>(params.maxReplySize));
    }
    if (r->isReadable() && !replyTooLarge) {
        body = r->readAll();
        hasBody = true;
    }
    QPointer<NetworkRequest> guard(q);
    Q_EMIT q->replyFinished(r);
    if (!guard)
        return;
    if (!followRedirect() && guard)
        Q_EMIT q->finished();
}

bool NetworkRequestPrivate::followRedirect()
{
    if (!reply || !params.followRedirects)
        return false;
    const int code = q->httpStatusCode();
    switch (code) {
    case 301: case 302: case 303: case 305: case 307: case 308:
        break;
    default:
        return false;
    }
    QUrl target = reply->attribute(QNetworkRequest::RedirectionTargetAttribute).toUrl();
    if (!target.isValid()) {
        protocolUnknown = true;
        lastRedirectTarget = QUrl();
        return false;
    }
    if (redirectCount >= params.maxRedirects) {
        tooManyRedirects = true;
        return false;
    }
    const QUrl from = reply->request().url();
    if (target.isRelative())
        target = from.resolved(target);
    lastRedirectTarget = target;
    const QString toScheme = target.scheme().toLower();
    if (toScheme != QLatin1String("https") && toScheme != QLatin1String("http")) {
        protocolUnknown = true;
        return false;
    }
    // Never hand a request that was sent over TLS on to plain HTTP.
    if (from.scheme().toLower() == QLatin1String("https") && toScheme == QLatin1String("http")) {
        insecureRedirect = true;
        return false;
    }
    int nextOperation = operation;
    if (code != 307 && code != 308 && operation != NetworkRequest::HEAD)
        nextOperation = NetworkRequest::GET;
    const bool crossOrigin = !NetworkRequest::keepsOrigin(from, target);
    const bool carriesBody = nextOperation == NetworkRequest::PUT || nextOperation == NetworkRequest::POST
        || nextOperation == NetworkRequest::PATCH;
    if (crossOrigin && carriesBody) {
        // The body was meant for the first origin only.
        unsafeRedirect = true;
        return false;
    }

    restartTransferTimer();
    QNetworkRequest *previous = currentRequest;
    currentRequest = new QNetworkRequest(*previous);
    currentRequest->setUrl(target);
    if (crossOrigin) {
        // Credentials and session identifiers stay with the origin they were meant for.
        const QList<QByteArray> names = currentRequest->rawHeaderList();
        for (const QByteArray &name : names) {
            if (isCredentialHeader(name))
                currentRequest->setRawHeader(name, QByteArray());
        }
        currentRequest->setHeader(QNetworkRequest::CookieHeader, QVariant());
    }
    reply->deleteLater();
    reply = nullptr;
    ++redirectCount;
    operation = nextOperation;
    if (!startOperation()) {
        // Cannot happen for a valid operation; end the exchange on the redirect response.
        delete currentRequest;
        currentRequest = previous;
        return false;
    }
    connectReply();
    QPointer<NetworkRequest> guard(q);
    Q_EMIT q->redirected(previous->url(), currentRequest->url());
    delete previous;
    return true;
}

void NetworkRequest::abort()
{
    if (d->reply && !d->reply->isFinished())
        d->reply->abort();
}

QNetworkReply *NetworkRequest::reply() const { return d->reply.data(); }

int NetworkRequest::httpStatusCode(bool *ok) const
{
    if (ok)
        *ok = false;
    if (!d->reply)
        return -1;
    const QVariant v = d->reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    bool converted = false;
    const int code = v.toInt(&converted);
    if (!v.isValid() || !converted)
        return -1;
    if (ok)
        *ok = true;
    return code;
}

QString NetworkRequest::serverHeader(bool *found) const
{
    if (found)
        *found = false;
    if (!d->reply)
        return QString();
    const QVariant v = d->reply->header(QNetworkRequest::ServerHeader);
    if (!v.isValid() || !v.canConvert<QString>())
        return QString();
    if (found)
        *found = true;
    return v.toString();
}

bool NetworkRequest::hasBody() const { return d->hasBody; }
QByteArray NetworkRequest::replyBody() const { return d->hasBody ? d->body : QByteArray(); }

bool NetworkRequest::isJsonReply() const
{
    if (!d->reply || !d->reply->isFinished())
        return false;
    const QString type = d->reply->header(QNetworkRequest::ContentTypeHeader).toString().toLower().trimmed();
    return type == QLatin1String("application/json");
}

bool NetworkRequest::isProtocolUnknown() const { return d->protocolUnknown; }
bool NetworkRequest::isTimedOut() const { return d->timedOut; }
bool NetworkRequest::keepsOrigin(const QUrl &from, const QUrl &to)
{
    if (from.host().compare(to.host(), Qt::CaseInsensitive) != 0)
        return false;
    const QString fromScheme = from.scheme().toLower();
    const QString toScheme = to.scheme().toLower();
    const auto defaultPort = [](const QString &scheme) { return scheme == QLatin1String("https") ? 443 : 80; };
    if (fromScheme == toScheme)
        return from.port(defaultPort(fromScheme)) == to.port(defaultPort(toScheme));
    // http://H to https://H, each on its scheme's default port, is the same
    // server moving to TLS.
    return fromScheme == QLatin1String("http") && toScheme == QLatin1String("https")
        && from.port(80) == 80 && to.port(443) == 443;
}

bool NetworkRequest::isTooManyRedirects() const { return d->tooManyRedirects; }
bool NetworkRequest::isInsecureRedirect() const { return d->insecureRedirect; }
bool NetworkRequest::isUnsafeRedirect() const { return d->unsafeRedirect; }
bool NetworkRequest::isReplyTooLarge() const { return d->replyTooLarge; }
int NetworkRequest::redirectCount() const { return d->redirectCount; }
QUrl NetworkRequest::lastRedirectTarget() const { return d->lastRedirectTarget; }
QString NetworkRequest::requestId() const { return d->requestId; }
const NetworkRequest::Params &NetworkRequest::params() const { return d->params; }

// Defaults ------------------------------------------------------------------

int NetworkRequest::defaultTransferTimeout() { return g_defaults.transferTimeout; }
void NetworkRequest::setDefaultTransferTimeout(int msecs) { g_defaults.transferTimeout = msecs; }
bool NetworkRequest::defaultIgnoreSslErrors() { return g_defaults.ignoreSslErrors; }
void NetworkRequest::setDefaultIgnoreSslErrors(bool ignore) { g_defaults.ignoreSslErrors = ignore; }
bool NetworkRequest::defaultFollowRedirects() { return g_defaults.followRedirects; }
void NetworkRequest::setDefaultFollowRedirects(bool follow) { g_defaults.followRedirects = follow; }
int NetworkRequest::defaultMaxRedirects() { return g_defaults.maxRedirects; }
void NetworkRequest::setDefaultMaxRedirects(int count) { g_defaults.maxRedirects = count; }
bool NetworkRequest::defaultDenyInsecureRedirects() { return g_defaults.denyInsecureRedirects; }
void NetworkRequest::setDefaultDenyInsecureRedirects(bool deny) { g_defaults.denyInsecureRedirects = deny; }
qint64 NetworkRequest::defaultMaxReplySize() { return g_defaults.maxReplySize; }
void NetworkRequest::setDefaultMaxReplySize(qint64 bytes) { g_defaults.maxReplySize = bytes; }

// Names -----------------------------------------------------------------------

TranslatableText NetworkRequest::statusText(int code, const QString &server)
{
    static const QHash<int, const char *> phrases = {
        {100, QT_TRANSLATE_NOOP("NetworkRequest", "Continue")},
        {101, QT_TRANSLATE_NOOP("NetworkRequest", "Switching Protocols")},
        {102, QT_TRANSLATE_NOOP("NetworkRequest", "Processing")},
        {103, QT_TRANSLATE_NOOP("NetworkRequest", "Early Hints")},
        {200, QT_TRANSLATE_NOOP("NetworkRequest", "OK")},
        {201, QT_TRANSLATE_NOOP("NetworkRequest", "Created")},
        {202, QT_TRANSLATE_NOOP("NetworkRequest", "Accepted")},
        {203, QT_TRANSLATE_NOOP("NetworkRequest", "Non-Authoritative Information")},
        {204, QT_TRANSLATE_NOOP("NetworkRequest", "No Content")},
        {205, QT_TRANSLATE_NOOP("NetworkRequest", "Reset Content")},
        {206, QT_TRANSLATE_NOOP("NetworkRequest", "Partial Content")},
        {207, QT_TRANSLATE_NOOP("NetworkRequest", "Multi-Status")},
        {208, QT_TRANSLATE_NOOP("NetworkRequest", "Already Reported")},
        {226, QT_TRANSLATE_NOOP("NetworkRequest", "IM Used")},
        {300, QT_TRANSLATE_NOOP("NetworkRequest", "Multiple Choices")},
        {301, QT_TRANSLATE_NOOP("NetworkRequest", "Moved Permanently")},
        {302, QT_TRANSLATE_NOOP("NetworkRequest", "Found")},
        {303, QT_TRANSLATE_NOOP("NetworkRequest", "See Other")},
        {304, QT_TRANSLATE_NOOP("NetworkRequest", "Not Modified")},
        {305, QT_TRANSLATE_NOOP("NetworkRequest", "Use Proxy")},
        {306, QT_TRANSLATE_NOOP("NetworkRequest", "Switch Proxy (Unused)")},
        {307, QT_TRANSLATE_NOOP("NetworkRequest", "Temporary Redirect")},
        {308, QT_TRANSLATE_NOOP("NetworkRequest", "Permanent Redirect")},
        {400, QT_TRANSLATE_NOOP("NetworkRequest", "Bad Request")},
        {401, QT_TRANSLATE_NOOP("NetworkRequest", "Unauthorized")},
        {402, QT_TRANSLATE_NOOP("NetworkRequest", "Payment Required")},
        {403, QT_TRANSLATE_NOOP("NetworkRequest", "Forbidden")},
        {404, QT_TRANSLATE_NOOP("NetworkRequest", "Not Found")},
        {405, QT_TRANSLATE_NOOP("NetworkRequest", "Method Not Allowed")},
        {406, QT_TRANSLATE_NOOP("NetworkRequest", "Not Acceptable")},
        {407, QT_TRANSLATE_NOOP("NetworkRequest", "Proxy Authentication Required")},
        {408, QT_TRANSLATE_NOOP("NetworkRequest", "Request Timeout")},
        {409, QT_TRANSLATE_NOOP("NetworkRequest", "Conflict")},
        {410, QT_TRANSLATE_NOOP("NetworkRequest", "Gone")},
        {411, QT_TRANSLATE_NOOP("NetworkRequest", "Length Required")},
        {412, QT_TRANSLATE_NOOP("NetworkRequest", "Precondition Failed")},
        {413, QT_TRANSLATE_NOOP("NetworkRequest", "Content Too Large")},
        {414, QT_TRANSLATE_NOOP("NetworkRequest", "URI Too Long")},
        {415, QT_TRANSLATE_NOOP("NetworkRequest", "Unsupported Media Type")},
        {416, QT_TRANSLATE_NOOP("NetworkRequest", "Range Not Satisfiable")},
        {417, QT_TRANSLATE_NOOP("NetworkRequest", "Expectation Failed")},
        {418, QT_TRANSLATE_NOOP("NetworkRequest", "I'm a teapot (Unused)")},
        {421, QT_TRANSLATE_NOOP("NetworkRequest", "Misdirected Request")},
        {422, QT_TRANSLATE_NOOP("NetworkRequest", "Unprocessable Content")},
        {423, QT_TRANSLATE_NOOP("NetworkRequest", "Locked")},
        {424, QT_TRANSLATE_NOOP("NetworkRequest", "Failed Dependency")},
        {425, QT_TRANSLATE_NOOP("NetworkRequest", "Too Early")},
        {426, QT_TRANSLATE_NOOP("NetworkRequest", "Upgrade Required")},
        {428, QT_TRANSLATE_NOOP("NetworkRequest", "Precondition Required")},
        {429, QT_TRANSLATE_NOOP("NetworkRequest", "Too Many Requests")},
        {431, QT_TRANSLATE_NOOP("NetworkRequest", "Request Header Fields Too Large")},
        {451, QT_TRANSLATE_NOOP("NetworkRequest", "Unavailable For Legal Reasons")},
        {500, QT_TRANSLATE_NOOP("NetworkRequest", "Internal Server Error")},
        {501, QT_TRANSLATE_NOOP("NetworkRequest", "Not Implemented")},
        {502, QT_TRANSLATE_NOOP("NetworkRequest", "Bad Gateway")},
        {503, QT_TRANSLATE_NOOP("NetworkRequest", "Service Unavailable")},
        {504, QT_TRANSLATE_NOOP("NetworkRequest", "Gateway Timeout")},
        {505, QT_TRANSLATE_NOOP("NetworkRequest", "HTTP Version Not Supported")},
        {506, QT_TRANSLATE_NOOP("NetworkRequest", "Variant Also Negotiates")},
        {507, QT_TRANSLATE_NOOP("NetworkRequest", "Insufficient Storage")},
        {508, QT_TRANSLATE_NOOP("NetworkRequest", "Loop Detected")},
        {510, QT_TRANSLATE_NOOP("NetworkRequest", "Not Extended")},
        {511, QT_TRANSLATE_NOOP("NetworkRequest", "Network Authentication Required")},
        {598, QT_TRANSLATE_NOOP("NetworkRequest", "Network read timeout error")},
        {599, QT_TRANSLATE_NOOP("NetworkRequest", "Network Connect Timeout Error")},
    };
    static const QHash<int, const char *> iis = {
        {440, QT_TRANSLATE_NOOP("NetworkRequest", "Login Time-out")},
        {449, QT_TRANSLATE_NOOP("NetworkRequest", "Retry With")},
        {450, QT_TRANSLATE_NOOP("NetworkRequest", "Blocked by Windows Parental Controls")},
    };
    static const QHash<int, const char *> nginx = {
        {444, QT_TRANSLATE_NOOP("NetworkRequest", "No Response")},
        {494, QT_TRANSLATE_NOOP("NetworkRequest", "Request header too large")},
        {495, QT_TRANSLATE_NOOP("NetworkRequest", "SSL Certificate Error")},
        {496, QT_TRANSLATE_NOOP("NetworkRequest", "SSL Certificate Required")},
        {497, QT_TRANSLATE_NOOP("NetworkRequest", "HTTP Request Sent to HTTPS Port")},
        {499, QT_TRANSLATE_NOOP("NetworkRequest", "Client Closed Request")},
    };
    static const QHash<int, const char *> apache = {
        {218, QT_TRANSLATE_NOOP("NetworkRequest", "This is fine")},
        {509, QT_TRANSLATE_NOOP("NetworkRequest", "Bandwidth Limit Exceeded")},
    };

    const char *phrase = phrases.value(code, nullptr);
    if (!phrase && !server.isEmpty()) {
        if (server.startsWith(QLatin1String("Microsoft-IIS")) || server.startsWith(QLatin1String("Microsoft-HTTPAPI")))
            phrase = iis.value(code, nullptr);
        else if (server.startsWith(QLatin1String("nginx")))
            phrase = nginx.value(code, nullptr);
        else if (server.startsWith(QLatin1String("Apache")))
            phrase = apache.value(code, nullptr);
    }
    if (!phrase)
        return TranslatableText();
    return TranslatableText(QByteArray(staticMetaObject.className()), QByteArray(phrase));
}

QByteArray NetworkRequest::knownHeaderName(QNetworkRequest::KnownHeaders header)
{
    static const char *const names[] = {"Content-Type", "Content-Length", "Location",
                                        "Last-Modified", "Cookie", "Set-Cookie",
                                        "Content-Disposition", "User-Agent", "Server"};
    const int index = int(header);
    if (index < 0 || index > 8)
        return QByteArray();
    return QByteArray(names[index]);
}

QString NetworkRequest::operationName(int operation)
{
    const int index = staticMetaObject.indexOfEnumerator("Operation");
    if (index < 0) {
        KSTV_LOG(LOG_CRITICAL, "FAILED NetworkRequest::Operation indexOfEnumerator\n");
        return QStringLiteral("UNKNOWN");
    }
    const char *key = staticMetaObject.enumerator(index).valueToKey(operation);
    if (!key) {
        KSTV_LOG(LOG_CRITICAL, "FAILED NetworkRequest::Operation valueToKey index %d, value %d\n", operation, index);
        return QStringLiteral("UNKNOWN");
    }
    return QString::fromLatin1(key);
}

bool NetworkRequest::isMaskedHeader(const QByteArray &name)
{
    static const QSet<QByteArray> masked = {QByteArrayLiteral("x-auth-token"), QByteArrayLiteral("authorization"),
                                            QByteArrayLiteral("set-cookie")};
    return masked.contains(name.toLower());
}

// Log texts -------------------------------------------------------------------

static QString headerValueText(const QByteArray &name, const QByteArray &value)
{
    return NetworkRequest::isMaskedHeader(name) ? QStringLiteral("*****") : textOf(value);
}

QString NetworkRequestPrivate::requestSection(const QNetworkRequest *request, int flags) const
{
    if (!request)
        return QStringLiteral("No Request");
    QString text;
    text += QStringLiteral("URL: %1").arg(request->url().toString()) + QLatin1Char('\n');
    text += QStringLiteral("Operation: %1").arg(NetworkRequest::operationName(operation)) + QLatin1Char('\n');
    text += QStringLiteral("Headers:");
    const QList<QByteArray> names = request->rawHeaderList();
    for (const QByteArray &name : names) {
        text += QLatin1Char('\n');
        text += QStringLiteral(" %1: %2").arg(textOf(name), headerValueText(name, request->rawHeader(name)));
    }
    if (!(flags & NetworkRequest::NoRequestBody)
        && (operation == NetworkRequest::PUT || operation == NetworkRequest::POST || operation == NetworkRequest::PATCH)) {
        text += QLatin1Char('\n');
        text += QStringLiteral("Body: %1").arg(textOf(params.body));
    }
    return text;
}

QString NetworkRequest::requestToString(int flags) const
{
    return QStringLiteral("Request ID (request): %1").arg(d->requestId) + QLatin1Char('\n')
        + d->requestSection(d->firstRequest, flags);
}

QString NetworkRequest::replyToString(int flags) const
{
    QString text = QStringLiteral("Request ID (reply): %1").arg(d->requestId) + QLatin1Char('\n');
    QNetworkReply *r = d->reply.data();
    if (!r)
        return text + QStringLiteral("No Reply");
    const QNetworkRequest request = r->request();
    text += QStringLiteral("REQUEST") + QLatin1Char('\n');
    text += d->requestSection(&request, flags);
    text += QStringLiteral("\nREPLY\n");
    text += QStringLiteral("URL: %1").arg(r->url().toString()) + QLatin1Char('\n');
    const int error = int(r->error());
    text += QStringLiteral("Error: %1 (%2)")
                .arg(error)
                .arg(error == 0 ? QStringLiteral("No error") : r->errorString())
        + QLatin1Char('\n');
    bool ok = false;
    const int code = httpStatusCode(&ok);
    text += QStringLiteral("Code status: ");
    if (!ok)
        text += QStringLiteral("NOT SET");
    else
        text += QStringLiteral("%1 (%2)").arg(code).arg(statusText(code, serverHeader()).untranslated());
    text += QLatin1Char('\n');
    text += QStringLiteral("Headers:") + QLatin1Char('\n');
    const QList<QByteArray> names = r->rawHeaderList();
    for (const QByteArray &name : names)
        text += QStringLiteral(" %1: %2").arg(textOf(name), headerValueText(name, r->rawHeader(name))) + QLatin1Char('\n');
    if (!(flags & NoReplyBody))
        text += QStringLiteral("Body: %1").arg(textOf(replyBody()));
    return text;
}
