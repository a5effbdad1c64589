// A scriptable broker for the client's tests: starts broker_emulator.py on a
// free loopback port (plain HTTP or HTTPS with a certificate made for the
// test run), scripts its routes and reads back what the client sent.
//
//     BrokerEmulator emu;                              // or {Certificate::Valid}
//     emu.route("GET", "/api/client/v7.0/servicesList")
//         .reply(200, QJsonArray{})                     // first call
//         .reply(BrokerEmulator::Reply::text(500, "<html>oops</html>"));  // then
//     ... run the client against emu.url() ...
//     EXPECT_EQ(emu.requests().at(0).header("X-Auth-Token"), "tok");
//
// QtCore only; the control calls are plain blocking socket calls, so they
// can be made from a test body whether or not an event loop runs.
#ifndef KSTV_BROKEREMULATOR_H
#define KSTV_BROKEREMULATOR_H

#include <QByteArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonValue>
#include <QList>
#include <QPair>
#include <QString>
#include <QUrl>

#include <memory>

#include <testkit/testkit.h>

class BrokerEmulator {
public:
    enum class Certificate {
        None,        ///< plain HTTP
        Valid,       ///< HTTPS, issued by the test CA for 127.0.0.1 and localhost
        WrongHost,   ///< HTTPS, issued by the test CA for another host name
        SelfSigned,  ///< HTTPS, for 127.0.0.1 and localhost, signed by itself
    };

    /// One scripted answer. Build with the static makers, refine with the
    /// chainable setters.
    struct Reply {
        int status = 200;
        QList<QPair<QString, QString>> headers;
        QByteArray body;
        int delayMs = 0;
        int trickleChunk = 0;      ///< >0: the body in pieces of this many bytes
        int tricklePauseMs = 0;
        bool stall = false;        ///< headers (and stallAfter bytes of the body), then silence
        int stallAfter = 0;
        bool close = false;        ///< close without any reply
        bool noLength = false;     ///< no Content-Length; the body ends with the connection

        /// @p json is sent as is (it may be deliberately malformed).
        static Reply json(int status, const QByteArray &json);
        static Reply json(int status, const QJsonValue &json);
        static Reply text(int status, const QByteArray &body,
                          const QString &contentType = QStringLiteral("text/html"));
        /// A redirect (301, 302, 303, 307, 308) to @p location, absolute or relative.
        static Reply redirect(int status, const QString &location);
        /// Headers, the first @p bytesBeforeStall bytes of @p body, then silence.
        static Reply stalled(int status = 200, const QByteArray &body = QByteArray(), int bytesBeforeStall = 0);
        static Reply closed();

        Reply &header(const QString &name, const QString &value);
        Reply &delay(int ms);
        Reply &trickle(int chunkBytes, int pauseMs);

        QJsonObject toJson() const;
    };

    /// One recorded request.
    struct Request {
        QString method;
        QString path;    ///< decoded as received (percent escapes stay)
        QString query;   ///< raw query, without "?"
        QString target;  ///< path and query as in the request line
        QList<QPair<QString, QString>> headers;  ///< in order, names as sent
        QByteArray body;
        QString route;   ///< the route that answered; empty when none did
        QString negotiatePrincipal;  ///< a Negotiate route: the accepted initiator; else empty
        QString negotiateError;      ///< a Negotiate route: why the token was refused
        bool pkinitVerified = false; ///< a PKINIT-checking route: the signature verified
        QString pkinitError;         ///< a PKINIT-checking route: why it did not
        int peerPort = 0;

        /// Case-insensitive; the first value.
        QString header(const QString &name) const;
        bool hasHeader(const QString &name) const;
        QJsonDocument json() const { return QJsonDocument::fromJson(body); }
    };

    /// The replies of one route, by call count; the last one repeats.
    /// Each reply() updates the emulator at once (and resets the count).
    class Route {
    public:
        Route &reply(const Reply &reply);
        Route &reply(int status, const QJsonValue &json) { return reply(Reply::json(status, json)); }
        Route &reply(int status, const char *jsonText) { return reply(Reply::json(status, QByteArray(jsonText))); }

