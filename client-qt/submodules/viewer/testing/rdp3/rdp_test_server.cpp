#include "rdp_test_server.h"

#include <testkit/testkit.h>

#include <QCoreApplication>
#include <QPainter>
#include <QString>

#include <freerdp/channels/channels.h>
#include <freerdp/channels/drdynvc.h>
#include <freerdp/channels/wtsvc.h>
#include <freerdp/crypto/certificate.h>
#include <freerdp/crypto/privatekey.h>
#include <freerdp/error.h>
#include <freerdp/freerdp.h>
#include <freerdp/listener.h>
#include <freerdp/peer.h>
#include <freerdp/server/cliprdr.h>
#include <freerdp/server/disp.h>
#include <freerdp/server/rail.h>
#include <freerdp/settings.h>
#include <freerdp/update.h>
#include <freerdp/window.h>
#include <winpr/synch.h>
#include <winpr/wlog.h>
#include <winpr/wtsapi.h>

#include <openssl/evp.h>
#include <openssl/provider.h>
#include <openssl/ssl.h>

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define KSTV_RDP_TEST_SERVER_LSAN 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
#define KSTV_RDP_TEST_SERVER_LSAN 1
#endif
#ifdef KSTV_RDP_TEST_SERVER_LSAN
#include <sanitizer/lsan_interface.h>
#endif

#include <arpa/inet.h>
#include <dlfcn.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <mutex>
#include <set>
#include <string>
#include <thread>

// FreeRDP's RDP core names its connection in the lines it logs: each context it
// makes points the core's logger, one for the whole process, at a name held in
// that context. The server's peers and the engine it serves run in one process
// here, so the logger names whichever side made its context last, and a line
// of the other side read that name after its owner had been freed (the server
// ending a peer, the engine ending its session). The server stands in front of
// WinPR's setter: a name given as text is kept for the life of the process,
// one copy of each, and the logger points at the copy.
extern "C" BOOL WLog_SetContext(wLog *log, const char *(*fkt)(void *), void *context)
{
    using Setter = BOOL (*)(wLog *, const char *(*)(void *), void *);
    static const Setter real = reinterpret_cast<Setter>(dlsym(RTLD_NEXT, "WLog_SetContext"));
    if (!real)
        return FALSE;
    if (!fkt && context) {
        static std::mutex mutex;
        // Never freed: a logger may name its connection until the process ends.
        static auto *const names = new std::set<std::string>;
        std::lock_guard<std::mutex> lock(mutex);
        context = const_cast<char *>(names->insert(static_cast<const char *>(context)).first->c_str());
    }
    return real(log, fkt, context);
}

namespace rdptest {

namespace {

using Clock = std::chrono::steady_clock;

void put16(Bytes &b, uint32_t v)
{
    b.push_back(uint8_t(v));
    b.push_back(uint8_t(v >> 8));
}
void put32(Bytes &b, uint32_t v)
{
    put16(b, v & 0xffff);
    put16(b, v >> 16);
}
void put64(Bytes &b, uint64_t v)
{
    put32(b, uint32_t(v));
    put32(b, uint32_t(v >> 32));
}
uint32_t get16(const Bytes &b, size_t at)
{
    return at + 2 <= b.size() ? uint32_t(b[at] | (b[at + 1] << 8)) : 0;
}
uint32_t get32(const Bytes &b, size_t at)
{
    return at + 4 <= b.size() ? get16(b, at) | (get16(b, at + 2) << 16) : 0;
}
Bytes utf16z(const std::string &utf8)
{
    const QString s = QString::fromStdString(utf8);
    Bytes b;
    for (QChar c : s)
        put16(b, c.unicode());
    put16(b, 0);
    return b;
}
std::string fromUtf16(const BYTE *data, size_t bytes)
{
    QString s;
    for (size_t i = 0; i + 1 < bytes; i += 2) {
        const ushort c = ushort(data[i] | (data[i + 1] << 8));
        if (!c)
            break;
        s.append(QChar(c));
    }
    return s.toStdString();
}

// The NT hash line of a SAM file: "user:::NT:::".
std::string samLine(const std::string &user, const std::string &password)
{
    // MD4 is in the legacy provider; both stay loaded, held here, for the
    // life of the process (a handle dropped leaves the provider behind).
    static OSSL_PROVIDER *legacy = OSSL_PROVIDER_load(nullptr, "legacy");
    static OSSL_PROVIDER *deflt = OSSL_PROVIDER_load(nullptr, "default");
    (void)legacy;
    (void)deflt;
    Bytes utf16 = utf16z(password);
    utf16.resize(utf16.size() - 2);
    unsigned char digest[16];
    unsigned int len = 0;
    EVP_MD *md4 = EVP_MD_fetch(nullptr, "MD4", nullptr);
    const bool ok = md4 && EVP_Digest(utf16.data(), utf16.size(), digest, &len, md4, nullptr);
    EVP_MD_free(md4);
    if (!ok)
        return std::string();
    static const char *hex = "0123456789abcdef";
    std::string nt;
    for (unsigned i = 0; i < len; ++i) {
        nt.push_back(hex[digest[i] >> 4]);
        nt.push_back(hex[digest[i] & 15]);
    }
    return user + ":::" + nt + ":::\n";
}

bool run(const std::vector<std::string> &argv)
{
    std::string out;
    return testkit::runProgram(argv, &out) == 0;
}

// rdpdr packet ids.
constexpr uint16_t kRdpdrCore = 0x4472;
constexpr uint16_t kServerAnnounce = 0x496e, kClientIdConfirm = 0x4343, kClientName = 0x434e,
                   kServerCapability = 0x5350, kClientCapability = 0x4350, kDeviceListAnnounce = 0x4441,
                   kDeviceReply = 0x6472, kDeviceIoRequest = 0x4952, kDeviceIoCompletion = 0x4943,
                   kDeviceListRemove = 0x444d, kUserLoggedOn = 0x554c;

struct DynamicChannel
{
    HANDLE handle = nullptr;
    uint32_t id = 0;
    DynamicChannelsHook::State state = DynamicChannelsHook::State::Unknown;
    std::vector<Bytes> received;
};

} // namespace

struct RdpTestServer::Private
{
    RdpTestServer *q = nullptr;
    Options options;
    testkit::TempDir dir{"kstv-rdp-test-server"};

    std::thread thread;
    std::thread::id threadId;
    std::atomic<bool> stopping{false};
    HANDLE wake = nullptr;
    freerdp_listener *listener = nullptr;

    // The current client: server thread only.
    freerdp_peer *peer = nullptr;
    HANDLE vcm = nullptr;
    CliprdrServerContext *clip = nullptr;
    DispServerContext *disp = nullptr;
    RailServerContext *rail = nullptr;
    HANDLE rdpdrChannel = nullptr;
    HANDLE rdpsndChannel = nullptr;
    bool channelsStarted = false;
    bool dispOpenAsked = false;
    bool railStarted = false;
    uint32_t dispChannelId = 0;
    uint32_t nextCompletionId = 1;

    // Guarded by mutex: tasks, records and what tests set.
    mutable std::mutex mutex;
    std::deque<std::function<void()>> tasks;
    std::vector<std::pair<Clock::time_point, std::function<void()>>> timed;
    QImage image;
    int connections = 0;
    bool activated = false;
    std::vector<std::string> joined;
    QSize clientSize;
    std::pair<std::string, std::string> logon;
    std::vector<QRect> refreshes;
    std::vector<KeyEvent> keys;
    std::vector<MouseEvent> mice;
    std::vector<uint32_t> syncs;

    // cliprdr
    bool clipReady = false;
    uint32_t clipFlags = 0;
    bool clipAutoAnswer = true;
    std::map<uint32_t, Bytes> clipData;
    CliprdrHook::FileContentsHandler fileHandler;
    std::vector<std::vector<CliprdrHook::Format>> clipFormatLists;
    int clipListOk = 0, clipListFail = 0;
    std::vector<uint32_t> clipDataRequests;
    std::vector<CliprdrHook::Response> clipDataResponses;
    std::vector<CliprdrHook::FileContentsRequest> clipFileRequests;
    std::vector<CliprdrHook::Response> clipFileResponses;
    std::vector<uint32_t> clipLocks, clipUnlocks;

    // disp
    bool dispOpened = false;
    std::vector<std::vector<DispHook::Monitor>> layouts;

    // dynamic channels
    std::map<std::string, DynamicChannel> dvcs;

    // rdpdr
    bool rdpdrReady = false;
    std::string clientName;
    std::vector<RdpdrHook::Device> devices;
    std::vector<uint32_t> removed;
    int announces = 0;
    std::vector<RdpdrHook::Completion> completions;

    // rdpsnd
    bool rdpsndOpened = false;
    std::vector<Bytes> soundReceived;

    // rail
    bool railHandshake = false;
    std::vector<RailHook::Exec> execs;
    std::vector<uint16_t> railOrders;
    std::vector<std::pair<uint32_t, bool>> activations;
    std::vector<std::pair<uint32_t, uint16_t>> syscommands;
    std::vector<uint32_t> clientStatusFlags;
    std::vector<RailHook::Sysparam> sysparams;
    std::vector<RailHook::WindowMove> windowMoves;
    std::vector<uint32_t> appIdRequests;
    std::string applicationId = "C:\\Windows\\System32\\notepad.exe";
    std::map<uint32_t, std::string> applicationIds;

    // -- the server thread --------------------------------------------------

    void loop();
    void runTasks();
    void acceptPeer(freerdp_peer *client);
    void closePeer();
    void startChannels();
    void pollChannels();
    bool paintNow();
    bool sendRdpdr(const Bytes &pdu);
    bool sendSound(const Bytes &pdu);
    bool sendOrders(const Bytes &orders, uint16_t count);
    void onRdpdr(const Bytes &pdu);

    static Private *of(rdpContext *context);
    static BOOL peerAccepted(freerdp_listener *listener, freerdp_peer *client);
    static BOOL postConnect(freerdp_peer *client);
    static BOOL activate(freerdp_peer *client);
    static BOOL logonCallback(freerdp_peer *client, const SEC_WINNT_AUTH_IDENTITY *identity, BOOL automatic);
    static BOOL refreshRect(rdpContext *context, BYTE count, const RECTANGLE_16 *areas);
    static BOOL suppressOutput(rdpContext *context, BYTE allow, const RECTANGLE_16 *area);
    static BOOL keyboardEvent(rdpInput *input, UINT16 flags, UINT8 code);
    static BOOL unicodeEvent(rdpInput *input, UINT16 flags, UINT16 code);
    static BOOL mouseEvent(rdpInput *input, UINT16 flags, UINT16 x, UINT16 y);
    static BOOL extendedMouseEvent(rdpInput *input, UINT16 flags, UINT16 x, UINT16 y);
    static BOOL syncEvent(rdpInput *input, UINT32 flags);
    static BOOL dvcCreated(void *userdata, UINT32 channelId, INT32 status);

    // cliprdr callbacks (the channel's own thread)
    static UINT clipCapabilities(CliprdrServerContext *ctx, const CLIPRDR_CAPABILITIES *caps);
    static UINT clipFormatList(CliprdrServerContext *ctx, const CLIPRDR_FORMAT_LIST *list);
    static UINT clipFormatListResponse(CliprdrServerContext *ctx, const CLIPRDR_FORMAT_LIST_RESPONSE *r);
    static UINT clipDataRequest(CliprdrServerContext *ctx, const CLIPRDR_FORMAT_DATA_REQUEST *r);
    static UINT clipDataResponse(CliprdrServerContext *ctx, const CLIPRDR_FORMAT_DATA_RESPONSE *r);
    static UINT clipFileRequest(CliprdrServerContext *ctx, const CLIPRDR_FILE_CONTENTS_REQUEST *r);
    static UINT clipFileResponse(CliprdrServerContext *ctx, const CLIPRDR_FILE_CONTENTS_RESPONSE *r);
    static UINT clipLock(CliprdrServerContext *ctx, const CLIPRDR_LOCK_CLIPBOARD_DATA *l);
    static UINT clipUnlock(CliprdrServerContext *ctx, const CLIPRDR_UNLOCK_CLIPBOARD_DATA *l);
    static UINT dispLayout(DispServerContext *ctx, const DISPLAY_CONTROL_MONITOR_LAYOUT_PDU *pdu);
    static BOOL onDispChannelId(DispServerContext *ctx, UINT32 channelId);
    static UINT onRailHandshake(RailServerContext *ctx, const RAIL_HANDSHAKE_ORDER *h);
    static UINT railClientStatus(RailServerContext *ctx, const RAIL_CLIENT_STATUS_ORDER *);
    static UINT railExec(RailServerContext *ctx, const RAIL_EXEC_ORDER *exec);
    static UINT railSysparam(RailServerContext *ctx, const RAIL_SYSPARAM_ORDER *);
    static UINT railActivate(RailServerContext *ctx, const RAIL_ACTIVATE_ORDER *a);
    static UINT railSyscommand(RailServerContext *ctx, const RAIL_SYSCOMMAND_ORDER *c);
    static UINT railSysmenu(RailServerContext *ctx, const RAIL_SYSMENU_ORDER *);
    static UINT railNotify(RailServerContext *ctx, const RAIL_NOTIFY_EVENT_ORDER *);
    static UINT railWindowMove(RailServerContext *ctx, const RAIL_WINDOW_MOVE_ORDER *);
    static UINT railGetAppid(RailServerContext *ctx, const RAIL_GET_APPID_REQ_ORDER *);

