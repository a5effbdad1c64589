#include "tasks/taskagentrequest.h"

#include "broker-api/kestravonrestapi.h"
#include "core/qblowfish.h"

#include <liblog/log.h>

#include <QDebug>
#include <QMetaType>
#include <QNetworkProxy>
#include <QNetworkProxyFactory>
#include <QNetworkProxyQuery>
#include <QTimer>
#include <QWebSocket>

namespace {
int registerSocketState()
{
    return qRegisterMetaType<QAbstractSocket::SocketState>("QAbstractSocket::SocketState");
}
} // namespace

TaskAgentRequest::TaskAgentRequest(const Params &params) : m_params(params)
{
    registerSocketState();
    m_timeoutMs = params.timeout > 0 ? params.timeout * 1000 : qMax(0, NetworkRequest::defaultTransferTimeout());
}

TaskAgentRequest::~TaskAgentRequest()
{
    if (m_timer)
        m_timer->deleteLater();
    if (m_request)
        m_request->deleteLater();
    if (m_socket)
        m_socket->deleteLater();
}

QList<int> TaskAgentRequest::steps() const
{
    QList<int> list;
    if (m_timeoutMs > 0)
        list << SetTimeout;
    if (!m_params.proxy.isEmpty())
        list << OpenWS << SendWSMessage;
    else
        list << SendRequest;
    return list;
}

QString TaskAgentRequest::maskLogText(const QString &text) const
{
    return text;
}

QByteArray TaskAgentRequest::requestBody() const
{
    return QByteArray();
}

NetworkRequest::Params TaskAgentRequest::requestParams() const
{
    NetworkRequest::Params params;
    KestravonRestApi::initRequest(NetworkRequest::POST, params);
    params.url = QUrl(m_params.api);
    params.body = requestBody();
    params.transferTimeout = m_timeoutMs;
    // Verified unless the user chose to ignore certificate errors.
    params.ignoreSslErrors = NetworkRequest::defaultIgnoreSslErrors();
    if (!m_params.gusid.isEmpty())
        params.rawHeaders.insert(QByteArrayLiteral("X-KSTV-GUSID"), m_params.gusid.toLatin1());
    if (!m_params.ursi.isEmpty())
        params.rawHeaders.insert(QByteArrayLiteral("X-KSTV-URSI"), m_params.ursi.toLatin1());
    return params;
}

int TaskAgentRequest::replyStatusCode() const
{
    if (!m_params.proxy.isEmpty())
        return m_parserDone && !m_parser.hasError() && m_parser.isComplete() ? m_parser.statusCode() : 0;
    return m_request && m_request->reply() ? m_request->httpStatusCode() : 0;
}

QByteArray TaskAgentRequest::replyBody() const
{
    if (!m_params.proxy.isEmpty())
        return m_parserDone && !m_parser.hasError() && m_parser.isComplete() ? m_parser.body() : QByteArray();
    return m_request && m_request->reply() ? m_request->replyBody() : QByteArray();
}

QString TaskAgentRequest::sealSecret(const QString &secret, const QString &serverId)
{
    QString key = serverId;
    key.remove(QLatin1Char('-'));
    QBlowfish cipher(key.toUtf8());
    cipher.setPaddingEnabled(true);
    const QByteArray sealed = secret.isEmpty() || key.isEmpty() ? QByteArray() : cipher.encrypted(secret.toUtf8());
    return QStringLiteral("blowfish:") + QString::fromLatin1(sealed.toHex());
}

QByteArray TaskAgentRequest::webSocketMessage() const
{
    const NetworkRequest::Params params = requestParams();
    QByteArray m;
    m += "POST " + params.url.path(QUrl::FullyDecoded).toUtf8() + " HTTP/1.0\r\n";
    m += "Host: " + params.url.host(QUrl::FullyDecoded).toUtf8() + "\r\n";
    for (auto it = params.headers.cbegin(); it != params.headers.cend(); ++it)
        m += NetworkRequest::knownHeaderName(it.key()) + ": " + it.value().toString().toUtf8() + "\r\n";
    for (auto it = params.rawHeaders.cbegin(); it != params.rawHeaders.cend(); ++it)
        m += it.key() + ": " + it.value() + "\r\n";
    m += "Content-Length: " + QByteArray::number(params.body.size()) + "\r\n";
    m += "\r\n";
    m += params.body;
    return m;
}

void TaskAgentRequest::finishWith(int result)
{
    finishWithResult(result);
    finishStep(result);
}

int TaskAgentRequest::stepSetTimeout()
{
    auto *timer = new QTimer(this);
    timer->setSingleShot(true);
    timer->setInterval(m_timeoutMs);
    m_timer = timer;
    QPointer<TaskAgentRequest> self(this);
    connect(timer, &QTimer::timeout, this, [self, timer]() {
        if (!self || !self->isRunning())
            return;
        self->log(QStringLiteral("Task timeout"), LOG_WARNING);
        self->terminate(Timeout);
        timer->deleteLater();
    });
    logStep(QStringLiteral("Timeout - %1 msecs").arg(m_timeoutMs), LOG_INFO);
    timer->start();
    return Success;
}

