// The loopback listener that receives the result of a web sign-in made in
// the system browser.
#ifndef KSTV_AUTH_WEBSIGNINLISTENER_H
#define KSTV_AUTH_WEBSIGNINLISTENER_H

#include "core/serverauth.h"

#include <QByteArray>
#include <QHash>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QUrl>

#include <functional>

class QTcpServer;
class QTcpSocket;

/**
 * Listens on 127.0.0.1 (a port the system chooses) for the broker's sign-in
 * page, which posts the sign-in record (username, token) to the callback
 * address after a CORS preflight.
 *
 * The callback address carries a fresh random state value
 * ("http://localhost:<port>/?state=<value>"); a request without it is
 * refused with 403 and the wait goes on. CORS is answered for the origin of
 * the sign-in page only, and a request naming another origin is refused. A
 * request is gathered over as many reads as it takes, up to its
 * Content-Length (at most 64 KiB). Tokens and the state value never reach
 * the log.
 */
class WebSignInListener : public QObject
{
    Q_OBJECT
public:
    /** Handles the posted body; returns a result in 1..99 when it was accepted. */
    using RecordHandler = std::function<int(const QString &body)>;

    WebSignInListener(const ServerAuth &auth, const QString &applicationName, QObject *parent = nullptr);
    ~WebSignInListener() override;

    /** Starts listening; false (with errorString()) when it cannot. */
    bool listen();
    QString errorString() const { return m_error; }
    quint16 port() const;
    bool isListening() const;
    void close();

    void setRecordHandler(const RecordHandler &handler) { m_handler = handler; }

    /** "http://localhost:<port>/?state=<value>" */
    QString callbackAddress() const;
    /** webAuth with one more query item: client_callback = the callback address. */
    QUrl signInUrl() const;
    /** The origin allowed to call back: scheme://host[:port] of webAuth. */
    QByteArray allowedOrigin() const { return m_origin; }
    QString state() const { return m_state; }

    /** Hides the state value and "token" values in @p text for the log, also ones the text cuts short. */
    QString masked(const QString &text) const;

    /** The answer page: "<html><head><title>app</title></head><body> message</body></html>". */
    static QByteArray page(const QString &applicationName, const QString &message);

    static constexpr int maxRequestBytes = 64 * 1024;

Q_SIGNALS:
    /** A POST with the right state was answered; its handler returned @p result. */
    void posted(int result);
    /** One line for the sign-in's step log (text, level). */
    void logLine(const QString &text, int level);

private Q_SLOTS:
    void onNewConnection();

private:
    void onReadyRead(QTcpSocket *socket);
    void reply(QTcpSocket *socket, const QByteArray &reply);
    void refuse(QTcpSocket *socket, const char *why);

    ServerAuth m_auth;
    QString m_applicationName;
    QPointer<QTcpServer> m_server;
    QString m_state;
    QByteArray m_origin;
    QString m_error;
    RecordHandler m_handler;
    QHash<QTcpSocket *, QByteArray> m_buffers;
    bool m_done = false;
};

#endif
