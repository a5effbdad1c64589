#include "broker-api/httpmessageparser.h"

#include <QUrl>

#include <http_parser.h>

#include <climits>

namespace {

enum Event {
    EventNone = 0,
    EventMessageBegin = 1,
    EventUrl = 2,
    EventStatus = 3,
    EventHeaderField = 4,
    EventHeaderValue = 5,
    EventHeadersComplete = 6,
    EventBody = 7,
    EventMessageComplete = 8,
    EventChunkHeader = 9,
    EventChunkComplete = 10,
};

// Room for the body grows beyond what has arrived by the body's size so far,
// kept between these two bounds.
constexpr qint64 kMinReserveStep = 64 * 1024;
constexpr qint64 kMaxReserveStep = 1024 * 1024;

} // namespace

class HttpMessagePrivate
{
public:
    http_parser parser;
    int lastEvent = EventNone;
    QByteArray statusText;
    QByteArray headerName;
    QByteArray headerValue;
    QUrl url;
    QList<HttpMessageParser::Header> headers;
    QByteArray body;
    qint64 maxBodySize = HttpMessageParser::DefaultMaxBodySize;
    QString ownError;  // set when we stopped the library ourselves

    void record(int event)
    {
        if (lastEvent != event)
            lastEvent = event;
    }

    bool fail(const QString &why)
    {
        ownError = why;
        return false;
    }

    void parseUrl(const char *at, size_t length, bool connectForm);
    bool finishHeader();
    bool checkAnnounced(uint64_t announced);
    bool appendBody(const char *at, size_t length);

    static HttpMessagePrivate *from(http_parser *p) { return static_cast<HttpMessagePrivate *>(p->data); }
    static int onMessageBegin(http_parser *p);
    static int onUrl(http_parser *p, const char *at, size_t length);
    static int onStatus(http_parser *p, const char *at, size_t length);
    static int onHeaderField(http_parser *p, const char *at, size_t length);
    static int onHeaderValue(http_parser *p, const char *at, size_t length);
    static int onHeadersComplete(http_parser *p);
    static int onBody(http_parser *p, const char *at, size_t length);
    static int onMessageComplete(http_parser *p);
    static int onChunkHeader(http_parser *p);
    static int onChunkComplete(http_parser *p);
    static const http_parser_settings settings;
};

const http_parser_settings HttpMessagePrivate::settings = {
    &HttpMessagePrivate::onMessageBegin,
    &HttpMessagePrivate::onUrl,
    &HttpMessagePrivate::onStatus,
    &HttpMessagePrivate::onHeaderField,
    &HttpMessagePrivate::onHeaderValue,
    &HttpMessagePrivate::onHeadersComplete,
    &HttpMessagePrivate::onBody,
    &HttpMessagePrivate::onMessageComplete,
    &HttpMessagePrivate::onChunkHeader,
    &HttpMessagePrivate::onChunkComplete,
};

void HttpMessagePrivate::parseUrl(const char *at, size_t length, bool connectForm)
{
    http_parser_url u;
    http_parser_url_init(&u);
    if (http_parser_parse_url(at, length, connectForm ? 1 : 0, &u) != 0)
        return;
    auto field = [&](int f) {
        return QString::fromUtf8(at + u.field_data[f].off, int(u.field_data[f].len));
    };
    auto has = [&](int f) { return (u.field_set & (1 << f)) != 0; };
    if (has(UF_SCHEMA))
        url.setScheme(field(UF_SCHEMA));
    if (has(UF_HOST))
        url.setHost(field(UF_HOST), QUrl::DecodedMode);
    if (has(UF_PORT))
        url.setPort(field(UF_PORT).toInt());
    if (has(UF_PATH))
        url.setPath(field(UF_PATH), QUrl::TolerantMode);
    if (has(UF_QUERY))
        url.setQuery(field(UF_QUERY), QUrl::TolerantMode);
    if (has(UF_FRAGMENT))
        url.setFragment(field(UF_FRAGMENT), QUrl::TolerantMode);
    if (has(UF_USERINFO))
        url.setUserInfo(field(UF_USERINFO), QUrl::TolerantMode);
}

bool HttpMessagePrivate::finishHeader()
{
    bool ok = true;
    if (!headerName.isEmpty()) {
        if (headers.size() >= HttpMessageParser::MaxHeaderCount) {
            ok = fail(QStringLiteral("more than %1 headers").arg(HttpMessageParser::MaxHeaderCount));
        } else {
            if (headerName.size() == 4 && headerName.compare("host", Qt::CaseInsensitive) == 0
                && !headerValue.isEmpty())
                parseUrl(headerValue.constData(), size_t(headerValue.size()), true);
            headers.append({headerName, headerValue});
        }
    }
    headerName.clear();
    headerValue.clear();
    return ok;
}

bool HttpMessagePrivate::checkAnnounced(uint64_t announced)
{
    if (announced == ULLONG_MAX)  // no length announced
        return true;
    if (announced > uint64_t(maxBodySize) || uint64_t(body.size()) + announced > uint64_t(maxBodySize)) {
        return fail(QStringLiteral("announced body of %1 bytes exceeds the limit of %2 bytes")
                        .arg(qulonglong(announced))
                        .arg(maxBodySize));
    }
    return true;
}

bool HttpMessagePrivate::appendBody(const char *at, size_t length)
{
    const qint64 size = body.size();
    if (qint64(length) > maxBodySize - size)
        return fail(QStringLiteral("body exceeds the limit of %1 bytes").arg(maxBodySize));
    const qint64 needed = size + qint64(length);
    if (body.capacity() < needed) {
        // Grow geometrically, in steps bounded by what has arrived (and by
        // 1 MB), never by what the peer merely announces.
        qint64 step = qBound(kMinReserveStep, size, kMaxReserveStep);
        const uint64_t announced = parser.content_length;
        if (!(parser.flags & F_CHUNKED) && announced != ULLONG_MAX)
            step = qMin(step, qint64(qMin<uint64_t>(announced, uint64_t(kMaxReserveStep))));
        body.reserve(int(qMin(needed + step, maxBodySize)));
    }
    body.append(at, int(length));
    return true;
}

