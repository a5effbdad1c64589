#include "tasks/tasknetworkrequest.h"

#include "broker-api/jsongadget.h"
#include "broker-api/kestravonrestapi.h"
#include "broker-api/kestravonrestapi_records_auth.h"
#include "core/versionnumber.h"

#include <liblog/log.h>
#include <liblog/log.hpp>

#include <QNetworkReply>

#include <algorithm>

namespace {

const QString kMask = QStringLiteral("*****");

// Secrets shorter than this would hide unrelated text all over a dump.
constexpr int kMinSecretLength = 4;

// What the log keeps of one text of an exchange (a dump, a record, a body): a broker's answer may
// be 16 MiB, and its first 4 KiB show what it was. The rest is counted ("... (N bytes more)").
constexpr size_t kLoggedTextBytes = 4096;

} // namespace

TaskNetworkRequest::TaskNetworkRequest() = default;

TaskNetworkRequest::~TaskNetworkRequest()
{
    if (request)
        request->deleteLater();
}

NetworkRequest *TaskNetworkRequest::currentRequest() const
{
    return request.data();
}

int TaskNetworkRequest::httpStatusCode(bool *ok) const
{
    if (!request) {
        if (ok)
            *ok = false;
        return -1;
    }
    return request->httpStatusCode(ok);
}

QString TaskNetworkRequest::serverHeader(bool *found) const
{
    if (!request) {
        if (found)
            *found = false;
        return QString();
    }
    return request->serverHeader(found);
}

int TaskNetworkRequest::networkError() const
{
    if (!request || !request->reply())
        return -1;
    return int(request->reply()->error());
}

TranslatableText TaskNetworkRequest::errorText() const
{
    if (!serverErrorText.translated().isEmpty())
        return serverErrorText;
    return resultText(result());
}

TranslatableText TaskNetworkRequest::resultText(int result)
{
    switch (result) {
    case NetworkError:
        return TranslatableText("TaskNetworkRequest", QT_TRANSLATE_NOOP("TaskNetworkRequest", "Connection error."));
    case ServerError:
        return TranslatableText("TaskNetworkRequest", QT_TRANSLATE_NOOP("TaskNetworkRequest", "Server error."));
    case ParseError:
        return TranslatableText("TaskNetworkRequest", QT_TRANSLATE_NOOP("TaskNetworkRequest", "Data parsing error."));
    case TransferTimeoutError:
        return TranslatableText("TaskNetworkRequest", QT_TRANSLATE_NOOP("TaskNetworkRequest", "Server timeout error."));
    default:
        return TranslatableText::fromString(QString());
    }
}

QString TaskNetworkRequest::maskLogText(const QString &text) const
{
    return text;
}

QString TaskNetworkRequest::logText(const QString &text) const
{
    // Masked whole before the cut, so that a secret across the cut is not left half-visible; then
    // cut and written as one line, the broker's control characters escaped (a newline in a body
    // writes no line of its own).
    QString masked = maskLogText(text);
    for (const QString &secret : m_secrets)
        masked.replace(secret, kMask);
    const QByteArray bytes = masked.toUtf8();
    return QString::fromStdString(kstv::peerText(bytes.constData(), size_t(bytes.size()), kLoggedTextBytes));
}

void TaskNetworkRequest::addLogSecret(const QString &value)
{
    if (value.size() < kMinSecretLength)
        return;
    // As written in JSON bodies and dumps, and as a URL carries it.
    const QStringList forms{value, QString::fromLatin1(QUrl::toPercentEncoding(value)),
                            QString::fromUtf8(QUrl::toPercentEncoding(value, "/:@!$&'()*+,;=")),
                            QString::fromUtf8(QUrl(QStringLiteral("http://h/") + value).toEncoded().mid(9))};
    for (const QString &form : forms) {
        if (!form.isEmpty() && !m_secrets.contains(form))
            m_secrets.append(form);
    }
    // Longest first, so that a form is never cut by a shorter one.
    std::sort(m_secrets.begin(), m_secrets.end(),
              [](const QString &a, const QString &b) { return a.size() > b.size(); });
}

void TaskNetworkRequest::setUrlName(const QUrl &url)
{
    setName(logText(QStringLiteral("URL=%1").arg(url.toString())));
}

void TaskNetworkRequest::logRecord(const JsonGadget &record, const QString &pattern)
{
    logStep(logText(pattern.arg(QString::fromUtf8(record.toJson(false)))), LOG_INFO);
}