    void postDelayed(std::chrono::milliseconds delay, std::function<void()> fn)
    {
        std::lock_guard<std::mutex> lock(mutex);
        timed.emplace_back(Clock::now() + delay, std::move(fn));
        if (wake)
            SetEvent(wake);
    }
};

struct PeerContext
{
    rdpContext base; // must stay first
    RdpTestServer::Private *owner;
};

namespace {
thread_local RdpTestServer::Private *t_accepting = nullptr;

// While it lives, the leak checker passes over the blocks allocated on this
// thread. winpr's NTLM server (NLA, FreeRDP 3.10) loses a few small blocks
// when it refuses a logon (about 220 bytes in five blocks, direct), and its
// frames carry no symbols a suppression could name; the server's NLA
// handshake runs on its own thread, so the viewer's code on the other threads
// of the process stays checked.
class LeakCheckPause
{
public:
    explicit LeakCheckPause(bool on) : m_on(on)
    {
#ifdef KSTV_RDP_TEST_SERVER_LSAN
        if (m_on)
            __lsan_disable();
#endif
    }
    ~LeakCheckPause()
    {
#ifdef KSTV_RDP_TEST_SERVER_LSAN
        if (m_on)
            __lsan_enable();
#endif
    }
    LeakCheckPause(const LeakCheckPause &) = delete;
    LeakCheckPause &operator=(const LeakCheckPause &) = delete;

private:
    bool m_on;
};
}

RdpTestServer::Private *RdpTestServer::Private::of(rdpContext *context)
{
    return context ? reinterpret_cast<PeerContext *>(context)->owner : nullptr;
}

// -- construction ---------------------------------------------------------------

RdpTestServer::RdpTestServer() : RdpTestServer(Options())
{
}

RdpTestServer::RdpTestServer(const Options &options) : m_options(options), d(new Private)
{
    d->q = this;
    d->options = options;
    d->image = options.image.isNull() ? testPattern(options.size)
                                      : options.image.convertToFormat(QImage::Format_RGB32);
}

RdpTestServer::~RdpTestServer()
{
    stop();
}

namespace {
// The certificates are made once per test program: key generation is the
// slow part of a start.
std::string makeCertificates()
{
    static testkit::TempDir certs("kstv-rdp-test-certs");
    const std::string &dir = certs.path();
    // FreeRDP matches the names it connects to only against the
    // certificate's DNS names, so the loopback address is one of those too.
    if (!testkit::writeFile(dir + "/ext.cnf", "subjectAltName=DNS:localhost,DNS:127.0.0.1,IP:127.0.0.1\n"
                                              "extendedKeyUsage=serverAuth\n"
                                              "keyUsage=critical,digitalSignature,keyEncipherment\n"))
        return std::string();
    if (!run({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", dir + "/ca.key", "-out",
              dir + "/ca.pem", "-days", "2", "-subj", "/CN=Kestravon RDP Test CA", "-addext",
              "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign,cRLSign"})
        || !run({"openssl", "req", "-new", "-newkey", "rsa:2048", "-nodes", "-keyout", dir + "/server.key", "-out",
                 dir + "/server.csr", "-subj", "/CN=localhost"})
        || !run({"openssl", "x509", "-req", "-in", dir + "/server.csr", "-CA", dir + "/ca.pem", "-CAkey",
                 dir + "/ca.key", "-CAcreateserial", "-out", dir + "/server.crt", "-days", "2", "-extfile",
                 dir + "/ext.cnf"}))
        return std::string();
    return dir;
}

const std::string &certificateDir()
{
    static std::once_flag once;
    static std::string dir;
    std::call_once(once, [] { dir = makeCertificates(); });
    return dir;
}
} // namespace

std::string RdpTestServer::caFile() const
{
    return certificateDir() + "/ca.pem";
}

std::string RdpTestServer::krb5Conf() const
{
    return d->dir.file("krb5.conf");
}

std::map<std::string, std::string> RdpTestServer::clientEnvironment() const
{
    return {{"SSL_CERT_FILE", caFile()},
            {"KRB5_CONFIG", krb5Conf()},
            {"HOME", d->dir.file("client")},
            {"XDG_CONFIG_HOME", d->dir.file("client")}};
}

void RdpTestServer::exportClientEnvironment() const
{
    for (const auto &entry : clientEnvironment())
        setenv(entry.first.c_str(), entry.second.c_str(), 1);
}

QImage RdpTestServer::testPattern(const QSize &size)
{
    QImage image(size, QImage::Format_RGB32);
    image.fill(Qt::black);
    QPainter p(&image);
    const int w = size.width(), h = size.height();
    p.fillRect(0, 0, w / 2, h / 2, QColor(0xd0, 0x20, 0x20));
    p.fillRect(w / 2, 0, w - w / 2, h / 2, QColor(0x20, 0xb0, 0x30));
    p.fillRect(0, h / 2, w / 2, h - h / 2, QColor(0x20, 0x40, 0xd0));
    p.fillRect(w / 2, h / 2, w - w / 2, h - h / 2, QColor(0xe0, 0xd0, 0x40));
    p.end();
    // A band of a horizontal gradient across the middle, so that a shifted or
    // mirrored copy never matches.
    for (int y = h * 3 / 8; y < h * 5 / 8; ++y) {
        auto *line = reinterpret_cast<QRgb *>(image.scanLine(y));
        for (int x = 0; x < w; ++x)
            line[x] = qRgb((x * 255) / std::max(1, w - 1), (y * 255) / std::max(1, h - 1), 0x80);
    }
    return image;
}

bool RdpTestServer::start()
{
    static std::once_flag once;
    static bool made = false;
    std::call_once(once, [] { made = makeFreeRdpProcessObjects(); });
    return made && startServing();
}

// FreeRDP makes the BIO methods of its sockets and of TLS once per process, on
// first use and without a lock. This server runs in the program of the engine it
// serves: the two sides of a program's first connection start their TLS at the
// same moment, and when both threads found no method yet, each made one and one
// went on with the other's before its functions were set (the server's TLS accept
// then ran on no SSL object and crashed). So before any client can come, a
// throwaway server makes them alone: a plain TLS client connects from here and
// takes it through one TLS accept.
bool RdpTestServer::makeFreeRdpProcessObjects()
{
    RdpTestServer server;
    if (!server.startServing())
        return false;
    bool accepted = false;
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd >= 0) {
        // A loaded machine may be slow; a server that never answers must not hold the test forever.
        const timeval timeout{30, 0};
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
        setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
        sockaddr_in address = {};
        address.sin_family = AF_INET;
        address.sin_port = htons(uint16_t(server.port()));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // X.224 Connection Request asking for TLS (RDP_NEG_REQ, PROTOCOL_SSL); the
        // answer is a Connection Confirm that chose TLS, then the server accepts TLS.
        static const unsigned char request[19] = {0x03, 0x00, 0x00, 0x13, 0x0e, 0xe0, 0x00, 0x00, 0x00, 0x00,
                                                  0x00, 0x01, 0x00, 0x08, 0x00, 0x01, 0x00, 0x00, 0x00};
        unsigned char confirm[19] = {};
        size_t got = 0;
        if (::connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0
            && send(fd, request, sizeof request, MSG_NOSIGNAL) == ssize_t(sizeof request)) {
            while (got < sizeof confirm) {
                const ssize_t n = recv(fd, confirm + got, sizeof confirm - got, 0);
                if (n <= 0)
                    break;
                got += size_t(n);
            }
        }
        if (got == sizeof confirm && confirm[5] == 0xd0 && confirm[11] == 0x02 && confirm[15] == 0x01) {
            SSL_CTX *context = SSL_CTX_new(TLS_client_method());
            SSL *ssl = context ? SSL_new(context) : nullptr;
            accepted = ssl && SSL_set_fd(ssl, fd) == 1 && SSL_connect(ssl) == 1;
            if (accepted)
                SSL_shutdown(ssl);
            SSL_free(ssl);
            SSL_CTX_free(context);
        }
        close(fd);
    }
    server.stop();
    if (!accepted)
        fprintf(stderr, "rdp test server: the first TLS accept of the process did not complete\n");
    return accepted;
}

bool RdpTestServer::startServing()
{
    if (d->thread.joinable())
        return true;
    const std::string &dir = d->dir.path();
    if (!run({"mkdir", "-p", dir + "/client"}) || certificateDir().empty())
        return false;
    if (!testkit::writeFile(krb5Conf(), "[libdefaults]\n default_realm = KSTV.INVALID\n"
                                        " dns_lookup_kdc = false\n dns_lookup_realm = false\n"
                                        "[realms]\n KSTV.INVALID = {\n  kdc = 127.0.0.1:1\n }\n"))
        return false;
    if (m_options.nla) {
        const std::string sam = samLine(m_options.user, m_options.password);
        if (sam.empty() || !testkit::writeFile(dir + "/sam", sam))
            return false;
    }

    static std::once_flag wtsOnce;
    std::call_once(wtsOnce, [] { WTSRegisterWtsApiFunctionTable(FreeRDP_InitWtsApi()); });

    d->wake = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    d->listener = freerdp_listener_new();
    if (!d->wake || !d->listener)
        return false;
    d->listener->info = d.get();
    d->listener->PeerAccepted = &Private::peerAccepted;
    bool listening = false;
    for (int attempt = 0; attempt < 5 && !listening; ++attempt) {
        m_port = testkit::freeLoopbackPort();
        listening = d->listener->Open(d->listener, "127.0.0.1", UINT16(m_port));
    }
    if (!listening) {
        freerdp_listener_free(d->listener);
        d->listener = nullptr;
        return false;
    }
    d->stopping = false;
    d->thread = std::thread([this] { d->loop(); });
    return true;
}

void RdpTestServer::stop()
{
    if (!d->thread.joinable())
        return;
    d->stopping = true;
    SetEvent(d->wake);
    d->thread.join();
    if (d->listener) {
        d->listener->Close(d->listener);
        freerdp_listener_free(d->listener);
        d->listener = nullptr;
    }
    CloseHandle(d->wake);
    d->wake = nullptr;
}

namespace {
// One call of runOnServer: the task runs at most once, and never after its
// caller gave up waiting (its captures point into the caller's frame).
struct ServerCall
{
    enum class State { Queued, Running, Done, Dropped };
    std::mutex mutex;
    std::condition_variable changed;
    State state = State::Queued;
    bool result = false;
};
} // namespace

bool RdpTestServer::runOnServer(const std::function<bool()> &task, std::chrono::milliseconds timeout)
{
    if (!d->thread.joinable() || d->stopping)
        return false;
    if (std::this_thread::get_id() == d->threadId)
        return task();
    auto call = std::make_shared<ServerCall>();
    {
        std::lock_guard<std::mutex> lock(d->mutex);
        d->tasks.push_back([task, call] {
            {
                std::lock_guard<std::mutex> guard(call->mutex);
                if (call->state != ServerCall::State::Queued)
                    return;
                call->state = ServerCall::State::Running;
            }
            const bool result = task();
            std::lock_guard<std::mutex> guard(call->mutex);
            call->result = result;
            call->state = ServerCall::State::Done;
            call->changed.notify_all();
        });
    }
    SetEvent(d->wake);
    const auto deadline = Clock::now() + timeout;
    std::unique_lock<std::mutex> lock(call->mutex);
    // A server that stops runs no more tasks: the wait ends with it.
    while (call->state == ServerCall::State::Queued && Clock::now() < deadline && !d->stopping)
        call->changed.wait_for(lock, std::chrono::milliseconds(50));
    if (call->state == ServerCall::State::Queued) {
        call->state = ServerCall::State::Dropped;
        return false;
    }
    // Once running, the task uses the caller's frame until it ends.
    call->changed.wait(lock, [&] { return call->state == ServerCall::State::Done; });
    return call->result;
}

bool RdpTestServer::waitUntil(const std::function<bool()> &condition, std::chrono::milliseconds timeout)
{
    return testkit::waitUntil(
        [&] {
            if (QCoreApplication::instance())
                QCoreApplication::processEvents();
            return condition();
        },
        timeout);
}

// -- the server thread ----------------------------------------------------------------

