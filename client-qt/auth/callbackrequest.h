// One request to the web sign-in's loopback listener, read from the bytes
// received so far. QtCore only.
#ifndef KSTV_AUTH_CALLBACKREQUEST_H
#define KSTV_AUTH_CALLBACKREQUEST_H

#include <QByteArray>
#include <QString>

struct CallbackRequest {
    enum Status {
        Incomplete, ///< the head or the body has not all arrived yet
        Complete,   ///< head and Content-Length bytes of body are here
        TooLarge,   ///< more than the limit, or a Content-Length above it
        BadLength,  ///< a Content-Length that is not a number
    };
    Status status = Incomplete;
    QByteArray head;    ///< up to the blank line
    QByteArray method;  ///< the request line's first word, upper-cased ("POST")
    QString state;      ///< the "state" query item of the request target
    QByteArray origin;  ///< the Origin header, lower-cased; empty without one
    QString body;       ///< the body as UTF-8 text, up to a zero byte

    /** Reads @p buffer (everything received on one connection) with a limit of @p maxBytes. */
    static CallbackRequest parse(const QByteArray &buffer, int maxBytes);
    /** The value of header @p name in @p head (letter case ignored), trimmed. */
    static QByteArray headerValue(const QByteArray &head, const QByteArray &name);
};

#endif