    private:
        friend class BrokerEmulator;
        Route(BrokerEmulator *emulator, const QString &method, const QString &path)
            : m_emulator(emulator), m_method(method), m_path(path) {}
        BrokerEmulator *m_emulator;
        QString m_method;
        QString m_path;
        QList<Reply> m_replies;
    };

    struct Options {
        Certificate certificate = Certificate::None;
        /// Not null: the broker's default routes for this API version (see
        /// broker_defaults.py; "" is a broker older than 4.1.2).
        QString apiVersion;
        /// Optional JSON script file loaded at start.
        QString scriptFile;
    };

    BrokerEmulator();
    explicit BrokerEmulator(const Options &options);
    explicit BrokerEmulator(Certificate certificate);
    ~BrokerEmulator();
    BrokerEmulator(const BrokerEmulator &) = delete;
    BrokerEmulator &operator=(const BrokerEmulator &) = delete;

    bool isRunning() const { return m_running; }
    int port() const { return m_port; }
    /// "http://127.0.0.1:port" or "https://127.0.0.1:port", plus @p path.
    QUrl url(const QString &path = QString()) const;
    QString baseUrl() const { return url().toString(); }

    /// The test CA's certificate (PEM), made once per test program.
    static QString caFile();
    /// The certificate (PEM) the emulator shows for @p kind; empty for None.
    static QString certificateFile(Certificate kind);

    /// Routes: @p path may hold {placeholders} (one segment each) or end in
    /// "*" (prefix). Method "*" matches every method. Later routes win.
    Route route(const QString &method, const QString &path);
    /// Applies a script object in the emulator's JSON format.
    bool script(const QJsonObject &script);
    /// Switches the default routes to a broker of @p apiVersion (null: none).
    bool setApiVersion(const QString &apiVersion);
    /**
     * Scripts a special case over the default routes of the current API
     * version: "second-factor", "second-factor-twice", "wrong-code",
     * "login-unauthorized", "forbidden-once", "aggregator", "web-signin",
     * "async-enable-done", "async-enable-failed",
     * "async-enable-missing", "expired-session", "forbidden",
     * "wrong-password", "connection-html-500", "connection-json-500",
     * "not-ready". False for an unknown name or a call the version lacks.
     */
    bool applyScenario(const QString &name);
    /// Every reply waits @p ms before anything is sent (0: none; reset() clears it).
    bool setLatency(int ms);
    /// Requests of @p method and @p path (as a route's) are recorded, then
    /// answered only once release() is called for the same pair: a state
    /// the client is in for as long as the test needs it.
    bool hold(const QString &method, const QString &path);
    bool release(const QString &method, const QString &path);

    /// The fixed values of the default routes.
    static constexpr const char *Token = "emulator-token";
    static constexpr const char *Gusid = "emulator-gusid";
    static constexpr const char *Ursi = "emulator-ursi";
    static constexpr const char *Ticket = "emulator-ticket";
    static constexpr const char *Scrambler = "emulator-scrambler";
    static constexpr const char *ReconnectToken = "emulator-reconnect-token";
    /// Drops scripted routes, call counts and recorded requests.
    bool reset();
    bool clearRequests();

    QList<Request> requests() const;
    /// Requests with this method and path (exact).
    QList<Request> requests(const QString &method, const QString &path) const;

    /// The raw control call (for the emulator's own tests).
    bool control(const char *method, const QString &path, const QByteArray &body,
                 QByteArray *reply = nullptr) const;

private:
    void start(const Options &options);

    std::unique_ptr<testkit::TempDir> m_dir;  // the ready file; outlives nothing but us
    testkit::ChildProcess m_process;
    Certificate m_certificate = Certificate::None;
    int m_port = 0;
    int m_controlPort = 0;
    bool m_running = false;
};

#endif