int TaskAgentRequest::stepSendRequest()
{
    auto *request = new NetworkRequest;
    m_request = request;
    connect(request, &NetworkRequest::finished, this, &TaskAgentRequest::onRequestFinished);
    const NetworkRequest::Params params = requestParams();
    setStepPending(true);
    request->send(params);
    logStep(maskLogText(request->requestToString()), LOG_INFO);
    return Success;
}

void TaskAgentRequest::onRequestFinished()
{
    if (!isRunning() || currentStep() != SendRequest)
        return;
    int result = Failure;
    if (m_request && m_request->reply()) {
        logStep(maskLogText(m_request->replyToString()), LOG_INFO);
        result = parseReply();
    }
    if (m_request)
        m_request->deleteLater();
    finishWith(result);
}

int TaskAgentRequest::stepOpenWS()
{
    auto *socket = new QWebSocket(QString(), QWebSocketProtocol::VersionLatest);
    m_socket = socket;
    connect(socket, &QWebSocket::sslErrors, this, &TaskAgentRequest::onSslErrors);
    connect(socket, &QWebSocket::stateChanged, this,
            [this](QAbstractSocket::SocketState state) { onSocketStateChanged(int(state)); }, Qt::QueuedConnection);
    setStepPending(true);

    QNetworkProxy proxy(QNetworkProxy::NoProxy);
    const QList<QNetworkProxy> proxies = QNetworkProxyFactory::proxyForQuery(QNetworkProxyQuery(QUrl(m_params.proxy)));
    if (!proxies.isEmpty())
        proxy = proxies.first();
    QNetworkProxy shown = proxy;
    shown.setCapabilities(QNetworkProxy::Capabilities());
    QString proxyText;
    QDebug(&proxyText).nospace() << shown;
    logStep(QStringLiteral("ws open, proxy [%1], url [%2]\n").arg(proxyText, m_params.proxy), LOG_INFO);
    socket->setProxy(proxy);
    socket->open(QUrl(m_params.proxy));
    return Success;
}

void TaskAgentRequest::onSslErrors(const QList<QSslError> &errors)
{
    QString text = QStringLiteral("SSL errors total: %1\n").arg(errors.size());
    for (const QSslError &e : errors)
        text += QStringLiteral(" SSL error: %1 (%2)\n").arg(int(e.error())).arg(e.errorString());
    if (NetworkRequest::defaultIgnoreSslErrors()) {
        text += QStringLiteral("SSL errors are ignored!\n");
        if (m_socket)
            m_socket->ignoreSslErrors();
        log(text, LOG_WARNING);
    } else {
        text += QStringLiteral("SSL errors are not ignored: the connection is refused\n");
        log(text, LOG_ERROR);
    }
}

void TaskAgentRequest::onSocketStateChanged(int state)
{
    if (!isRunning())
        return;
    log(QStringLiteral("Socket State changed: %1").arg(state), LOG_INFO);
    if (state == QAbstractSocket::UnconnectedState || state == QAbstractSocket::ClosingState) {
        QPointer<TaskAgentRequest> self(this);
        QTimer::singleShot(0, this, [self]() {
            if (!self || !self->isRunning())
                return;
            // A reply that ends with the connection is complete now.
            if (self->currentStep() == SendWSMessage && !self->m_parserDone) {
                self->m_parser.parse(QByteArray());
                if (self->m_parser.isComplete() && self->m_parser.isValid()) {
                    self->m_parserDone = true;
                    self->finishWith(self->parseReply());
                    return;
                }
            }
            self->finishWith(WSError);
        });
    } else if (state == QAbstractSocket::ConnectedState && currentStep() == OpenWS) {
        finishStep(Success);
    }
}

int TaskAgentRequest::stepSendWSMessage()
{
    const QByteArray message = webSocketMessage();
    logStep(QStringLiteral("SEND:\n%1").arg(maskLogText(QString::fromUtf8(message))), LOG_INFO);
    if (!m_socket)
        return Failure;
    connect(m_socket.data(), &QWebSocket::binaryMessageReceived, this, &TaskAgentRequest::onBinaryMessage);
    setStepPending(true);
    m_socket->sendBinaryMessage(message);
    return Success;
}

void TaskAgentRequest::onBinaryMessage(const QByteArray &message)
{
    if (!isRunning() || m_parserDone) {
        KSTV_LOG(LOG_ERROR, "Received SSA/SSO web socket message, but TaskAgentRequest object is already gone\n");
        return;
    }
    logStep(QStringLiteral("RECEIVED:\n%1").arg(maskLogText(QString::fromUtf8(message))), LOG_INFO);
    m_parser.parse(message);
    if (m_parser.isComplete() || m_parser.hasError()) {
        m_parserDone = true;
        finishWith(parseReply());
    }
}