int HttpMessagePrivate::onMessageBegin(http_parser *p)
{
    HttpMessagePrivate *d = from(p);
    if (!d)
        return -1;
    d->record(EventMessageBegin);
    return 0;
}

int HttpMessagePrivate::onUrl(http_parser *p, const char *at, size_t length)
{
    HttpMessagePrivate *d = from(p);
    if (!d)
        return -1;
    d->record(EventUrl);
    d->parseUrl(at, length, false);
    return 0;
}

int HttpMessagePrivate::onStatus(http_parser *p, const char *at, size_t length)
{
    HttpMessagePrivate *d = from(p);
    if (!d)
        return -1;
    if (d->lastEvent != EventStatus) {
        d->record(EventStatus);
        d->statusText.clear();
    }
    d->statusText.append(at, int(length));
    return 0;
}

int HttpMessagePrivate::onHeaderField(http_parser *p, const char *at, size_t length)
{
    HttpMessagePrivate *d = from(p);
    if (!d)
        return -1;
    if (d->lastEvent != EventHeaderField) {
        d->record(EventHeaderField);
        if (!d->finishHeader())
            return -1;
    }
    d->headerName.append(at, int(length));
    return 0;
}

int HttpMessagePrivate::onHeaderValue(http_parser *p, const char *at, size_t length)
{
    HttpMessagePrivate *d = from(p);
    if (!d)
        return -1;
    d->record(EventHeaderValue);
    d->headerValue.append(at, int(length));
    return 0;
}

int HttpMessagePrivate::onHeadersComplete(http_parser *p)
{
    HttpMessagePrivate *d = from(p);
    if (!d)
        return -1;
    d->record(EventHeadersComplete);
    if (!d->finishHeader())
        return -1;
    // Refuse an absurd announced length before a single body byte arrives.
    if (!d->checkAnnounced(p->content_length))
        return -1;
    return 0;
}

int HttpMessagePrivate::onBody(http_parser *p, const char *at, size_t length)
{
    HttpMessagePrivate *d = from(p);
    if (!d)
        return -1;
    d->record(EventBody);
    if (!d->finishHeader())
        return -1;
    return d->appendBody(at, length) ? 0 : -1;
}

int HttpMessagePrivate::onMessageComplete(http_parser *p)
{
    HttpMessagePrivate *d = from(p);
    if (!d)
        return -1;
    d->record(EventMessageComplete);
    return d->finishHeader() ? 0 : -1;
}

int HttpMessagePrivate::onChunkHeader(http_parser *p)
{
    HttpMessagePrivate *d = from(p);
    if (!d)
        return -1;
    d->record(EventChunkHeader);
    if (!d->finishHeader())
        return -1;
    return d->checkAnnounced(p->content_length) ? 0 : -1;
}

int HttpMessagePrivate::onChunkComplete(http_parser *p)
{
    HttpMessagePrivate *d = from(p);
    if (!d)
        return -1;
    d->record(EventChunkComplete);
    return d->finishHeader() ? 0 : -1;
}

HttpMessageParser::HttpMessageParser() : d(new HttpMessagePrivate)
{
    http_parser_init(&d->parser, HTTP_RESPONSE);
    d->parser.data = d;
    clear();
}

HttpMessageParser::~HttpMessageParser()
{
    delete d;
}

size_t HttpMessageParser::parse(const QByteArray &data)
{
    return parse(data.constData(), quint32(data.size()));
}

size_t HttpMessageParser::parse(const char *data, quint32 length)
{
    static const char empty = 0;
    if (!data && length)
        return 0;  // nothing to read from
    return http_parser_execute(&d->parser, &HttpMessagePrivate::settings, data ? data : &empty, length);
}

bool HttpMessageParser::isComplete() const
{
    return d->lastEvent == EventMessageComplete || hasError();
}

bool HttpMessageParser::isValid() const
{
    return d->lastEvent == EventMessageComplete || !hasError();
}

bool HttpMessageParser::hasError() const
{
    return HTTP_PARSER_ERRNO(&d->parser) != HPE_OK;
}

QString HttpMessageParser::errorString() const
{
    if (!hasError())
        return QString();
    if (!d->ownError.isEmpty())
        return d->ownError;
    const http_errno e = HTTP_PARSER_ERRNO(&d->parser);
    return QStringLiteral("%1: %2").arg(QString::fromLatin1(http_errno_name(e)),
                                        QString::fromLatin1(http_errno_description(e)));
}

int HttpMessageParser::statusCode() const { return d->parser.status_code; }
QList<HttpMessageParser::Header> HttpMessageParser::headers() const { return d->headers; }
QByteArray HttpMessageParser::body() const { return d->body; }
qint64 HttpMessageParser::maxBodySize() const { return d->maxBodySize; }
void HttpMessageParser::setMaxBodySize(qint64 bytes) { d->maxBodySize = qMax<qint64>(0, qMin<qint64>(bytes, INT_MAX - 1)); }

void HttpMessageParser::clear()
{
    void *data = d->parser.data;
    http_parser_init(&d->parser, HTTP_RESPONSE);
    d->parser.data = data;
    d->lastEvent = EventNone;
    d->statusText.clear();
    d->headerName.clear();
    d->headerValue.clear();
    d->url = QUrl();
    d->headers.clear();
    d->body = QByteArray();
    d->ownError.clear();
}