QString TaskNetworkRequest::replyText() const
{
    if (!request)
        return QString();
    const QByteArray body = request->replyBody();
    const int zero = body.indexOf('\0');
    return QString::fromUtf8(zero < 0 ? body : body.left(zero));
}

void TaskNetworkRequest::setServerErrorDetail(const QString &detail)
{
    if (!detail.isEmpty())
        serverErrorText = TranslatableText::fromString(detail);
}

bool TaskNetworkRequest::parseErrorRecord(QString *detail, const QString &pattern)
{
    if (!request)
        return false;
    KestravonRestApi_4_0_0_error refusal;
    if (!refusal.fromJson(request->replyBody()))
        return false;
    logRecord(refusal, pattern);
    setServerErrorDetail(refusal.detail);
    if (detail)
        *detail = refusal.detail;
    return true;
}

bool TaskNetworkRequest::parseRefusedResult(KestravonRestApi_2_0_0_error_response *record)
{
    if (!request)
        return false;
    KestravonRestApi_2_0_0_error_response refusal;
    if (!refusal.fromJson(request->replyBody()) || refusal.result == QLatin1String("ok"))
        return false;
    logRecord(refusal);
    if (record)
        *record = refusal;
    return true;
}

void TaskNetworkRequest::noteTicketReceived(const QString &ticket)
{
    addLogSecret(ticket);
    logStep(QStringLiteral("Ticket received [%1]").arg(kMask), LOG_INFO);
}

void TaskNetworkRequest::prepareRequest() {}

bool TaskNetworkRequest::isStatusAccepted(int status) const
{
    return status == 200;
}

bool TaskNetworkRequest::parseReply()
{
    return false;
}

NetworkRequest::Params TaskNetworkRequest::requestParams(NetworkRequest::Operation operation, const QUrl &url,
                                                       const QByteArray &body)
{
    NetworkRequest::Params params;
    KestravonRestApi::initRequest(operation, params);
    params.url = url;
    params.body = body;
    return params;
}

void TaskNetworkRequest::setSessionHeaders(NetworkRequest::Params &params, const QString &token, const QString &gusid,
                                           const QString &lastAggregator)
{
    // A null value would remove the header; the broker expects it also when empty.
    QByteArray value = token.toLatin1();
    if (value.isNull())
        value = QByteArray("", 0);
    params.rawHeaders.insert(QByteArrayLiteral("X-Auth-Token"), value);
    if (!gusid.isEmpty())
        params.rawHeaders.insert(QByteArrayLiteral("X-KSTV-GUSID"), gusid.toLatin1());
    KestravonRestApi::setLastAggregator(params.rawHeaders, lastAggregator);
}

bool TaskNetworkRequest::isApiAtLeast(const QString &apiVersion, const QString &version)
{
    return VersionNumber::compare(VersionNumber::fromString(apiVersion).normalized(),
                                  VersionNumber::fromString(version).normalized())
           >= 0;
}

void TaskNetworkRequest::sendRequest(const NetworkRequest::Params &params)
{
    if (request)
        request->deleteLater();
    request = new NetworkRequest();
    if (!request->send(params)) {
        // An exchange that never starts would never finish: end the task instead.
        logStep(QStringLiteral("Request not sent"), LOG_ERROR);
        request->deleteLater();
        request = nullptr;
    }
}

int TaskNetworkRequest::stepRequest()
{
    prepareRequest();
    if (!request) {
        finishWithResult(Unknown);
        return Unknown;
    }
    logStep(logText(request->requestToString(0)), LOG_INFO);
    setStepPending(true);
    connect(request.data(), &NetworkRequest::finished, this, &TaskNetworkRequest::onRequestFinished);
    connect(request.data(), &NetworkRequest::replyFinished, this, &TaskNetworkRequest::replyFinished);
    connect(request.data(), &NetworkRequest::redirected, this, &TaskNetworkRequest::onRedirected);
    return Success;
}

void TaskNetworkRequest::onRedirected(const QUrl &from, const QUrl &to)
{
    logStep(logText(QStringLiteral("Redirected from [%1] to [%2]").arg(from.toString(), to.toString())), LOG_INFO);
}

