// The task that performs one call of the broker's HTTP API; the base of
// every broker request task.
#ifndef KSTV_TASKS_TASKNETWORKREQUEST_H
#define KSTV_TASKS_TASKNETWORKREQUEST_H

#include "broker-api/networkrequest.h"
#include "core/translatabletext.h"
#include "tasks/task.h"

#include <QPointer>
#include <QStringList>

class JsonGadget;
class KestravonRestApi_2_0_0_error_response;
class QNetworkReply;

/**
 * Runs the steps Request (send, wait) and ParseReply (fill the results).
 * Between them a reply check turns the outcome into 1 (success), 101
 * (network error), 102 (server error) or 104 (time-out); ParseReply ends
 * with 1 or 103 (parse error). For a 4xx/5xx reply the broker's error
 * message is kept for errorText().
 *
 * A subclass supplies four hooks:
 *  - prepareRequest(): fill a NetworkRequest::Params (KestravonRestApi::
 *    initRequest, URL, body, headers) and call sendRequest(); not sending
 *    ends the task with 0.
 *  - maskLogText(): hides secrets in every text this task logs (request and
 *    reply dumps, parsed records, unparsable bodies).
 *  - isStatusAccepted(): statuses whose error replies still go to parseReply().
 *  - parseReply(): reads `request` and fills the results.
 *
 * Values registered with addLogSecret() (tickets, scramblers) are hidden in
 * every logged text as well, the task name included, in plain and
 * percent-encoded form. A logged text is cut to 4 KiB after the masking and
 * written as one line.
 */
class TaskNetworkRequest : public Task
{
    Q_OBJECT
public:
    enum Step { Request = 0, ParseReply = 1 };
    Q_ENUM(Step)
    enum Result { NetworkError = 101, ServerError = 102, ParseError = 103, TransferTimeoutError = 104 };
    Q_ENUM(Result)

    TaskNetworkRequest();
    ~TaskNetworkRequest() override;

    NetworkRequest *currentRequest() const;
    /** The final reply's HTTP status; -1 (and false) without a request object. */
    int httpStatusCode(bool *ok = nullptr) const;
    QString serverHeader(bool *found = nullptr) const;
    /** QNetworkReply::error() of the final reply; -1 without request or reply. */
    int networkError() const;
    bool hasServerError() const { return m_hasServerError; }
    int replyResult() const { return m_replyResult; }
    int parseResult() const { return m_parseResult; }
    /** The broker's message when there was one, else the text of the result. */
    TranslatableText errorText() const;
    /** The user-facing text of the results 101 to 104; empty for others. */
    static TranslatableText resultText(int result);

    /** Log-text hook: the text as it may be logged. The default returns it unchanged. */
    virtual QString maskLogText(const QString &text) const;
    /** maskLogText() and the registered secrets applied to @p text, then its first 4 KiB as one
     *  log line (control characters escaped, the bytes left out counted). */
    QString logText(const QString &text) const;

    Q_INVOKABLE int stepRequest();
    Q_INVOKABLE int stepParseReply();

Q_SIGNALS:
    /** Once for every reply of the exchange, redirects included, before finished. */
    void replyFinished(const QNetworkReply *reply);

public Q_SLOTS:
    bool terminate(int result) override;
    bool terminate() { return Task::terminate(); }

protected:
    virtual void prepareRequest();
    /** Asked only after a network or server error; true lets parseReply() run. */
    virtual bool isStatusAccepted(int status) const;
    virtual bool parseReply();

    /** A descriptor with the process-wide defaults, set up for @p operation, for @p url. */
    static NetworkRequest::Params requestParams(NetworkRequest::Operation operation, const QUrl &url,
                                                const QByteArray &body = QByteArray());
    /**
     * "X-Auth-Token" always (also empty), "X-KSTV-GUSID" when known and
     * "Last-Aggregator" when @p lastAggregator is not empty.
     */
    static void setSessionHeaders(NetworkRequest::Params &params, const QString &token, const QString &gusid,
                                  const QString &lastAggregator = QString());
    /** True when @p apiVersion is at least @p version, both normalised. */
    static bool isApiAtLeast(const QString &apiVersion, const QString &version);

    /** Creates the request object (no parent), keeps it in `request` and sends @p params. */
    void sendRequest(const NetworkRequest::Params &params);
    /** Names the task "URL=%1" with @p url, secrets hidden. */
    void setUrlName(const QUrl &url);
    /** Hides @p value in everything this task logs from now on. */
    void addLogSecret(const QString &value);
    /** "Response to text: %1" at INFO with @p record as compact JSON, through logText(). */
    void logRecord(const JsonGadget &record, const QString &pattern = QStringLiteral("Response to text: %1"));
    /** The reply body as UTF-8 text (up to a zero byte); empty without a request. */
    QString replyText() const;
    /** Sets serverErrorText from a broker detail when it is not empty. */
    void setServerErrorDetail(const QString &detail);
    /**
     * Reads the reply body as the broker's error record. When it is one, logs
     * it with @p pattern, keeps its detail for errorText(), hands the detail
     * out through @p detail and returns true.
     */
    bool parseErrorRecord(QString *detail = nullptr,
                          const QString &pattern = QStringLiteral("Response to text: %1"));
    /**
     * Reads the reply body as an answer whose "result" is not "ok". When it is
     * one, logs it, hands it out through @p record and returns true.
     */
    bool parseRefusedResult(KestravonRestApi_2_0_0_error_response *record = nullptr);
    /** Hides a ticket the broker sent in everything logged from now on and logs that it came. */
    void noteTicketReceived(const QString &ticket);

    QPointer<NetworkRequest> request;
    TranslatableText serverErrorText;

private Q_SLOTS:
    void onRequestFinished();
    void onRedirected(const QUrl &from, const QUrl &to);

private:
    int checkReply();
    void parseServerError();

    bool m_hasServerError = false;
    int m_replyResult = 0;
    int m_parseResult = 0;
    QStringList m_secrets;
};

#endif
