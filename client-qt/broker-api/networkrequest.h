// One HTTP exchange with the broker (or any HTTP peer).
#ifndef KSTV_BROKER_API_NETWORKREQUEST_H
#define KSTV_BROKER_API_NETWORKREQUEST_H

#include "core/translatabletext.h"

#include <QByteArray>
#include <QMap>
#include <QNetworkRequest>
#include <QObject>
#include <QUrl>
#include <QVariant>

class QNetworkReply;
class NetworkRequestPrivate;

/**
 * Sends one request described by a Params record, follows redirects itself,
 * watches the transfer with an inactivity timer, reports (or, when the user
 * chose so, ignores) SSL errors and keeps the final reply and its body.
 *
 * Use: construct, fill a default-constructed Params, connect to finished()
 * (and replyFinished()/redirected() if wanted), send(); after finished() read
 * the outcome flags, httpStatusCode(), reply(), replyBody(). One object serves
 * one exchange; delete it when done.
 *
 * Redirects are followed hop by hop (301, 302, 303, 305, 307, 308). A hop to
 * another origin (scheme, host or port) drops "Authorization",
 * "X-Auth-Token", every "X-KSTV-" header and cookies; such a hop never
 * carries the body along (a 307/308 of a request with a body to another
 * origin is refused, see isUnsafeRedirect()). A hop from https to http is
 * always refused.
 */
class NetworkRequest : public QObject
{
    Q_OBJECT
public:
    // A fixed underlying type: any int a caller passes is a value of the type,
    // so an unknown operation is reported rather than undefined.
    enum Operation : int { HEAD = 1, GET = 2, PUT = 3, POST = 4, PATCH = 5, DELETE = 6 };
    Q_ENUM(Operation)

    enum DumpFlag { NoRequestBody = 1, NoReplyBody = 2 };

    /** The request descriptor; defaults are read from the process-wide defaults when it is made. */
    struct Params
    {
        Params();

        Operation operation = GET;
        QUrl url;
        QByteArray body;  ///< sent only with PUT, POST and PATCH
        QMap<QNetworkRequest::KnownHeaders, QVariant> headers;
        QMap<QByteArray, QByteArray> rawHeaders;  ///< applied after the known ones
        bool followRedirects;
        int maxRedirects;
        /** Kept for callers; a redirect from https to http is refused whatever it says. */
        bool denyInsecureRedirects;
        int transferTimeout;   ///< inactivity time-out in ms; <= 0: none
        bool ignoreSslErrors;  ///< the user's choice; every error let through is logged
        qint64 maxReplySize;   ///< the reply is aborted past this many bytes; <= 0: no limit
    };

    explicit NetworkRequest(QObject *parent = nullptr);
    ~NetworkRequest() override;

    /** Starts the exchange; false when sent before or the operation is not 1..6. */
    bool send(const Params &params);

    QNetworkReply *reply() const;
    int httpStatusCode(bool *ok = nullptr) const;
    QString serverHeader(bool *found = nullptr) const;
    bool hasBody() const;
    QByteArray replyBody() const;
    bool isJsonReply() const;

    bool isProtocolUnknown() const;
    bool isTimedOut() const;
    bool isTooManyRedirects() const;
    bool isInsecureRedirect() const;
    /** A 307/308 would have carried the request body to another origin; refused. */
    bool isUnsafeRedirect() const;
    /** The reply grew past maxReplySize and was aborted. */
    bool isReplyTooLarge() const;

    int redirectCount() const;
    QUrl lastRedirectTarget() const;
    QString requestId() const;
    const Params &params() const;

    /** Multi-line log text of the first request; secret header values are masked. */
    QString requestToString(int flags = 0) const;
    /** Multi-line log text of the last reply and its request; secret header values are masked. */
    QString replyToString(int flags = 0) const;

    static int defaultTransferTimeout();
    static void setDefaultTransferTimeout(int msecs);
    static bool defaultIgnoreSslErrors();
    static void setDefaultIgnoreSslErrors(bool ignore);
    static bool defaultFollowRedirects();
    static void setDefaultFollowRedirects(bool follow);
    static int defaultMaxRedirects();
    static void setDefaultMaxRedirects(int count);
    static bool defaultDenyInsecureRedirects();
    static void setDefaultDenyInsecureRedirects(bool deny);
    static qint64 defaultMaxReplySize();
    static void setDefaultMaxReplySize(qint64 bytes);

    /** Reason phrase of an HTTP status, translatable in the context "NetworkRequest". */
    static TranslatableText statusText(int code, const QString &server);
    static QByteArray knownHeaderName(QNetworkRequest::KnownHeaders header);
    static QString operationName(int operation);
    /** True for header names whose values the log texts print as "*****". */
    static bool isMaskedHeader(const QByteArray &name);
    /** True when a redirect from @p from to @p to stays with the same server,
     *  so that credential headers and a 307/308 body may follow: the same
     *  host, scheme and port, or http to https with each scheme on its
     *  default port. Any other change of host or port is a new origin. */
    static bool keepsOrigin(const QUrl &from, const QUrl &to);

Q_SIGNALS:
    void redirected(const QUrl &from, const QUrl &to);
    void finished();
    void replyFinished(const QNetworkReply *reply);

public Q_SLOTS:
    void abort();

private:
    NetworkRequestPrivate *d;
    friend class NetworkRequestPrivate;
    Q_DISABLE_COPY(NetworkRequest)
};

#endif
