// Incremental parser of one HTTP/1.x response, on the http-parser library.
#ifndef KSTV_BROKER_API_HTTPMESSAGEPARSER_H
#define KSTV_BROKER_API_HTTPMESSAGEPARSER_H

#include <QByteArray>
#include <QList>
#include <QString>

class HttpMessagePrivate;

/**
 * Feed the bytes of a response as they arrive with parse(); once isComplete()
 * is true, check isValid() and read statusCode(), headers() and body().
 * An empty parse() tells the parser that the input has ended (a response
 * without Content-Length and without chunked encoding completes only then).
 *
 * The body is capped: a response that announces, or delivers, more than
 * maxBodySize() bytes stops the parser with an error (hasError(), and
 * errorString() says why). Memory for the body grows with what has actually
 * arrived, never with what the peer announces. Needs no event loop.
 */
class HttpMessageParser
{
public:
    struct Header
    {
        QByteArray name;   ///< as received, letter case kept
        QByteArray value;
    };

    /** The default body limit: agent replies are small JSON documents. */
    static constexpr qint64 DefaultMaxBodySize = 16 * 1024 * 1024;
    /** Headers kept per object until clear(); more is an error. */
    static constexpr int MaxHeaderCount = 1000;

    HttpMessageParser();
    ~HttpMessageParser();
    HttpMessageParser(const HttpMessageParser &) = delete;
    HttpMessageParser &operator=(const HttpMessageParser &) = delete;

    /** Returns the number of bytes consumed; fewer than given after an error. */
    size_t parse(const QByteArray &data);
    size_t parse(const char *data, quint32 length);

    bool isComplete() const;
    bool isValid() const;
    bool hasError() const;
    /** Why the parser stopped; empty without an error. */
    QString errorString() const;

    int statusCode() const;
    QList<Header> headers() const;
    QByteArray body() const;

    qint64 maxBodySize() const;
    /** Sets the body limit (bytes, at least 0); takes effect for data parsed afterwards. */
    void setMaxBodySize(qint64 bytes);

    /** Starts over for a new message; the body limit stays. */
    void clear();

private:
    HttpMessagePrivate *d;
};

#endif
