#include "brokeremulator.h"

#include <QJsonArray>
#include <QJsonParseError>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdio>
#include <mutex>

namespace {

// Certificates are made once per test program (openssl is slow enough to
// notice when every test makes its own) and removed with the program.
struct CertificateStore {
    testkit::TempDir dir{"kstv-broker-certs"};
    bool ok = false;

    std::string path(const char *name) const { return dir.file(name); }

    bool run(const std::vector<std::string> &argv)
    {
        std::string output;
        const int rc = testkit::runProgram(argv, &output, std::chrono::seconds(30));
        if (rc != 0)
            std::fprintf(stderr, "broker emulator: %s failed: %s\n", argv.at(1).c_str(), output.c_str());
        return rc == 0;
    }

    // A key and a certificate for @p name; issued by the CA unless @p selfSigned.
    bool make(const std::string &name, const std::string &cn, const std::string &san, bool selfSigned)
    {
        const std::string key = path((name + ".key").c_str());
        const std::string pem = path((name + ".pem").c_str());
        if (selfSigned)
            return run({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                        "-nodes", "-keyout", key, "-out", pem, "-days", "3", "-subj", "/CN=" + cn,
                        "-addext", "subjectAltName=" + san, "-addext", "basicConstraints=critical,CA:FALSE"});
        const std::string csr = path((name + ".csr").c_str());
        const std::string ext = path((name + ".ext").c_str());
        testkit::writeFile(ext, "subjectAltName=" + san + "\nbasicConstraints=critical,CA:FALSE\n"
                                "keyUsage=critical,digitalSignature,keyEncipherment\n"
                                "extendedKeyUsage=serverAuth\n");
        return run({"openssl", "req", "-new", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                    "-nodes", "-keyout", key, "-out", csr, "-subj", "/CN=" + cn})
            && run({"openssl", "x509", "-req", "-in", csr, "-CA", path("ca.pem"), "-CAkey", path("ca.key"),
                    "-CAcreateserial", "-out", pem, "-days", "3", "-extfile", ext});
    }

    CertificateStore()
    {
        ok = run({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                  "-nodes", "-keyout", path("ca.key"), "-out", path("ca.pem"), "-days", "3",
                  "-subj", "/CN=Kestravon Test CA",
                  "-addext", "basicConstraints=critical,CA:TRUE",
                  "-addext", "keyUsage=critical,keyCertSign,cRLSign"})
            && make("server", "127.0.0.1", "IP:127.0.0.1,DNS:localhost", false)
            && make("wronghost", "wrong-host.invalid", "DNS:wrong-host.invalid", false)
            && make("selfsigned", "127.0.0.1", "IP:127.0.0.1,DNS:localhost", true);
    }
};

CertificateStore &certificates()
{
    static CertificateStore store;
    return store;
}

const char *certificateName(BrokerEmulator::Certificate kind)
{
    switch (kind) {
    case BrokerEmulator::Certificate::Valid: return "server";
    case BrokerEmulator::Certificate::WrongHost: return "wronghost";
    case BrokerEmulator::Certificate::SelfSigned: return "selfsigned";
    case BrokerEmulator::Certificate::None: break;
    }
    return nullptr;
}

// One blocking HTTP/1.1 exchange with "Connection: close"; the body of the
// reply lands in @p replyBody. True for a 2xx status.
bool httpCall(int port, const char *method, const QByteArray &path, const QByteArray &body, QByteArray *replyBody)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0)
        return false;
    timeval tv{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) {
        ::close(fd);
        return false;
    }
    QByteArray request = QByteArray(method) + ' ' + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                         "Content-Type: application/json\r\nConnection: close\r\nContent-Length: "
                         + QByteArray::number(body.size()) + "\r\n\r\n" + body;
    for (qsizetype sent = 0; sent < request.size();) {
        const ssize_t n = ::send(fd, request.constData() + sent, request.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) {
            ::close(fd);
            return false;
        }
        sent += n;
    }
    QByteArray reply;
    char buffer[65536];
    for (;;) {
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0)
            break;
        reply.append(buffer, static_cast<int>(n));
    }
    ::close(fd);
    const int headerEnd = reply.indexOf("\r\n\r\n");
    if (headerEnd < 0)
        return false;
    if (replyBody)
        *replyBody = reply.mid(headerEnd + 4);
    const QList<QByteArray> statusLine = reply.left(reply.indexOf("\r\n")).split(' ');
    return statusLine.size() >= 2 && statusLine.at(1).startsWith('2');
}

} // namespace