void RdpTestServer::Private::loop()
{
    threadId = std::this_thread::get_id();
    while (!stopping) {
        HANDLE handles[64] = {};
        DWORD count = listener->GetEventHandles(listener, handles, 32);
        if (peer) {
            count += peer->GetEventHandles(peer, handles + count, 32 - std::min<DWORD>(count, 32));
            if (vcm)
                handles[count++] = WTSVirtualChannelManagerGetEventHandle(vcm);
        }
        handles[count++] = wake;
        // A short wait: timed answers and data already inside the TLS layer
        // are looked at even when no handle fires.
        WaitForMultipleObjects(count, handles, FALSE, 20);
        if (stopping)
            break;
        if (!listener->CheckFileDescriptor(listener))
            break;
        if (peer) {
            bool alive;
            {
                // NLA is done before the client is activated.
                LeakCheckPause pause(options.nla && !peer->activated);
                alive = peer->CheckFileDescriptor(peer) == TRUE;
            }
            if (alive && vcm)
                // The dynamic channel manager opens only once the client is
                // active: its channel drops what comes before.
                alive = WTSVirtualChannelManagerCheckFileDescriptorEx(vcm, peer->activated) == TRUE;
            if (!alive) {
                closePeer();
            } else {
                startChannels();
                pollChannels();
            }
        }
        runTasks();
    }
    closePeer();
}

void RdpTestServer::Private::runTasks()
{
    std::deque<std::function<void()>> now;
    {
        std::lock_guard<std::mutex> lock(mutex);
        ResetEvent(wake);
        now.swap(tasks);
        const auto t = Clock::now();
        for (auto it = timed.begin(); it != timed.end();) {
            if (it->first <= t) {
                now.push_back(std::move(it->second));
                it = timed.erase(it);
            } else {
                ++it;
            }
        }
    }
    for (auto &task : now)
        task();
}

BOOL RdpTestServer::Private::peerAccepted(freerdp_listener *listener, freerdp_peer *client)
{
    auto *self = static_cast<Private *>(listener->info);
    self->acceptPeer(client);
    return TRUE;
}

void RdpTestServer::Private::acceptPeer(freerdp_peer *client)
{
    closePeer();
    client->ContextSize = sizeof(PeerContext);
    client->ContextNew = [](freerdp_peer *, rdpContext *context) -> BOOL {
        reinterpret_cast<PeerContext *>(context)->owner = t_accepting;
        return TRUE;
    };
    client->ContextFree = [](freerdp_peer *, rdpContext *) {};
    t_accepting = this;
    const bool made = freerdp_peer_context_new(client);
    t_accepting = nullptr;
    if (!made) {
        freerdp_peer_free(client);
        return;
    }
    rdpSettings *s = client->context->settings;
    rdpCertificate *cert = freerdp_certificate_new_from_file((certificateDir() + "/server.crt").c_str());
    rdpPrivateKey *key = freerdp_key_new_from_file((certificateDir() + "/server.key").c_str());
    if (!cert || !key || !freerdp_settings_set_pointer_len(s, FreeRDP_RdpServerCertificate, cert, 1)
        || !freerdp_settings_set_pointer_len(s, FreeRDP_RdpServerRsaKey, key, 1)) {
        freerdp_peer_context_free(client);
        freerdp_peer_free(client);
        return;
    }
    freerdp_settings_set_bool(s, FreeRDP_RdpSecurity, FALSE);
    freerdp_settings_set_bool(s, FreeRDP_TlsSecurity, TRUE);
    freerdp_settings_set_bool(s, FreeRDP_NlaSecurity, options.nla ? TRUE : FALSE);
    if (options.nla)
        freerdp_settings_set_string(s, FreeRDP_NtlmSamFile, dir.file("sam").c_str());
    freerdp_settings_set_uint32(s, FreeRDP_EncryptionLevel, ENCRYPTION_LEVEL_CLIENT_COMPATIBLE);
    freerdp_settings_set_uint32(s, FreeRDP_ColorDepth, 32);
    freerdp_settings_set_bool(s, FreeRDP_SuppressOutput, TRUE);
    freerdp_settings_set_bool(s, FreeRDP_RefreshRect, TRUE);
    freerdp_settings_set_bool(s, FreeRDP_SurfaceCommandsEnabled, TRUE);
    freerdp_settings_set_bool(s, FreeRDP_SupportGraphicsPipeline, FALSE);
    freerdp_settings_set_bool(s, FreeRDP_RemoteFxCodec, FALSE);
    freerdp_settings_set_bool(s, FreeRDP_NSCodec, FALSE);
    freerdp_settings_set_bool(s, FreeRDP_HasExtendedMouseEvent, TRUE);
    freerdp_settings_set_bool(s, FreeRDP_UnicodeInput, TRUE);
    freerdp_settings_set_bool(s, FreeRDP_SupportDisplayControl, options.disp ? TRUE : FALSE);
    freerdp_settings_set_bool(s, FreeRDP_SupportMonitorLayoutPdu, TRUE);
    freerdp_settings_set_uint32(s, FreeRDP_RemoteApplicationSupportLevel,
                                RAIL_LEVEL_SUPPORTED | RAIL_LEVEL_DOCKED_LANGBAR_SUPPORTED
                                    | RAIL_LEVEL_SHELL_INTEGRATION_SUPPORTED
                                    | RAIL_LEVEL_LANGUAGE_IME_SYNC_SUPPORTED
                                    | RAIL_LEVEL_SERVER_TO_CLIENT_IME_SYNC_SUPPORTED
                                    | RAIL_LEVEL_HIDE_MINIMIZED_APPS_SUPPORTED
                                    | RAIL_LEVEL_WINDOW_CLOAKING_SUPPORTED
                                    | RAIL_LEVEL_HANDSHAKE_EX_SUPPORTED);
    // Window orders with every field (client area size among them).
    freerdp_settings_set_uint32(s, FreeRDP_RemoteWndSupportLevel, 2 /* WINDOW_LEVEL_SUPPORTED_EX */);
    freerdp_settings_set_uint32(s, FreeRDP_RemoteAppNumIconCaches, 3);
    freerdp_settings_set_uint32(s, FreeRDP_RemoteAppNumIconCacheEntries, 12);

    client->PostConnect = &Private::postConnect;
    client->Activate = &Private::activate;
    client->Logon = &Private::logonCallback;
    rdpUpdate *update = client->context->update;
    update->RefreshRect = &Private::refreshRect;
    update->SuppressOutput = &Private::suppressOutput;
    rdpInput *input = client->context->input;
    input->KeyboardEvent = &Private::keyboardEvent;
    input->UnicodeKeyboardEvent = &Private::unicodeEvent;
    input->MouseEvent = &Private::mouseEvent;
    input->ExtendedMouseEvent = &Private::extendedMouseEvent;
    input->SynchronizeEvent = &Private::syncEvent;

    if (!client->Initialize(client)) {
        freerdp_peer_context_free(client);
        freerdp_peer_free(client);
        return;
    }
    vcm = WTSOpenServerA(reinterpret_cast<LPSTR>(client->context));
    if (!vcm || vcm == INVALID_HANDLE_VALUE) {
        vcm = nullptr;
        client->Close(client);
        freerdp_peer_context_free(client);
        freerdp_peer_free(client);
        return;
    }
    WTSVirtualChannelManagerSetDVCCreationCallback(vcm, &Private::dvcCreated, this);
    peer = client;
    std::lock_guard<std::mutex> lock(mutex);
    ++connections;
    activated = false;
    joined.clear();
    logon = {};
}

void RdpTestServer::Private::closePeer()
{
    if (!peer)
        return;
    if (clip) {
        clip->Stop(clip);
        cliprdr_server_context_free(clip);
        clip = nullptr;
    }
    if (disp) {
        disp->Close(disp);
        disp_server_context_free(disp);
        disp = nullptr;
    }
    if (rail) {
        rail->Stop(rail);
        rail_server_context_free(rail);
        rail = nullptr;
    }
    if (rdpdrChannel) {
        WTSVirtualChannelClose(rdpdrChannel);
        rdpdrChannel = nullptr;
    }
    if (rdpsndChannel) {
        WTSVirtualChannelClose(rdpsndChannel);
        rdpsndChannel = nullptr;
    }
    std::vector<HANDLE> dvcHandles;
    {
        std::lock_guard<std::mutex> lock(mutex);
        for (auto &entry : dvcs)
            if (entry.second.handle)
                dvcHandles.push_back(entry.second.handle);
        dvcs.clear();
        activated = false;
        clipReady = false;
        dispOpened = false;
        rdpdrReady = false;
        rdpsndOpened = false;
        railHandshake = false;
    }
    for (HANDLE h : dvcHandles)
        WTSVirtualChannelClose(h);
    channelsStarted = false;
    dispOpenAsked = false;
    railStarted = false;
    dispChannelId = 0;
    if (vcm) {
        WTSCloseServer(vcm);
        vcm = nullptr;
    }
    peer->Disconnect(peer);
    freerdp_peer_context_free(peer);
    freerdp_peer_free(peer);
    peer = nullptr;
}

BOOL RdpTestServer::Private::postConnect(freerdp_peer *client)
{
    Private *self = of(client->context);
    rdpSettings *s = client->context->settings;
    std::lock_guard<std::mutex> lock(self->mutex);
    self->clientSize = QSize(int(freerdp_settings_get_uint32(s, FreeRDP_DesktopWidth)),
                             int(freerdp_settings_get_uint32(s, FreeRDP_DesktopHeight)));
    size_t count = 0;
    char **names = WTSGetAcceptedChannelNames(client, &count);
    self->joined.clear();
    for (size_t i = 0; names && i < count; ++i)
        self->joined.emplace_back(names[i]);
    free(names);
    // Without NLA the user and domain come with the client's info packet.
    if (self->logon.first.empty()) {
        const char *user = freerdp_settings_get_string(s, FreeRDP_Username);
        const char *domain = freerdp_settings_get_string(s, FreeRDP_Domain);
        self->logon = {user ? user : "", domain ? domain : ""};
    }
    return TRUE;
}

BOOL RdpTestServer::Private::activate(freerdp_peer *client)
{
    Private *self = of(client->context);
    rdpSettings *s = client->context->settings;
    // The desktop is the server's size, whatever the client asked for.
    QSize size;
    {
        std::lock_guard<std::mutex> lock(self->mutex);
        self->activated = true;
        size = self->image.size();
    }
    if (freerdp_settings_get_uint32(s, FreeRDP_DesktopWidth) != UINT32(size.width())
        || freerdp_settings_get_uint32(s, FreeRDP_DesktopHeight) != UINT32(size.height())) {
        freerdp_settings_set_uint32(s, FreeRDP_DesktopWidth, UINT32(size.width()));
        freerdp_settings_set_uint32(s, FreeRDP_DesktopHeight, UINT32(size.height()));
        client->context->update->DesktopResize(client->context);
    }
    return self->paintNow() ? TRUE : FALSE;
}

BOOL RdpTestServer::Private::logonCallback(freerdp_peer *client, const SEC_WINNT_AUTH_IDENTITY *identity, BOOL)
{
    Private *self = of(client->context);
    if (identity) {
        std::lock_guard<std::mutex> lock(self->mutex);
        auto text = [](const void *p, UINT32 len, bool unicode) {
            return unicode ? fromUtf16(static_cast<const BYTE *>(p), len * 2)
                           : std::string(static_cast<const char *>(p), len);
        };
        const bool unicode = identity->Flags & SEC_WINNT_AUTH_IDENTITY_UNICODE;
        self->logon = {identity->User ? text(identity->User, identity->UserLength, unicode) : std::string(),
                       identity->Domain ? text(identity->Domain, identity->DomainLength, unicode) : std::string()};
    }
    return TRUE;
}

bool RdpTestServer::Private::paintNow()
{
    if (!peer || !peer->context || !activated)
        return true;
    QImage picture;
    {
        std::lock_guard<std::mutex> lock(mutex);
        picture = image;
    }
    rdpContext *context = peer->context;
    rdpUpdate *update = context->update;
    const int w = picture.width(), h = picture.height();
    // Stripes small enough for any client's fragment reassembly.
    const int rows = std::max(1, 0xF000 / std::max(1, w * 4));
    SURFACE_FRAME_MARKER marker = {};
    marker.frameAction = SURFACECMD_FRAMEACTION_BEGIN;
    marker.frameId = 1;
    update->SurfaceFrameMarker(context, &marker);
    for (int top = 0; top < h; top += rows) {
        const int n = std::min(rows, h - top);
        Bytes data(size_t(w) * size_t(n) * 4);
        // Uncompressed surface bits are bottom-up.
        for (int y = 0; y < n; ++y)
            std::memcpy(data.data() + size_t(y) * size_t(w) * 4, picture.constScanLine(top + n - 1 - y),
                        size_t(w) * 4);
        SURFACE_BITS_COMMAND cmd = {};
        cmd.cmdType = CMDTYPE_SET_SURFACE_BITS;
        cmd.destLeft = 0;
        cmd.destTop = UINT32(top);
        cmd.destRight = UINT32(w);
        cmd.destBottom = UINT32(top + n);
        cmd.bmp.bpp = 32;
        cmd.bmp.codecID = RDP_CODEC_ID_NONE;
        cmd.bmp.width = UINT16(w);
        cmd.bmp.height = UINT16(n);
        cmd.bmp.bitmapDataLength = UINT32(data.size());
        cmd.bmp.bitmapData = data.data();
        cmd.skipCompression = TRUE;
        if (!update->SurfaceBits(context, &cmd))
            return false;
    }
    marker.frameAction = SURFACECMD_FRAMEACTION_END;
    update->SurfaceFrameMarker(context, &marker);
    return true;
}