void TaskNetworkRequest::onRequestFinished()
{
    if (!request) {
        finishWithResult(Unknown);
        finishStep(Unknown);
        return;
    }
    logStep(logText(request->replyToString(0)), LOG_INFO);
    const int code = checkReply();
    bool proceed;
    if (code == NetworkError || code == ServerError)
        proceed = isStatusAccepted(httpStatusCode());
    else
        proceed = isSuccess(code);
    if (proceed)
        setResult(code);
    else
        finishWithResult(code);
    finishStep(code);
}

int TaskNetworkRequest::checkReply()
{
    if (!request) {
        logStep(QStringLiteral("No Reqest"), LOG_ERROR);
        return Unknown;
    }
    QNetworkReply *reply = request->reply();
    if (!reply) {
        logStep(QStringLiteral("No Reply"), LOG_ERROR);
        return Unknown;
    }
    const int error = int(reply->error());
    if (error == QNetworkReply::OperationCanceledError && request->isTimedOut()) {
        m_replyResult = TransferTimeoutError;
        logStep(QStringLiteral("Network transfer timeout error"), LOG_ERROR);
        return TransferTimeoutError;
    }
    const int status = httpStatusCode();
    if (status >= 400 && status <= 599)
        parseServerError();

    const bool networkFailure = (error >= 1 && error <= 99) || (error >= 101 && error <= 199)
                                || (error >= 301 && error <= 399) || request->isProtocolUnknown()
                                || request->isTooManyRedirects() || request->isInsecureRedirect()
                                || request->isUnsafeRedirect();
    if (!networkFailure) {
        if ((error >= 201 && error <= 299) || (error >= 401 && error <= 499)) {
            m_replyResult = ServerError;
            logStep(QStringLiteral("Server error %1").arg(error), LOG_ERROR);
            return ServerError;
        }
        if (status == 200) {
            m_replyResult = Success;
            return Success;
        }
        m_replyResult = ServerError;
        logStep(QStringLiteral("Status code error %1").arg(status), LOG_ERROR);
        return ServerError;
    }

    m_replyResult = NetworkError;
    if (request->isProtocolUnknown())
        logStep(QStringLiteral("Network error: Protocol Unknown"), LOG_ERROR);
    if (request->isTooManyRedirects())
        logStep(QStringLiteral("Network error: Redirects too many"), LOG_ERROR);
    else if (request->isInsecureRedirect())
        logStep(QStringLiteral("Network error: Redirect insecure"), LOG_ERROR);
    else if (request->isUnsafeRedirect())
        logStep(QStringLiteral("Network error: Redirect unsafe"), LOG_ERROR);
    else
        logStep(QStringLiteral("Network error %1").arg(error), LOG_ERROR);
    return NetworkError;
}

void TaskNetworkRequest::parseServerError()
{
    m_hasServerError = false;
    KestravonRestApi_4_0_0_error record;
    if (record.fromJson(request->replyBody())) {
        const TranslatableText detail = TranslatableText::fromString(record.detail);
        if (!detail.translated().isEmpty()) {
            serverErrorText = detail;
            m_hasServerError = true;
            return;
        }
    }
    const int status = httpStatusCode();
    const TranslatableText phrase = NetworkRequest::statusText(status, serverHeader());
    if (!phrase.translated().isEmpty()) {
        serverErrorText = TranslatableText("TaskNetworkRequest",
                                           QT_TRANSLATE_NOOP("TaskNetworkRequest", "Connection error: %1 - %2."),
                                           {TranslatableText::fromString(QString::number(status)), phrase});
    }
}

int TaskNetworkRequest::stepParseReply()
{
    const bool ok = parseReply();
    if (ok)
        logStep(QStringLiteral("Response PARSED: %1").arg(QStringLiteral("OK")), LOG_INFO);
    else
        logStep(QStringLiteral("Response PARSED: %1").arg(QStringLiteral("ERROR")), LOG_ERROR);
    if (ok) {
        m_parseResult = Success;
        finishWithResult(Success);
        return Success;
    }
    m_parseResult = ParseError;
    // The body may hold what the hooks mask (tokens, passwords, tickets).
    logStep(logText(QStringLiteral("Can't parse: %1").arg(replyText())), LOG_ERROR);
    finishWithResult(ParseError);
    return ParseError;
}

bool TaskNetworkRequest::terminate(int result)
{
    if (currentStep() == Request && request && isRunning()) {
        disconnect(request.data(), nullptr, this, nullptr);
        request->abort();
    }
    return Task::terminate(result);
}