BrokerEmulator::Reply BrokerEmulator::Reply::json(int status, const QByteArray &json)
{
    Reply r;
    r.status = status;
    r.body = json;
    r.headers.append({QStringLiteral("Content-Type"), QStringLiteral("application/json")});
    return r;
}

BrokerEmulator::Reply BrokerEmulator::Reply::json(int status, const QJsonValue &json)
{
    QByteArray text;
    if (json.isObject())
        text = QJsonDocument(json.toObject()).toJson(QJsonDocument::Compact);
    else if (json.isArray())
        text = QJsonDocument(json.toArray()).toJson(QJsonDocument::Compact);
    else {
        // A bare value: wrap and unwrap, so that QJsonDocument does the escaping.
        text = QJsonDocument(QJsonArray{json}).toJson(QJsonDocument::Compact);
        text = text.mid(1, text.size() - 2);
    }
    return Reply::json(status, text);
}

BrokerEmulator::Reply BrokerEmulator::Reply::text(int status, const QByteArray &body, const QString &contentType)
{
    Reply r;
    r.status = status;
    r.body = body;
    if (!contentType.isEmpty())
        r.headers.append({QStringLiteral("Content-Type"), contentType});
    return r;
}

BrokerEmulator::Reply BrokerEmulator::Reply::redirect(int status, const QString &location)
{
    Reply r;
    r.status = status;
    r.headers.append({QStringLiteral("Location"), location});
    return r;
}

BrokerEmulator::Reply BrokerEmulator::Reply::stalled(int status, const QByteArray &body, int bytesBeforeStall)
{
    Reply r;
    r.status = status;
    r.body = body;
    r.stall = true;
    r.stallAfter = bytesBeforeStall;
    return r;
}

BrokerEmulator::Reply BrokerEmulator::Reply::closed()
{
    Reply r;
    r.close = true;
    return r;
}

BrokerEmulator::Reply &BrokerEmulator::Reply::header(const QString &name, const QString &value)
{
    for (auto &h : headers) {
        if (h.first.compare(name, Qt::CaseInsensitive) == 0) {
            h.second = value;
            return *this;
        }
    }
    headers.append({name, value});
    return *this;
}

BrokerEmulator::Reply &BrokerEmulator::Reply::delay(int ms)
{
    delayMs = ms;
    return *this;
}

BrokerEmulator::Reply &BrokerEmulator::Reply::trickle(int chunkBytes, int pauseMs)
{
    trickleChunk = chunkBytes;
    tricklePauseMs = pauseMs;
    return *this;
}

QJsonObject BrokerEmulator::Reply::toJson() const
{
    QJsonObject o;
    o.insert(QStringLiteral("status"), status);
    QJsonArray h;
    for (const auto &header : headers)
        h.append(QJsonArray{header.first, header.second});
    o.insert(QStringLiteral("headers"), h);
    o.insert(QStringLiteral("body_base64"), QString::fromLatin1(body.toBase64()));
    if (delayMs > 0)
        o.insert(QStringLiteral("delay_ms"), delayMs);
    if (trickleChunk > 0)
        o.insert(QStringLiteral("trickle"),
                 QJsonObject{{QStringLiteral("chunk"), trickleChunk}, {QStringLiteral("pause_ms"), tricklePauseMs}});
    if (stall) {
        o.insert(QStringLiteral("stall"), true);
        o.insert(QStringLiteral("stall_after"), stallAfter);
    }
    if (close)
        o.insert(QStringLiteral("close"), true);
    if (noLength)
        o.insert(QStringLiteral("no_length"), true);
    return o;
}