BOOL RdpTestServer::Private::refreshRect(rdpContext *context, BYTE count, const RECTANGLE_16 *areas)
{
    Private *self = of(context);
    {
        std::lock_guard<std::mutex> lock(self->mutex);
        for (BYTE i = 0; areas && i < count; ++i)
            self->refreshes.push_back(QRect(QPoint(areas[i].left, areas[i].top),
                                            QPoint(areas[i].right, areas[i].bottom)));
    }
    return self->paintNow() ? TRUE : FALSE;
}

BOOL RdpTestServer::Private::suppressOutput(rdpContext *context, BYTE allow, const RECTANGLE_16 *)
{
    return !allow || of(context)->paintNow() ? TRUE : FALSE;
}

BOOL RdpTestServer::Private::keyboardEvent(rdpInput *input, UINT16 flags, UINT8 code)
{
    Private *self = of(input->context);
    std::lock_guard<std::mutex> lock(self->mutex);
    self->keys.push_back({flags, code, false});
    return TRUE;
}

BOOL RdpTestServer::Private::unicodeEvent(rdpInput *input, UINT16 flags, UINT16 code)
{
    Private *self = of(input->context);
    std::lock_guard<std::mutex> lock(self->mutex);
    self->keys.push_back({flags, code, true});
    return TRUE;
}

BOOL RdpTestServer::Private::mouseEvent(rdpInput *input, UINT16 flags, UINT16 x, UINT16 y)
{
    Private *self = of(input->context);
    std::lock_guard<std::mutex> lock(self->mutex);
    self->mice.push_back({flags, x, y, false});
    return TRUE;
}

BOOL RdpTestServer::Private::extendedMouseEvent(rdpInput *input, UINT16 flags, UINT16 x, UINT16 y)
{
    Private *self = of(input->context);
    std::lock_guard<std::mutex> lock(self->mutex);
    self->mice.push_back({flags, x, y, true});
    return TRUE;
}

BOOL RdpTestServer::Private::syncEvent(rdpInput *input, UINT32 flags)
{
    Private *self = of(input->context);
    std::lock_guard<std::mutex> lock(self->mutex);
    self->syncs.push_back(flags);
    return TRUE;
}

// -- channels ---------------------------------------------------------------------

void RdpTestServer::Private::startChannels()
{
    if (!peer || !vcm)
        return;
    if (!channelsStarted && peer->connected) {
        channelsStarted = true;
        if (options.cliprdr && WTSVirtualChannelManagerIsChannelJoined(vcm, CLIPRDR_SVC_CHANNEL_NAME)) {
            clip = cliprdr_server_context_new(vcm);
            if (clip) {
                clip->custom = this;
                clip->rdpcontext = peer->context;
                clip->useLongFormatNames = options.clipLongNames;
                clip->streamFileClipEnabled = options.clipStreamFiles;
                clip->fileClipNoFilePaths = options.clipNoFilePaths;
                clip->canLockClipData = options.clipLock;
                clip->hasHugeFileSupport = options.clipHugeFiles;
                clip->autoInitializationSequence = TRUE;
                clip->ClientCapabilities = &Private::clipCapabilities;
                clip->ClientFormatList = &Private::clipFormatList;
                clip->ClientFormatListResponse = &Private::clipFormatListResponse;
                clip->ClientFormatDataRequest = &Private::clipDataRequest;
                clip->ClientFormatDataResponse = &Private::clipDataResponse;
                clip->ClientFileContentsRequest = &Private::clipFileRequest;
                clip->ClientFileContentsResponse = &Private::clipFileResponse;
                clip->ClientLockClipboardData = &Private::clipLock;
                clip->ClientUnlockClipboardData = &Private::clipUnlock;
                if (clip->Start(clip) != CHANNEL_RC_OK) {
                    cliprdr_server_context_free(clip);
                    clip = nullptr;
                }
            }
        }
        if (options.rdpdr && WTSVirtualChannelManagerIsChannelJoined(vcm, "rdpdr")) {
            rdpdrChannel = WTSVirtualChannelOpen(vcm, WTS_CURRENT_SESSION, const_cast<LPSTR>("rdpdr"));
            if (rdpdrChannel) {
                Bytes announce;
                put16(announce, kRdpdrCore);
                put16(announce, kServerAnnounce);
                put16(announce, 1);
                put16(announce, 0x000c);
                put32(announce, 7);
                sendRdpdr(announce);
            }
        }
        if (options.rdpsnd && WTSVirtualChannelManagerIsChannelJoined(vcm, "rdpsnd")) {
            rdpsndChannel = WTSVirtualChannelOpen(vcm, WTS_CURRENT_SESSION, const_cast<LPSTR>("rdpsnd"));
            if (rdpsndChannel) {
                {
                    std::lock_guard<std::mutex> lock(mutex);
                    rdpsndOpened = true;
                }
                if (options.soundFormatsAtOnce)
                    q->rdpsnd().sendFormats();
            }
        }
    }
    // RemoteApp starts once the client is active: its channel drops what comes before.
    if (!railStarted && peer->activated && options.rail
        && WTSVirtualChannelManagerIsChannelJoined(vcm, "rail")) {
        railStarted = true;
        rail = rail_server_context_new(vcm);
        if (rail) {
            rail->custom = this;
            rail->rdpcontext = peer->context;
            rail->ClientHandshake = &Private::onRailHandshake;
            rail->ClientClientStatus = &Private::railClientStatus;
            rail->ClientExec = &Private::railExec;
            rail->ClientSysparam = &Private::railSysparam;
            rail->ClientActivate = &Private::railActivate;
            rail->ClientSyscommand = &Private::railSyscommand;
            rail->ClientSysmenu = &Private::railSysmenu;
            rail->ClientNotifyEvent = &Private::railNotify;
            rail->ClientWindowMove = &Private::railWindowMove;
            rail->ClientGetAppidReq = &Private::railGetAppid;
            if (rail->Start(rail) != CHANNEL_RC_OK) {
                rail_server_context_free(rail);
                rail = nullptr;
            } else {
                RAIL_HANDSHAKE_ORDER handshake = {};
                handshake.buildNumber = 0x1db0;
                rail->ServerHandshake(rail, &handshake);
            }
        }
    }
    if (options.disp && !dispOpenAsked && WTSVirtualChannelManagerIsChannelJoined(vcm, DRDYNVC_SVC_CHANNEL_NAME)
        && WTSVirtualChannelManagerGetDrdynvcState(vcm) == DRDYNVC_STATE_READY) {
        dispOpenAsked = true;
        disp = disp_server_context_new(vcm);
        if (disp) {
            disp->custom = this;
            disp->rdpcontext = peer->context;
            disp->MaxNumMonitors = 16;
            disp->MaxMonitorAreaFactorA = 8192;
            disp->MaxMonitorAreaFactorB = 8192;
            disp->DispMonitorLayout = &Private::dispLayout;
            disp->ChannelIdAssigned = &Private::onDispChannelId;
            if (disp->Open(disp) != CHANNEL_RC_OK) {
                disp_server_context_free(disp);
                disp = nullptr;
            }
        }
    }
}

BOOL RdpTestServer::Private::dvcCreated(void *userdata, UINT32 channelId, INT32 status)
{
    auto *self = static_cast<Private *>(userdata);
    if (channelId == self->dispChannelId && self->disp) {
        if (status >= 0 && self->disp->DisplayControlCaps(self->disp) == CHANNEL_RC_OK) {
            std::lock_guard<std::mutex> lock(self->mutex);
            self->dispOpened = true;
        }
        return TRUE;
    }
    std::lock_guard<std::mutex> lock(self->mutex);
    for (auto &entry : self->dvcs)
        if (entry.second.id == channelId && entry.second.state == DynamicChannelsHook::State::Pending)
            entry.second.state = status >= 0 ? DynamicChannelsHook::State::Open : DynamicChannelsHook::State::Refused;
    return TRUE;
}

void RdpTestServer::Private::pollChannels()
{
    if (rdpdrChannel) {
        for (;;) {
            ULONG size = 0;
            if (!WTSVirtualChannelRead(rdpdrChannel, 0, nullptr, 0, &size) || size == 0)
                break;
            Bytes pdu(size);
            if (!WTSVirtualChannelRead(rdpdrChannel, 0, reinterpret_cast<PCHAR>(pdu.data()), size, &size))
                break;
            pdu.resize(size);
            onRdpdr(pdu);
        }
    }
    if (rdpsndChannel) {
        for (;;) {
            ULONG size = 0;
            if (!WTSVirtualChannelRead(rdpsndChannel, 0, nullptr, 0, &size) || size == 0)
                break;
            Bytes pdu(size);
            if (!WTSVirtualChannelRead(rdpsndChannel, 0, reinterpret_cast<PCHAR>(pdu.data()), size, &size))
                break;
            pdu.resize(size);
            std::lock_guard<std::mutex> lock(mutex);
            soundReceived.push_back(std::move(pdu));
        }
    }
    // The rail server library reads its channel on a thread of its own: reading it here
    // as well would race that thread for the same messages.
    std::vector<std::pair<std::string, HANDLE>> open;
    {
        std::lock_guard<std::mutex> lock(mutex);
        for (auto &entry : dvcs)
            if (entry.second.handle && entry.second.state == DynamicChannelsHook::State::Open)
                open.emplace_back(entry.first, entry.second.handle);
    }
    for (const auto &entry : open) {
        for (;;) {
            void *buffer = nullptr;
            DWORD bytes = 0;
            BOOL ready = FALSE;
            if (WTSVirtualChannelQuery(entry.second, WTSVirtualChannelReady, &buffer, &bytes) && buffer)
                ready = *static_cast<BOOL *>(buffer);
            WTSFreeMemory(buffer);
            if (!ready) {
                std::lock_guard<std::mutex> lock(mutex);
                dvcs[entry.first].state = DynamicChannelsHook::State::ClosedByClient;
                break;
            }
            ULONG size = 0;
            if (!WTSVirtualChannelRead(entry.second, 0, nullptr, 0, &size) || size == 0)
                break;
            Bytes data(size);
            if (!WTSVirtualChannelRead(entry.second, 0, reinterpret_cast<PCHAR>(data.data()), size, &size))
                break;
            data.resize(size);
            std::lock_guard<std::mutex> lock(mutex);
            dvcs[entry.first].received.push_back(std::move(data));
        }
    }
}

// cliprdr ----------------------------------------------------------------------

namespace {
RdpTestServer::Private *clipOwner(CliprdrServerContext *ctx)
{
    return static_cast<RdpTestServer::Private *>(ctx->custom);
}
} // namespace

UINT RdpTestServer::Private::clipCapabilities(CliprdrServerContext *ctx, const CLIPRDR_CAPABILITIES *caps)
{
    Private *self = clipOwner(ctx);
    std::lock_guard<std::mutex> lock(self->mutex);
    const BYTE *at = reinterpret_cast<const BYTE *>(caps->capabilitySets);
    for (UINT32 i = 0; at && i < caps->cCapabilitiesSets; ++i) {
        const auto *set = reinterpret_cast<const CLIPRDR_CAPABILITY_SET *>(at);
        if (set->capabilitySetType == CB_CAPSTYPE_GENERAL)
            self->clipFlags = reinterpret_cast<const CLIPRDR_GENERAL_CAPABILITY_SET *>(set)->generalFlags;
        at += sizeof(CLIPRDR_GENERAL_CAPABILITY_SET);
    }
    self->clipReady = true;
    return CHANNEL_RC_OK;
}

UINT RdpTestServer::Private::clipFormatList(CliprdrServerContext *ctx, const CLIPRDR_FORMAT_LIST *list)
{
    Private *self = clipOwner(ctx);
    std::vector<CliprdrHook::Format> formats;
    for (UINT32 i = 0; i < list->numFormats; ++i)
        formats.push_back({list->formats[i].formatId,
                           list->formats[i].formatName ? std::string(list->formats[i].formatName) : std::string()});
    {
        std::lock_guard<std::mutex> lock(self->mutex);
        self->clipFormatLists.push_back(std::move(formats));
        self->clipReady = true;
    }
    CLIPRDR_FORMAT_LIST_RESPONSE response = {};
    response.common.msgType = CB_FORMAT_LIST_RESPONSE;
    response.common.msgFlags = CB_RESPONSE_OK;
    return ctx->ServerFormatListResponse(ctx, &response);
}

UINT RdpTestServer::Private::clipFormatListResponse(CliprdrServerContext *ctx, const CLIPRDR_FORMAT_LIST_RESPONSE *r)
{
    Private *self = clipOwner(ctx);
    std::lock_guard<std::mutex> lock(self->mutex);
    if (r->common.msgFlags & CB_RESPONSE_OK)
        ++self->clipListOk;
    else
        ++self->clipListFail;
    return CHANNEL_RC_OK;
}

UINT RdpTestServer::Private::clipDataRequest(CliprdrServerContext *ctx, const CLIPRDR_FORMAT_DATA_REQUEST *r)
{
    Private *self = clipOwner(ctx);
    Bytes data;
    bool ok = false;
    {
        std::lock_guard<std::mutex> lock(self->mutex);
        self->clipDataRequests.push_back(r->requestedFormatId);
        if (!self->clipAutoAnswer)
            return CHANNEL_RC_OK;
        auto it = self->clipData.find(r->requestedFormatId);
        if (it != self->clipData.end()) {
            data = it->second;
            ok = true;
        }
    }
    CLIPRDR_FORMAT_DATA_RESPONSE response = {};
    response.common.msgType = CB_FORMAT_DATA_RESPONSE;
    response.common.msgFlags = ok ? CB_RESPONSE_OK : CB_RESPONSE_FAIL;
    response.common.dataLen = ok ? UINT32(data.size()) : 0;
    response.requestedFormatData = ok ? data.data() : nullptr;
    return ctx->ServerFormatDataResponse(ctx, &response);
}

UINT RdpTestServer::Private::clipDataResponse(CliprdrServerContext *ctx, const CLIPRDR_FORMAT_DATA_RESPONSE *r)
{
    Private *self = clipOwner(ctx);
    CliprdrHook::Response response;
    response.ok = r->common.msgFlags & CB_RESPONSE_OK;
    if (r->requestedFormatData && r->common.dataLen)
        response.data.assign(r->requestedFormatData, r->requestedFormatData + r->common.dataLen);
    std::lock_guard<std::mutex> lock(self->mutex);
    self->clipDataResponses.push_back(std::move(response));
    return CHANNEL_RC_OK;
}

UINT RdpTestServer::Private::clipFileRequest(CliprdrServerContext *ctx, const CLIPRDR_FILE_CONTENTS_REQUEST *r)
{
    Private *self = clipOwner(ctx);
    CliprdrHook::FileContentsRequest request;
    request.streamId = r->streamId;
    request.listIndex = r->listIndex;
    request.flags = r->dwFlags;
    request.position = (uint64_t(r->nPositionHigh) << 32) | r->nPositionLow;
    request.requested = r->cbRequested;
    request.haveClipDataId = r->haveClipDataId;
    request.clipDataId = r->clipDataId;
    CliprdrHook::FileContentsHandler handler;
    {
        std::lock_guard<std::mutex> lock(self->mutex);
        self->clipFileRequests.push_back(request);
        if (!self->clipAutoAnswer)
            return CHANNEL_RC_OK;
        handler = self->fileHandler;
    }
    CliprdrHook::FileAnswer answer;
    if (handler)
        answer = handler(request);
    else
        answer.ok = false;
    if (answer.ignore)
        return CHANNEL_RC_OK;
    const uint32_t streamId = request.streamId;
    auto send = [self, streamId, answer] {
        if (!self->clip)
            return;
        CLIPRDR_FILE_CONTENTS_RESPONSE response = {};
        response.common.msgType = CB_FILECONTENTS_RESPONSE;
        response.common.msgFlags = answer.ok ? CB_RESPONSE_OK : CB_RESPONSE_FAIL;
        response.common.dataLen = answer.ok ? UINT32(answer.data.size()) : 0;
        response.streamId = streamId;
        response.cbRequested = response.common.dataLen;
        response.requestedData = answer.ok ? answer.data.data() : nullptr;
        self->clip->ServerFileContentsResponse(self->clip, &response);
    };
    if (answer.delay.count() > 0) {
        self->postDelayed(answer.delay, send);
        return CHANNEL_RC_OK;
    }
    send();
    return CHANNEL_RC_OK;
}

UINT RdpTestServer::Private::clipFileResponse(CliprdrServerContext *ctx, const CLIPRDR_FILE_CONTENTS_RESPONSE *r)
{
    Private *self = clipOwner(ctx);
    CliprdrHook::Response response;
    response.ok = r->common.msgFlags & CB_RESPONSE_OK;
    response.streamId = r->streamId;
    if (r->requestedData && r->cbRequested)
        response.data.assign(r->requestedData, r->requestedData + r->cbRequested);
    std::lock_guard<std::mutex> lock(self->mutex);
    self->clipFileResponses.push_back(std::move(response));
    return CHANNEL_RC_OK;
}

UINT RdpTestServer::Private::clipLock(CliprdrServerContext *ctx, const CLIPRDR_LOCK_CLIPBOARD_DATA *l)
{
    Private *self = clipOwner(ctx);
    std::lock_guard<std::mutex> lock(self->mutex);
    self->clipLocks.push_back(l->clipDataId);
    return CHANNEL_RC_OK;
}

UINT RdpTestServer::Private::clipUnlock(CliprdrServerContext *ctx, const CLIPRDR_UNLOCK_CLIPBOARD_DATA *l)
{
    Private *self = clipOwner(ctx);
    std::lock_guard<std::mutex> lock(self->mutex);
    self->clipUnlocks.push_back(l->clipDataId);
    return CHANNEL_RC_OK;
}

bool CliprdrHook::ready() const
{
    std::lock_guard<std::mutex> lock(m_server->d->mutex);
    return m_server->d->clipReady;
}

uint32_t CliprdrHook::clientGeneralFlags() const
{
    std::lock_guard<std::mutex> lock(m_server->d->mutex);
    return m_server->d->clipFlags;
}

bool CliprdrHook::sendFormatList(const std::vector<Format> &formats)
{
    return m_server->runOnServer([&] {
        CliprdrServerContext *clip = m_server->d->clip;
        if (!clip)
            return false;
        std::vector<CLIPRDR_FORMAT> list(formats.size());
        std::vector<std::string> names(formats.size());
        for (size_t i = 0; i < formats.size(); ++i) {
            names[i] = formats[i].name;
            list[i].formatId = formats[i].id;
            list[i].formatName = names[i].empty() ? nullptr : names[i].data();
        }
        CLIPRDR_FORMAT_LIST message = {};
        message.common.msgType = CB_FORMAT_LIST;
        message.numFormats = UINT32(list.size());
        message.formats = list.data();
        return clip->ServerFormatList(clip, &message) == CHANNEL_RC_OK;
    });
}

bool CliprdrHook::requestData(uint32_t formatId)
{
    return m_server->runOnServer([&] {
        CliprdrServerContext *clip = m_server->d->clip;
        if (!clip)
            return false;
        CLIPRDR_FORMAT_DATA_REQUEST request = {};
        request.common.msgType = CB_FORMAT_DATA_REQUEST;
        request.common.dataLen = 4;
        request.requestedFormatId = formatId;
        return clip->ServerFormatDataRequest(clip, &request) == CHANNEL_RC_OK;
    });
}

bool CliprdrHook::sendDataResponse(const Bytes &data, bool ok)
{
    return m_server->runOnServer([&] {
        CliprdrServerContext *clip = m_server->d->clip;
        if (!clip)
            return false;
        CLIPRDR_FORMAT_DATA_RESPONSE response = {};
        response.common.msgType = CB_FORMAT_DATA_RESPONSE;
        response.common.msgFlags = ok ? CB_RESPONSE_OK : CB_RESPONSE_FAIL;
        response.common.dataLen = UINT32(data.size());
        response.requestedFormatData = data.empty() ? nullptr : data.data();
        return clip->ServerFormatDataResponse(clip, &response) == CHANNEL_RC_OK;
    });
}

bool CliprdrHook::requestFileContents(const FileContentsRequest &request)
{
    return m_server->runOnServer([&] {
        CliprdrServerContext *clip = m_server->d->clip;
        if (!clip)
            return false;
        CLIPRDR_FILE_CONTENTS_REQUEST r = {};
        r.common.msgType = CB_FILECONTENTS_REQUEST;
        r.streamId = request.streamId;
        r.listIndex = request.listIndex;
        r.dwFlags = request.flags;
        r.nPositionLow = UINT32(request.position);
        r.nPositionHigh = UINT32(request.position >> 32);
        r.cbRequested = request.requested;
        r.haveClipDataId = request.haveClipDataId;
        r.clipDataId = request.clipDataId;
        return clip->ServerFileContentsRequest(clip, &r) == CHANNEL_RC_OK;
    });
}

bool CliprdrHook::sendFileContentsResponse(uint32_t streamId, const Bytes &data, bool ok)
{
    return m_server->runOnServer([&] {
        CliprdrServerContext *clip = m_server->d->clip;
        if (!clip)
            return false;
        CLIPRDR_FILE_CONTENTS_RESPONSE response = {};
        response.common.msgType = CB_FILECONTENTS_RESPONSE;
        response.common.msgFlags = ok ? CB_RESPONSE_OK : CB_RESPONSE_FAIL;
        response.common.dataLen = UINT32(data.size());
        response.streamId = streamId;
        response.cbRequested = UINT32(data.size());
        response.requestedData = data.empty() ? nullptr : data.data();
        return clip->ServerFileContentsResponse(clip, &response) == CHANNEL_RC_OK;
    });
}

bool CliprdrHook::lockClipboard(uint32_t clipDataId)
{
    return m_server->runOnServer([&] {
        CliprdrServerContext *clip = m_server->d->clip;
        if (!clip)
            return false;
        CLIPRDR_LOCK_CLIPBOARD_DATA l = {};
        l.common.msgType = CB_LOCK_CLIPDATA;
        l.clipDataId = clipDataId;
        return clip->ServerLockClipboardData(clip, &l) == CHANNEL_RC_OK;
    });
}

bool CliprdrHook::unlockClipboard(uint32_t clipDataId)
{
    return m_server->runOnServer([&] {
        CliprdrServerContext *clip = m_server->d->clip;
        if (!clip)
            return false;
        CLIPRDR_UNLOCK_CLIPBOARD_DATA l = {};
        l.common.msgType = CB_UNLOCK_CLIPDATA;
        l.clipDataId = clipDataId;
        return clip->ServerUnlockClipboardData(clip, &l) == CHANNEL_RC_OK;
    });
}

void CliprdrHook::setData(uint32_t formatId, const Bytes &data)
{
    std::lock_guard<std::mutex> lock(m_server->d->mutex);
    m_server->d->clipData[formatId] = data;
}

void CliprdrHook::clearData()
{
    std::lock_guard<std::mutex> lock(m_server->d->mutex);
    m_server->d->clipData.clear();
}

void CliprdrHook::setFileContentsHandler(FileContentsHandler handler)
{
    std::lock_guard<std::mutex> lock(m_server->d->mutex);
    m_server->d->fileHandler = std::move(handler);
}

void CliprdrHook::setAutoAnswer(bool on)
{
    std::lock_guard<std::mutex> lock(m_server->d->mutex);
    m_server->d->clipAutoAnswer = on;
}

std::vector<std::vector<CliprdrHook::Format>> CliprdrHook::clientFormatLists() const
{
    std::lock_guard<std::mutex> lock(m_server->d->mutex);
    return m_server->d->clipFormatLists;
}

int CliprdrHook::formatListResponses(bool ok) const
{
    std::lock_guard<std::mutex> lock(m_server->d->mutex);
    return ok ? m_server->d->clipListOk : m_server->d->clipListFail;
}

std::vector<uint32_t> CliprdrHook::dataRequests() const
{
    std::lock_guard<std::mutex> lock(m_server->d->mutex);
    return m_server->d->clipDataRequests;
}

std::vector<CliprdrHook::Response> CliprdrHook::dataResponses() const
{
    std::lock_guard<std::mutex> lock(m_server->d->mutex);
    return m_server->d->clipDataResponses;
}

std::vector<CliprdrHook::FileContentsRequest> CliprdrHook::fileContentsRequests() const
{
    std::lock_guard<std::mutex> lock(m_server->d->mutex);
    return m_server->d->clipFileRequests;
}

std::vector<CliprdrHook::Response> CliprdrHook::fileContentsResponses() const
{
    std::lock_guard<std::mutex> lock(m_server->d->mutex);
    return m_server->d->clipFileResponses;
}