QString BrokerEmulator::Request::header(const QString &name) const
{
    for (const auto &h : headers) {
        if (h.first.compare(name, Qt::CaseInsensitive) == 0)
            return h.second;
    }
    return QString();
}

bool BrokerEmulator::Request::hasHeader(const QString &name) const
{
    for (const auto &h : headers) {
        if (h.first.compare(name, Qt::CaseInsensitive) == 0)
            return true;
    }
    return false;
}

BrokerEmulator::Route &BrokerEmulator::Route::reply(const Reply &reply)
{
    m_replies.append(reply);
    QJsonArray replies;
    for (const Reply &r : m_replies)
        replies.append(r.toJson());
    const QJsonObject routeJson{{QStringLiteral("method"), m_method},
                           {QStringLiteral("path"), m_path},
                           {QStringLiteral("replies"), replies}};
    if (!m_emulator->control("POST", QStringLiteral("/__emulator/route"),
                             QJsonDocument(routeJson).toJson(QJsonDocument::Compact)))
        std::fprintf(stderr, "broker emulator: could not script %s %s\n", qPrintable(m_method), qPrintable(m_path));
    return *this;
}

BrokerEmulator::BrokerEmulator() { start(Options()); }

BrokerEmulator::BrokerEmulator(const Options &options) { start(options); }

BrokerEmulator::BrokerEmulator(Certificate certificate)
{
    Options options;
    options.certificate = certificate;
    start(options);
}

BrokerEmulator::~BrokerEmulator() = default;  // the ChildProcess ends the script

void BrokerEmulator::start(const Options &options)
{
    m_certificate = options.certificate;
    // The script binds free ports itself and names them in the ready file, so
    // that two test programs never race for the same port.
    m_dir.reset(new testkit::TempDir("kstv-broker-emulator"));
    const std::string readyFile = m_dir->file("ready");
    std::vector<std::string> argv{"/usr/bin/python3", "-S", std::string(KSTV_BROKER_EMULATOR_DIR) + "/broker_emulator.py",
                                  "--ready-file", readyFile};
    if (options.certificate != Certificate::None) {
        if (!certificates().ok) {
            std::fprintf(stderr, "broker emulator: no test certificates\n");
            return;
        }
        const std::string name = certificateName(options.certificate);
        argv.insert(argv.end(), {"--cert", certificates().path((name + ".pem").c_str()),
                                 "--key", certificates().path((name + ".key").c_str())});
    }
    if (!options.apiVersion.isNull())
        argv.insert(argv.end(), {"--api", options.apiVersion.toStdString()});
    if (!options.scriptFile.isEmpty())
        argv.insert(argv.end(), {"--script", options.scriptFile.toStdString()});
    testkit::ChildProcess::Options processOptions;
    // What it says of the requests it served comes with a failed test (its
    // errors go to the test's own output).
    processOptions.stdoutFile = m_dir->file("emulator.out");
    m_process = testkit::ChildProcess(argv, processOptions);
    std::string ports;
    m_running = m_process.started()
                && testkit::waitUntil(
                    [&] {
                        ports = testkit::readFile(readyFile);
                        return !ports.empty() || !m_process.running();
                    },
                    std::chrono::seconds(10))
                && std::sscanf(ports.c_str(), "%d %d", &m_port, &m_controlPort) == 2;
    if (!m_running)
        std::fprintf(stderr, "broker emulator: did not start\n");
}

QUrl BrokerEmulator::url(const QString &path) const
{
    QUrl u;
    u.setScheme(m_certificate == Certificate::None ? QStringLiteral("http") : QStringLiteral("https"));
    u.setHost(QStringLiteral("127.0.0.1"));
    u.setPort(m_port);
    if (!path.isEmpty())
        u.setPath(path);
    return u;
}

QString BrokerEmulator::caFile()
{
    return QString::fromStdString(certificates().path("ca.pem"));
}

QString BrokerEmulator::certificateFile(Certificate kind)
{
    const char *name = certificateName(kind);
    if (!name)
        return QString();
    return QString::fromStdString(certificates().path((std::string(name) + ".pem").c_str()));
}