std::vector<uint32_t> CliprdrHook::locks() const
{
    std::lock_guard<std::mutex> lock(m_server->d->mutex);
    return m_server->d->clipLocks;
}

std::vector<uint32_t> CliprdrHook::unlocks() const
{
    std::lock_guard<std::mutex> lock(m_server->d->mutex);
    return m_server->d->clipUnlocks;
}

void CliprdrHook::clearRecords()
{
    auto *d = m_server->d.get();
    std::lock_guard<std::mutex> lock(d->mutex);
    d->clipFormatLists.clear();
    d->clipListOk = d->clipListFail = 0;
    d->clipDataRequests.clear();
    d->clipDataResponses.clear();
    d->clipFileRequests.clear();
    d->clipFileResponses.clear();
    d->clipLocks.clear();
    d->clipUnlocks.clear();
}

// disp -------------------------------------------------------------------------

UINT RdpTestServer::Private::dispLayout(DispServerContext *ctx, const DISPLAY_CONTROL_MONITOR_LAYOUT_PDU *pdu)
{
    auto *self = static_cast<Private *>(ctx->custom);
    std::vector<DispHook::Monitor> monitors;
    for (UINT32 i = 0; i < pdu->NumMonitors; ++i) {
        const DISPLAY_CONTROL_MONITOR_LAYOUT &m = pdu->Monitors[i];
        monitors.push_back({m.Flags, m.Left, m.Top, m.Width, m.Height, m.PhysicalWidth, m.PhysicalHeight,
                            m.Orientation, m.DesktopScaleFactor, m.DeviceScaleFactor});
    }
    std::lock_guard<std::mutex> lock(self->mutex);
    self->layouts.push_back(std::move(monitors));
    return CHANNEL_RC_OK;
}

BOOL RdpTestServer::Private::onDispChannelId(DispServerContext *ctx, UINT32 channelId)
{
    static_cast<Private *>(ctx->custom)->dispChannelId = channelId;
    return TRUE;
}

bool DispHook::opened() const
{
    std::lock_guard<std::mutex> lock(m_server->d->mutex);
    return m_server->d->dispOpened;
}

bool DispHook::sendCaps(const std::vector<Caps> &pdus)
{
    return m_server->runOnServer([&] {
        auto *d = m_server->d.get();
        {
            std::lock_guard<std::mutex> lock(d->mutex);
            if (!d->dispOpened || !d->disp)
                return false;
        }
        for (const Caps &caps : pdus) {
            d->disp->MaxNumMonitors = caps.maxNumMonitors;
            d->disp->MaxMonitorAreaFactorA = caps.maxMonitorAreaFactorA;
            d->disp->MaxMonitorAreaFactorB = caps.maxMonitorAreaFactorB;
            if (d->disp->DisplayControlCaps(d->disp) != CHANNEL_RC_OK)
                return false;
        }
        return true;
    });
}

std::vector<std::vector<DispHook::Monitor>> DispHook::layouts() const
{
    std::lock_guard<std::mutex> lock(m_server->d->mutex);
    return m_server->d->layouts;
}

void DispHook::clearRecords()
{
    std::lock_guard<std::mutex> lock(m_server->d->mutex);
    m_server->d->layouts.clear();
}

// dynamic channels -----------------------------------------------------------------

bool DynamicChannelsHook::ready() const
{
    bool isReady = false;
    m_server->runOnServer([&] {
        auto *d = m_server->d.get();
        isReady = d->vcm && WTSVirtualChannelManagerIsChannelJoined(d->vcm, DRDYNVC_SVC_CHANNEL_NAME)
            && WTSVirtualChannelManagerGetDrdynvcState(d->vcm) == DRDYNVC_STATE_READY;
        return true;
    });
    return isReady;
}

bool DynamicChannelsHook::open(const std::string &name)
{
    return m_server->runOnServer([&] {
        auto *d = m_server->d.get();
        if (!d->vcm || WTSVirtualChannelManagerGetDrdynvcState(d->vcm) != DRDYNVC_STATE_READY)
            return false;
        {
            std::lock_guard<std::mutex> lock(d->mutex);
            auto it = d->dvcs.find(name);
            if (it != d->dvcs.end() && it->second.handle)
                return false;
        }
        // The session id of the current session: the manager finds itself by it.
        DWORD *session = nullptr;
        DWORD bytes = 0;
        DWORD sessionId = WTS_CURRENT_SESSION;
        if (WTSQuerySessionInformationA(d->vcm, WTS_CURRENT_SESSION, WTSSessionId,
                                        reinterpret_cast<LPSTR *>(&session), &bytes)
            && session) {
            sessionId = *session;
            WTSFreeMemory(session);
        }
        HANDLE h = WTSVirtualChannelOpenEx(sessionId, const_cast<LPSTR>(name.c_str()), WTS_CHANNEL_OPTION_DYNAMIC);
        if (!h)
            return false;
        std::lock_guard<std::mutex> lock(d->mutex);
        DynamicChannel &channel = d->dvcs[name];
        channel.handle = h;
        channel.id = WTSChannelGetIdByHandle(h);
        channel.state = State::Pending;
        channel.received.clear();
        return true;
    });
}

DynamicChannelsHook::State DynamicChannelsHook::state(const std::string &name) const
{
    std::lock_guard<std::mutex> lock(m_server->d->mutex);
    auto it = m_server->d->dvcs.find(name);
    return it == m_server->d->dvcs.end() ? State::Unknown : it->second.state;
}

bool DynamicChannelsHook::write(const std::string &name, const Bytes &data)
{
    return m_server->runOnServer([&] {
        HANDLE h = nullptr;
        {
            std::lock_guard<std::mutex> lock(m_server->d->mutex);
            auto it = m_server->d->dvcs.find(name);
            if (it == m_server->d->dvcs.end() || it->second.state != State::Open)
                return false;
            h = it->second.handle;
        }
        ULONG written = 0;
        return WTSVirtualChannelWrite(h, reinterpret_cast<PCHAR>(const_cast<uint8_t *>(data.data())),
                                      ULONG(data.size()), &written)
            && written == data.size();
    });
}

std::vector<Bytes> DynamicChannelsHook::received(const std::string &name) const
{
    std::lock_guard<std::mutex> lock(m_server->d->mutex);
    auto it = m_server->d->dvcs.find(name);
    return it == m_server->d->dvcs.end() ? std::vector<Bytes>() : it->second.received;
}

bool DynamicChannelsHook::close(const std::string &name)
{
    return m_server->runOnServer([&] {
        HANDLE h = nullptr;
        {
            std::lock_guard<std::mutex> lock(m_server->d->mutex);
            auto it = m_server->d->dvcs.find(name);
            if (it == m_server->d->dvcs.end() || !it->second.handle)
                return false;
            h = it->second.handle;
            it->second.handle = nullptr;
            it->second.state = State::ClosedByServer;
        }
        return WTSVirtualChannelClose(h) == TRUE;
    });
}

// rdpsnd -------------------------------------------------------------------------

bool RdpTestServer::Private::sendSound(const Bytes &pdu)
{
    if (!rdpsndChannel)
        return false;
    ULONG written = 0;
    return WTSVirtualChannelWrite(rdpsndChannel, reinterpret_cast<PCHAR>(const_cast<uint8_t *>(pdu.data())),
                                  ULONG(pdu.size()), &written)
           && written == pdu.size();
}

bool RdpsndHook::opened() const
{
    std::lock_guard<std::mutex> lock(m_server->d->mutex);
    return m_server->d->rdpsndOpened;
}

bool RdpsndHook::sendFormats(uint16_t count, uint16_t tag)
{
    Bytes body;
    put32(body, 0);          // dwFlags
    put32(body, 0xffffffff); // dwVolume
    put32(body, 0x00010000); // dwPitch
    put16(body, 0);          // wDGramPort
    const uint32_t formats[][2] = {{2, 44100}, {2, 48000}, {1, 22050}};
    put16(body, count);
    body.push_back(0); // cLastBlockConfirmed
    put16(body, 6);    // wVersion
    body.push_back(0);
    for (uint16_t i = 0; i < count; ++i) {
        const auto &f = formats[i % 3];
        put16(body, tag);
        put16(body, f[0]);
        put32(body, f[1]);
        put32(body, f[1] * f[0] * 2);
        put16(body, uint16_t(f[0] * 2));
        put16(body, 16);
        put16(body, 0);
    }
    Bytes pdu{0x07, 0x00};
    put16(pdu, uint32_t(body.size()));
    pdu.insert(pdu.end(), body.begin(), body.end());
    return m_server->runOnServer([this, pdu] { return m_server->d->sendSound(pdu); });
}

bool RdpsndHook::sendTraining(uint16_t timestamp, uint16_t packSize)
{
    Bytes pdu{0x06, 0x00};
    put16(pdu, 4);
    put16(pdu, timestamp);
    put16(pdu, packSize);
    return m_server->runOnServer([this, pdu] { return m_server->d->sendSound(pdu); });
}

bool RdpsndHook::sendPdu(const Bytes &pdu)
{
    return m_server->runOnServer([this, pdu] { return m_server->d->sendSound(pdu); });
}

std::vector<Bytes> RdpsndHook::received() const
{
    std::lock_guard<std::mutex> lock(m_server->d->mutex);
    return m_server->d->soundReceived;
}

void RdpsndHook::clearRecords()
{
    std::lock_guard<std::mutex> lock(m_server->d->mutex);
    m_server->d->soundReceived.clear();
}

// rdpdr --------------------------------------------------------------------------

bool RdpTestServer::Private::sendRdpdr(const Bytes &pdu)
{
    if (!rdpdrChannel)
        return false;
    ULONG written = 0;
    return WTSVirtualChannelWrite(rdpdrChannel, reinterpret_cast<PCHAR>(const_cast<uint8_t *>(pdu.data())),
                                  ULONG(pdu.size()), &written)
        && written == pdu.size();
}

void RdpTestServer::Private::onRdpdr(const Bytes &pdu)
{
    if (pdu.size() < 4 || get16(pdu, 0) != kRdpdrCore)
        return;
    const uint32_t packet = get16(pdu, 2);
    auto header = [](uint16_t id) {
        Bytes b;
        put16(b, kRdpdrCore);
        put16(b, id);
        return b;
    };
    switch (packet) {
    case kClientIdConfirm: {
        // Capabilities: general (with the extended PDUs), printer, port, drive and smart card.
        Bytes caps = header(kServerCapability);
        put16(caps, 5);
        put16(caps, 0);
        put16(caps, 1); // general
        put16(caps, 44);
        put32(caps, 2);
        put32(caps, 0);      // osType
        put32(caps, 0);      // osVersion
        put16(caps, 1);      // protocolMajorVersion
        put16(caps, 0x000c); // protocolMinorVersion
        put32(caps, 0xffff); // ioCode1
        put32(caps, 0);      // ioCode2
        put32(caps, 7);      // device remove, display name, user logged on
        put32(caps, 0);      // extraFlags1
        put32(caps, 0);      // extraFlags2
        put32(caps, 0);      // SpecialTypeDeviceCap
        for (uint16_t type : {2, 3, 4, 5}) {
            put16(caps, type);
            put16(caps, 8);
            put32(caps, type == 4 ? 2 : 1);
        }
        sendRdpdr(caps);
        Bytes confirm = header(kClientIdConfirm);
        put16(confirm, 1);
        put16(confirm, 0x000c);
        put32(confirm, get32(pdu, 8));
        sendRdpdr(confirm);
        break;
    }
    case kClientName: {
        const uint32_t unicode = get32(pdu, 4);
        const uint32_t length = get32(pdu, 12);
        if (16 + size_t(length) <= pdu.size()) {
            std::lock_guard<std::mutex> lock(mutex);
            clientName = unicode ? fromUtf16(pdu.data() + 16, length)
                                 : std::string(reinterpret_cast<const char *>(pdu.data() + 16),
                                               strnlen(reinterpret_cast<const char *>(pdu.data() + 16), length));
        }
        break;
    }
    case kClientCapability: {
        {
            std::lock_guard<std::mutex> lock(mutex);
            rdpdrReady = true;
        }
        sendRdpdr(header(kUserLoggedOn));
        break;
    }
    case kDeviceListAnnounce: {
        const uint32_t count = get32(pdu, 4);
        size_t at = 8;
        std::vector<RdpdrHook::Device> announced;
        for (uint32_t i = 0; i < count && at + 20 <= pdu.size(); ++i) {
            RdpdrHook::Device device;
            device.type = get32(pdu, at);
            device.id = get32(pdu, at + 4);
            device.dosName.assign(reinterpret_cast<const char *>(pdu.data() + at + 8),
                                  strnlen(reinterpret_cast<const char *>(pdu.data() + at + 8), 8));
            const uint32_t length = get32(pdu, at + 16);
            at += 20;
            if (at + length > pdu.size())
                break;
            device.data.assign(pdu.begin() + long(at), pdu.begin() + long(at + length));
            at += length;
            announced.push_back(std::move(device));
        }
        for (const auto &device : announced) {
            Bytes reply = header(kDeviceReply);
            put32(reply, device.id);
            put32(reply, 0);
            sendRdpdr(reply);
        }
        std::lock_guard<std::mutex> lock(mutex);
        ++announces;
        for (auto &device : announced) {
            auto same = [&](const RdpdrHook::Device &d) { return d.id == device.id; };
            devices.erase(std::remove_if(devices.begin(), devices.end(), same), devices.end());
            devices.push_back(std::move(device));
        }
        break;
    }
    case kDeviceListRemove: {
        const uint32_t count = get32(pdu, 4);
        std::lock_guard<std::mutex> lock(mutex);
        for (uint32_t i = 0; i < count && 8 + 4 * size_t(i) + 4 <= pdu.size(); ++i) {
            const uint32_t id = get32(pdu, 8 + 4 * i);
            removed.push_back(id);
            devices.erase(std::remove_if(devices.begin(), devices.end(),
                                         [&](const RdpdrHook::Device &d) { return d.id == id; }),
                          devices.end());
        }
        break;
    }
    case kDeviceIoCompletion: {
        if (pdu.size() < 16)
            break;
        RdpdrHook::Completion c;
        c.deviceId = get32(pdu, 4);
        c.completionId = get32(pdu, 8);
        c.ioStatus = get32(pdu, 12);
        c.data.assign(pdu.begin() + 16, pdu.end());
        std::lock_guard<std::mutex> lock(mutex);
        completions.push_back(std::move(c));
        break;
    }
    default:
        break;
    }
}