BrokerEmulator::Route BrokerEmulator::route(const QString &method, const QString &path)
{
    return Route(this, method, path);
}

bool BrokerEmulator::control(const char *method, const QString &path, const QByteArray &body, QByteArray *reply) const
{
    if (!m_running)
        return false;
    return httpCall(m_controlPort, method, path.toUtf8(), body, reply);
}

bool BrokerEmulator::script(const QJsonObject &script)
{
    return control("POST", QStringLiteral("/__emulator/script"), QJsonDocument(script).toJson(QJsonDocument::Compact));
}

bool BrokerEmulator::setApiVersion(const QString &apiVersion)
{
    const QJsonValue version = apiVersion.isNull() ? QJsonValue(QJsonValue::Null) : QJsonValue(apiVersion);
    return control("POST", QStringLiteral("/__emulator/api"),
                   QJsonDocument(QJsonObject{{QStringLiteral("version"), version}}).toJson(QJsonDocument::Compact));
}

bool BrokerEmulator::applyScenario(const QString &name)
{
    return control("POST", QStringLiteral("/__emulator/scenario"),
                   QJsonDocument(QJsonObject{{QStringLiteral("name"), name}}).toJson(QJsonDocument::Compact));
}

bool BrokerEmulator::setLatency(int ms)
{
    return control("POST", QStringLiteral("/__emulator/latency"),
                   QJsonDocument(QJsonObject{{QStringLiteral("ms"), ms}}).toJson(QJsonDocument::Compact));
}

static QByteArray routeKey(const QString &method, const QString &path)
{
    return QJsonDocument(QJsonObject{{QStringLiteral("method"), method}, {QStringLiteral("path"), path}})
        .toJson(QJsonDocument::Compact);
}

bool BrokerEmulator::hold(const QString &method, const QString &path)
{
    return control("POST", QStringLiteral("/__emulator/hold"), routeKey(method, path));
}

bool BrokerEmulator::release(const QString &method, const QString &path)
{
    return control("POST", QStringLiteral("/__emulator/release"), routeKey(method, path));
}

bool BrokerEmulator::reset()
{
    return control("POST", QStringLiteral("/__emulator/reset"), QByteArray());
}

bool BrokerEmulator::clearRequests()
{
    return control("DELETE", QStringLiteral("/__emulator/requests"), QByteArray());
}

QList<BrokerEmulator::Request> BrokerEmulator::requests() const
{
    QList<Request> result;
    QByteArray body;
    if (!control("GET", QStringLiteral("/__emulator/requests"), QByteArray(), &body))
        return result;
    const QJsonArray list = QJsonDocument::fromJson(body).array();
    for (const QJsonValue &v : list) {
        const QJsonObject o = v.toObject();
        Request r;
        r.method = o.value(QStringLiteral("method")).toString();
        r.path = o.value(QStringLiteral("path")).toString();
        r.query = o.value(QStringLiteral("query")).toString();
        r.target = o.value(QStringLiteral("target")).toString();
        r.route = o.value(QStringLiteral("route")).toString();
        r.negotiatePrincipal = o.value(QStringLiteral("negotiate_principal")).toString();
        r.negotiateError = o.value(QStringLiteral("negotiate_error")).toString();
        r.pkinitVerified = o.value(QStringLiteral("pkinit_verified")).toBool();
        r.pkinitError = o.value(QStringLiteral("pkinit_error")).toString();
        r.peerPort = o.value(QStringLiteral("peer_port")).toInt();
        r.body = QByteArray::fromBase64(o.value(QStringLiteral("body_base64")).toString().toLatin1());
        for (const QJsonValue &h : o.value(QStringLiteral("headers")).toArray()) {
            const QJsonArray pair = h.toArray();
            r.headers.append({pair.at(0).toString(), pair.at(1).toString()});
        }
        result.append(r);
    }
    return result;
}

QList<BrokerEmulator::Request> BrokerEmulator::requests(const QString &method, const QString &path) const
{
    QList<Request> result;
    for (const Request &r : requests()) {
        if (r.method == method && r.path == path)
            result.append(r);
    }
    return result;
}