bool RdpdrHook::ready() const
{
    std::lock_guard<std::mutex> lock(m_server->d->mutex);
    return m_server->d->rdpdrReady;
}

std::string RdpdrHook::clientName() const
{
    std::lock_guard<std::mutex> lock(m_server->d->mutex);
    return m_server->d->clientName;
}

std::vector<RdpdrHook::Device> RdpdrHook::devices() const
{
    std::lock_guard<std::mutex> lock(m_server->d->mutex);
    return m_server->d->devices;
}

std::vector<uint32_t> RdpdrHook::removedDevices() const
{
    std::lock_guard<std::mutex> lock(m_server->d->mutex);
    return m_server->d->removed;
}

int RdpdrHook::announces() const
{
    std::lock_guard<std::mutex> lock(m_server->d->mutex);
    return m_server->d->announces;
}

std::vector<RdpdrHook::Completion> RdpdrHook::completions() const
{
    std::lock_guard<std::mutex> lock(m_server->d->mutex);
    return m_server->d->completions;
}

std::optional<RdpdrHook::Completion> RdpdrHook::completion(uint32_t completionId) const
{
    std::lock_guard<std::mutex> lock(m_server->d->mutex);
    for (const auto &c : m_server->d->completions)
        if (c.completionId == completionId)
            return c;
    return std::nullopt;
}

uint32_t RdpdrHook::sendIrp(uint32_t deviceId, uint32_t fileId, uint32_t major, uint32_t minor,
                            const Bytes &parameters)
{
    uint32_t id = 0;
    m_server->runOnServer([&] {
        auto *d = m_server->d.get();
        Bytes pdu;
        put16(pdu, kRdpdrCore);
        put16(pdu, kDeviceIoRequest);
        put32(pdu, deviceId);
        put32(pdu, fileId);
        const uint32_t completionId = d->nextCompletionId++;
        put32(pdu, completionId);
        put32(pdu, major);
        put32(pdu, minor);
        pdu.insert(pdu.end(), parameters.begin(), parameters.end());
        if (d->sendRdpdr(pdu))
            id = completionId;
        return id != 0;
    });
    return id;
}

uint32_t RdpdrHook::create(uint32_t deviceId, const std::string &path, uint32_t desiredAccess,
                           uint32_t createDisposition, uint32_t createOptions, uint32_t sharedAccess,
                           uint32_t fileAttributes)
{
    Bytes p;
    put32(p, desiredAccess);
    put64(p, 0); // AllocationSize
    put32(p, fileAttributes);
    put32(p, sharedAccess);
    put32(p, createDisposition);
    put32(p, createOptions);
    const Bytes name = path.empty() ? Bytes() : utf16z(path);
    put32(p, uint32_t(name.size()));
    p.insert(p.end(), name.begin(), name.end());
    return sendIrp(deviceId, 0, Create, 0, p);
}

uint32_t RdpdrHook::write(uint32_t deviceId, uint32_t fileId, uint64_t offset, const Bytes &data)
{
    Bytes p;
    put32(p, uint32_t(data.size()));
    put64(p, offset);
    p.resize(p.size() + 20);
    p.insert(p.end(), data.begin(), data.end());
    return sendIrp(deviceId, fileId, Write, 0, p);
}

uint32_t RdpdrHook::read(uint32_t deviceId, uint32_t fileId, uint64_t offset, uint32_t length)
{
    Bytes p;
    put32(p, length);
    put64(p, offset);
    p.resize(p.size() + 20);
    return sendIrp(deviceId, fileId, Read, 0, p);
}

uint32_t RdpdrHook::closeFile(uint32_t deviceId, uint32_t fileId)
{
    return sendIrp(deviceId, fileId, Close, 0, Bytes(32, 0));
}

uint32_t RdpdrHook::fileIdOf(const Completion &c)
{
    return get32(c.data, 0);
}

// rail ---------------------------------------------------------------------------

namespace {
RdpTestServer::Private *railOwner(RailServerContext *ctx)
{
    return static_cast<RdpTestServer::Private *>(ctx->custom);
}
} // namespace

UINT RdpTestServer::Private::onRailHandshake(RailServerContext *ctx, const RAIL_HANDSHAKE_ORDER *)
{
    Private *self = railOwner(ctx);
    std::lock_guard<std::mutex> lock(self->mutex);
    self->railHandshake = true;
    return CHANNEL_RC_OK;
}

UINT RdpTestServer::Private::railClientStatus(RailServerContext *ctx, const RAIL_CLIENT_STATUS_ORDER *status)
{
    Private *self = railOwner(ctx);
    std::lock_guard<std::mutex> lock(self->mutex);
    self->railOrders.push_back(11);
    self->clientStatusFlags.push_back(status ? status->flags : 0);
    return CHANNEL_RC_OK;
}

UINT RdpTestServer::Private::railExec(RailServerContext *ctx, const RAIL_EXEC_ORDER *exec)
{
    Private *self = railOwner(ctx);
    RailHook::Exec e;
    e.flags = exec->flags;
    e.program = exec->RemoteApplicationProgram ? exec->RemoteApplicationProgram : "";
    e.workingDir = exec->RemoteApplicationWorkingDir ? exec->RemoteApplicationWorkingDir : "";
    e.arguments = exec->RemoteApplicationArguments ? exec->RemoteApplicationArguments : "";
    std::lock_guard<std::mutex> lock(self->mutex);
    self->execs.push_back(std::move(e));
    return CHANNEL_RC_OK;
}

UINT RdpTestServer::Private::railSysparam(RailServerContext *ctx, const RAIL_SYSPARAM_ORDER *p)
{
    Private *self = railOwner(ctx);
    std::lock_guard<std::mutex> lock(self->mutex);
    self->railOrders.push_back(4);
    if (p)
        self->sysparams.push_back({p->param, p->workArea.left, p->workArea.top, p->workArea.right, p->workArea.bottom,
                                   p->highContrast.flags});
    return CHANNEL_RC_OK;
}

UINT RdpTestServer::Private::railActivate(RailServerContext *ctx, const RAIL_ACTIVATE_ORDER *a)
{
    Private *self = railOwner(ctx);
    std::lock_guard<std::mutex> lock(self->mutex);
    self->railOrders.push_back(3);
    self->activations.emplace_back(a->windowId, a->enabled == TRUE);
    return CHANNEL_RC_OK;
}

UINT RdpTestServer::Private::railSyscommand(RailServerContext *ctx, const RAIL_SYSCOMMAND_ORDER *c)
{
    Private *self = railOwner(ctx);
    std::lock_guard<std::mutex> lock(self->mutex);
    self->railOrders.push_back(6);
    self->syscommands.emplace_back(c->windowId, c->command);
    return CHANNEL_RC_OK;
}

UINT RdpTestServer::Private::railSysmenu(RailServerContext *ctx, const RAIL_SYSMENU_ORDER *)
{
    Private *self = railOwner(ctx);
    std::lock_guard<std::mutex> lock(self->mutex);
    self->railOrders.push_back(12);
    return CHANNEL_RC_OK;
}

UINT RdpTestServer::Private::railNotify(RailServerContext *ctx, const RAIL_NOTIFY_EVENT_ORDER *)
{
    Private *self = railOwner(ctx);
    std::lock_guard<std::mutex> lock(self->mutex);
    self->railOrders.push_back(8);
    return CHANNEL_RC_OK;
}

UINT RdpTestServer::Private::railWindowMove(RailServerContext *ctx, const RAIL_WINDOW_MOVE_ORDER *m)
{
    Private *self = railOwner(ctx);
    std::lock_guard<std::mutex> lock(self->mutex);
    self->railOrders.push_back(10);
    if (m)
        self->windowMoves.push_back({m->windowId, m->left, m->top, m->right, m->bottom});
    return CHANNEL_RC_OK;
}

// Each request is answered with the id set for the window, else the default one.
UINT RdpTestServer::Private::railGetAppid(RailServerContext *ctx, const RAIL_GET_APPID_REQ_ORDER *req)
{
    Private *self = railOwner(ctx);
    std::string name;
    {
        std::lock_guard<std::mutex> lock(self->mutex);
        self->railOrders.push_back(14);
        if (!req)
            return CHANNEL_RC_OK;
        self->appIdRequests.push_back(req->windowId);
        auto it = self->applicationIds.find(req->windowId);
        name = it != self->applicationIds.end() ? it->second : self->applicationId;
    }
    auto resp = std::make_shared<RAIL_GET_APPID_RESP_ORDER>();
    *resp = {};
    resp->windowId = req->windowId;
    const Bytes text = utf16z(name);
    const size_t chars = std::min<size_t>(text.size() / 2, 259);
    for (size_t i = 0; i < chars; ++i)
        resp->applicationId[i] = WCHAR(text[2 * i] | (text[2 * i + 1] << 8));
    // Sent from the server thread, which writes everything else to the client.
    self->postDelayed(std::chrono::milliseconds(0), [self, resp] {
        if (self->rail)
            self->rail->ServerGetAppidResp(self->rail, resp.get());
    });
    return CHANNEL_RC_OK;
}

bool RailHook::handshaken() const
{
    std::lock_guard<std::mutex> lock(m_server->d->mutex);
    return m_server->d->railHandshake;
}

std::vector<RailHook::Exec> RailHook::execs() const
{
    std::lock_guard<std::mutex> lock(m_server->d->mutex);
    return m_server->d->execs;
}

std::vector<uint16_t> RailHook::clientOrders() const
{
    std::lock_guard<std::mutex> lock(m_server->d->mutex);
    return m_server->d->railOrders;
}

std::vector<std::pair<uint32_t, bool>> RailHook::activations() const
{
    std::lock_guard<std::mutex> lock(m_server->d->mutex);
    return m_server->d->activations;
}

std::vector<std::pair<uint32_t, uint16_t>> RailHook::syscommands() const
{
    std::lock_guard<std::mutex> lock(m_server->d->mutex);
    return m_server->d->syscommands;
}

std::vector<uint32_t> RailHook::clientStatusFlags() const
{
    std::lock_guard<std::mutex> lock(m_server->d->mutex);
    return m_server->d->clientStatusFlags;
}

std::vector<RailHook::Sysparam> RailHook::sysparams() const
{
    std::lock_guard<std::mutex> lock(m_server->d->mutex);
    return m_server->d->sysparams;
}

std::vector<RailHook::WindowMove> RailHook::windowMoves() const
{
    std::lock_guard<std::mutex> lock(m_server->d->mutex);
    return m_server->d->windowMoves;
}

std::vector<uint32_t> RailHook::appIdRequests() const
{
    std::lock_guard<std::mutex> lock(m_server->d->mutex);
    return m_server->d->appIdRequests;
}

void RailHook::setApplicationId(const std::string &name)
{
    std::lock_guard<std::mutex> lock(m_server->d->mutex);
    m_server->d->applicationId = name;
}

void RailHook::setApplicationId(uint32_t windowId, const std::string &name)
{
    std::lock_guard<std::mutex> lock(m_server->d->mutex);
    m_server->d->applicationIds[windowId] = name;
}

bool RailHook::sendLocalMoveSize(uint32_t windowId, bool start, uint16_t moveSizeType, int16_t x, int16_t y)
{
    return m_server->runOnServer([&] {
        RailServerContext *rail = m_server->d->rail;
        if (!rail)
            return false;
        RAIL_LOCALMOVESIZE_ORDER order = {};
        order.windowId = windowId;
        order.isMoveSizeStart = start ? TRUE : FALSE;
        order.moveSizeType = moveSizeType;
        order.posX = x;
        order.posY = y;
        return rail->ServerLocalMoveSize(rail, &order) == CHANNEL_RC_OK;
    });
}

bool RailHook::sendMinMaxInfo(uint32_t windowId, int16_t minTrackWidth, int16_t minTrackHeight,
                              int16_t maxTrackWidth, int16_t maxTrackHeight)
{
    return m_server->runOnServer([&] {
        RailServerContext *rail = m_server->d->rail;
        if (!rail)
            return false;
        RAIL_MINMAXINFO_ORDER order = {};
        order.windowId = windowId;
        order.maxWidth = maxTrackWidth;
        order.maxHeight = maxTrackHeight;
        order.minTrackWidth = minTrackWidth;
        order.minTrackHeight = minTrackHeight;
        order.maxTrackWidth = maxTrackWidth;
        order.maxTrackHeight = maxTrackHeight;
        return rail->ServerMinMaxInfo(rail, &order) == CHANNEL_RC_OK;
    });
}

bool RailHook::sendExecResult(uint16_t flags, uint16_t execResult, uint32_t rawResult, const std::string &program)
{
    return m_server->runOnServer([&] {
        RailServerContext *rail = m_server->d->rail;
        if (!rail)
            return false;
        Bytes name = utf16z(program);
        name.resize(name.size() - 2);
        RAIL_EXEC_RESULT_ORDER result = {};
        result.flags = flags;
        result.execResult = execResult;
        result.rawResult = rawResult;
        result.exeOrFile.length = UINT16(name.size());
        result.exeOrFile.string = name.data();
        return rail->ServerExecResult(rail, &result) == CHANNEL_RC_OK;
    });
}

// The library has no senders for window orders: they are written here and go
// out as a slow-path Update PDU (orders) on the I/O channel. The channel
// packet's two header words are the Share Control header's first fields.
bool RdpTestServer::Private::sendOrders(const Bytes &orders, uint16_t count)
{
    if (!peer || !peer->SendChannelPacket || !activated)
        return false;
    constexpr uint32_t kShareId = 0x000103ea;
    Bytes rest;
    put16(rest, kShareId >> 16);
    rest.push_back(0);    // pad1
    rest.push_back(1);    // STREAM_LOW
    const size_t updateSize = 8 + orders.size();
    put16(rest, uint32_t(14 + 4 + updateSize)); // uncompressedLength
    rest.push_back(2);    // PDUTYPE2_UPDATE
    rest.push_back(0);    // compressedType
    put16(rest, 0);       // compressedLength
    put16(rest, 0);       // UPDATETYPE_ORDERS
    put16(rest, 0);       // pad2Octets
    put16(rest, count);
    put16(rest, 0);       // pad2Octets
    rest.insert(rest.end(), orders.begin(), orders.end());
    const size_t total = 8 + rest.size();
    if (total > 0xffff)
        return false;
    const uint32_t first = uint32_t(total) | (0x0017u << 16); // totalLength, PDUTYPE_DATA | version 1
    const uint32_t second = 1002u | (kShareId << 16);        // pduSource, shareId low word
    return peer->SendChannelPacket(peer, 1003, first, second, rest.data(), rest.size()) == TRUE;
}

namespace {
Bytes windowOrder(uint32_t fieldFlags, uint32_t windowId, const Bytes &fields)
{
    Bytes order;
    order.push_back(0x2e); // TS_SECONDARY | TS_ALTSEC_WINDOW << 2
    put16(order, uint32_t(11 + fields.size()));
    put32(order, fieldFlags);
    put32(order, windowId);
    order.insert(order.end(), fields.begin(), fields.end());
    return order;
}
void putTitle(Bytes &b, const std::string &title)
{
    Bytes text = utf16z(title);
    text.resize(text.size() - 2);
    put16(b, uint32_t(text.size()));
    b.insert(b.end(), text.begin(), text.end());
}
} // namespace

bool RailHook::createWindow(const Window &window)
{
    Bytes f;
    put32(f, window.ownerId);
    put32(f, window.style);
    put32(f, window.extendedStyle);
    f.push_back(window.showState);
    putTitle(f, window.title);
    put32(f, uint32_t(window.left)); // client area offset
    put32(f, uint32_t(window.top));
    put32(f, window.width); // client area size
    put32(f, window.height);
    put32(f, uint32_t(window.left)); // window offset
    put32(f, uint32_t(window.top));
    put32(f, window.width); // window size
    put32(f, window.height);
    put16(f, 1); // window rects
    put16(f, 0);
    put16(f, 0);
    put16(f, window.width);
    put16(f, window.height);
    put32(f, uint32_t(window.left)); // visible offset
    put32(f, uint32_t(window.top));
    put16(f, 1); // visibility rects
    put16(f, 0);
    put16(f, 0);
    put16(f, window.width);
    put16(f, window.height);
    const uint32_t flags = WINDOW_ORDER_TYPE_WINDOW | WINDOW_ORDER_STATE_NEW | WINDOW_ORDER_FIELD_OWNER
        | WINDOW_ORDER_FIELD_STYLE | WINDOW_ORDER_FIELD_SHOW | WINDOW_ORDER_FIELD_TITLE
        | WINDOW_ORDER_FIELD_CLIENT_AREA_OFFSET | WINDOW_ORDER_FIELD_CLIENT_AREA_SIZE | WINDOW_ORDER_FIELD_WND_OFFSET
        | WINDOW_ORDER_FIELD_WND_SIZE | WINDOW_ORDER_FIELD_WND_RECTS | WINDOW_ORDER_FIELD_VIS_OFFSET
        | WINDOW_ORDER_FIELD_VISIBILITY;
    const Bytes order = windowOrder(flags, window.id, f);
    return m_server->runOnServer([&] { return m_server->d->sendOrders(order, 1); });
}

bool RailHook::updateWindowTitle(uint32_t id, const std::string &title)
{
    Bytes f;
    putTitle(f, title);
    const Bytes order = windowOrder(WINDOW_ORDER_TYPE_WINDOW | WINDOW_ORDER_FIELD_TITLE, id, f);
    return m_server->runOnServer([&] { return m_server->d->sendOrders(order, 1); });
}

bool RailHook::deleteWindow(uint32_t id)
{
    const Bytes order = windowOrder(WINDOW_ORDER_TYPE_WINDOW | WINDOW_ORDER_STATE_DELETED, id, {});
    return m_server->runOnServer([&] { return m_server->d->sendOrders(order, 1); });
}

// Monitored desktop: flags 0x4 arc completed, 0x8 arc began, 0x10 z-order, 0x20 active window.
bool RailHook::sendDesktopOrder(uint32_t desktopFlags, uint32_t activeWindowId, const std::vector<uint32_t> &zOrder)
{
    Bytes f;
    if (desktopFlags & 0x20)
        put32(f, activeWindowId);
    if (desktopFlags & 0x10) {
        f.push_back(uint8_t(zOrder.size()));
        for (uint32_t id : zOrder)
            put32(f, id);
    }
    Bytes order;
    order.push_back(0x2e);
    put16(order, uint32_t(7 + f.size()));
    put32(order, 0x04000000u | desktopFlags); // WINDOW_ORDER_TYPE_DESKTOP
    order.insert(order.end(), f.begin(), f.end());
    return m_server->runOnServer([&] { return m_server->d->sendOrders(order, 1); });
}

bool RailHook::sendNonMonitoredDesktop()
{
    Bytes order;
    order.push_back(0x2e);
    put16(order, 7);
    put32(order, 0x04000000u | 0x00000001u); // WINDOW_ORDER_TYPE_DESKTOP | WINDOW_ORDER_FIELD_DESKTOP_NONE
    return m_server->runOnServer([&] { return m_server->d->sendOrders(order, 1); });
}

bool RailHook::sendWindowOrder(uint32_t fieldFlags, uint32_t windowId, const Bytes &fields)
{
    const Bytes order = windowOrder(fieldFlags, windowId, fields);
    return m_server->runOnServer([&] { return m_server->d->sendOrders(order, 1); });
}

// -- the server's own state ---------------------------------------------------------

QImage RdpTestServer::image() const
{
    std::lock_guard<std::mutex> lock(d->mutex);
    return d->image;
}

bool RdpTestServer::paint(const QImage &image)
{
    {
        std::lock_guard<std::mutex> lock(d->mutex);
        d->image = image.convertToFormat(QImage::Format_RGB32);
    }
    return runOnServer([this] { return d->paintNow(); });
}

bool RdpTestServer::resizeDesktop(const QSize &size)
{
    {
        std::lock_guard<std::mutex> lock(d->mutex);
        d->image = testPattern(size);
    }
    return runOnServer([this, size] {
        freerdp_peer *peer = d->peer;
        if (!peer || !d->activated)
            return false;
        rdpSettings *s = peer->context->settings;
        freerdp_settings_set_uint32(s, FreeRDP_DesktopWidth, UINT32(size.width()));
        freerdp_settings_set_uint32(s, FreeRDP_DesktopHeight, UINT32(size.height()));
        // The client answers with a new activation, which paints.
        return peer->context->update->DesktopResize(peer->context) == TRUE;
    });
}

int RdpTestServer::connections() const
{
    std::lock_guard<std::mutex> lock(d->mutex);
    return d->connections;
}

bool RdpTestServer::activated() const
{
    std::lock_guard<std::mutex> lock(d->mutex);
    return d->activated;
}

std::vector<std::string> RdpTestServer::joinedChannels() const
{
    std::lock_guard<std::mutex> lock(d->mutex);
    return d->joined;
}

QSize RdpTestServer::clientDesktopSize() const
{
    std::lock_guard<std::mutex> lock(d->mutex);
    return d->clientSize;
}

std::pair<std::string, std::string> RdpTestServer::logon() const
{
    std::lock_guard<std::mutex> lock(d->mutex);
    return d->logon;
}

bool RdpTestServer::dropClient()
{
    return runOnServer([this] {
        if (!d->peer)
            return false;
        // What the channels wrote before goes out first: the drop follows it on the wire.
        if (d->vcm)
            WTSVirtualChannelManagerCheckFileDescriptorEx(d->vcm, d->peer->activated);
        ::shutdown(d->peer->sockfd, SHUT_RDWR);
        d->closePeer();
        return true;
    });
}

namespace {
// The peer's TCP socket: FreeRDP keeps it behind its transport, whose event
// handle carries the descriptor.
int peerSocket(freerdp_peer *peer)
{
    HANDLE handles[32] = {};
    const DWORD count = peer->GetEventHandles(peer, handles, 32);
    for (DWORD i = 0; i < count; ++i) {
        const int fd = GetEventFileDescriptor(handles[i]);
        int type = 0;
        socklen_t length = sizeof(type);
        if (fd >= 0 && getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &length) == 0 && type == SOCK_STREAM)
            return fd;
    }
    return -1;
}
} // namespace

bool RdpTestServer::endConnection()
{
    return runOnServer([this] {
        if (!d->peer)
            return false;
        if (d->vcm)
            WTSVirtualChannelManagerCheckFileDescriptorEx(d->vcm, d->peer->activated);
        // The client answers the end by closing; the server's loop then lets the peer go.
        const int fd = peerSocket(d->peer);
        return fd >= 0 && ::shutdown(fd, SHUT_WR) == 0;
    });
}

bool RdpTestServer::logOff()
{
    return runOnServer([this] {
        if (!d->peer || !d->peer->context || !d->peer->context->rdp)
            return false;
        if (d->vcm)
            WTSVirtualChannelManagerCheckFileDescriptorEx(d->vcm, d->peer->activated);
        freerdp_set_error_info(d->peer->context->rdp, ERRINFO_LOGOFF_BY_USER);
        if (!freerdp_send_error_info(d->peer->context->rdp))
            return false;
        const int fd = peerSocket(d->peer);
        return fd >= 0 && ::shutdown(fd, SHUT_WR) == 0;
    });
}

std::vector<QRect> RdpTestServer::refreshRequests() const
{
    std::lock_guard<std::mutex> lock(d->mutex);
    return d->refreshes;
}

std::vector<RdpTestServer::KeyEvent> RdpTestServer::keyEvents() const
{
    std::lock_guard<std::mutex> lock(d->mutex);
    return d->keys;
}

std::vector<RdpTestServer::MouseEvent> RdpTestServer::mouseEvents() const
{
    std::lock_guard<std::mutex> lock(d->mutex);
    return d->mice;
}

std::vector<uint32_t> RdpTestServer::syncEvents() const
{
    std::lock_guard<std::mutex> lock(d->mutex);
    return d->syncs;
}

} // namespace rdptest
