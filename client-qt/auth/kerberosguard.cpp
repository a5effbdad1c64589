#include "auth/kerberosguard.h"

#include "auth/authui.h"

#include <platform/kerberos.h>

#include <QDir>
#include <QFile>
#include <QRandomGenerator>

#include <liblog/log.hpp>

#include <krb5.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace {

constexpr size_t kMaxPrincipalLength = 256;
const char kCcachePrefix[] = "krb5_lumo_fwd_ccache_";

void logKrb5Error(const char *name, krb5_context context, krb5_error_code code)
{
    const char *message = krb5_get_error_message(context, code);
    KSTV_LOG(LOG_ERROR, "%s failed: %s\n", name, message ? message : "unknown error");
    krb5_free_error_message(context, message);
}

// Ten characters in the classes the cache names always had (about half lower
// case, three tenths upper case, a fifth digits), drawn from the system's
// cryptographic generator so that nobody can guess the next name.
QString randomCharacters(int count)
{
    QString out;
    QRandomGenerator *random = QRandomGenerator::system();
    for (int i = 0; i < count; ++i) {
        const quint64 r = random->generate64() % 100;
        if (r > 50)
            out += QChar('a' + int(random->bounded(26)));
        else if (r > 20)
            out += QChar('A' + int(random->bounded(26)));
        else
            out += QChar('0' + int(random->bounded(10)));
    }
    return out;
}

QString principalComponent(krb5_const_principal principal, int index)
{
    if (!principal || index >= principal->length || !principal->data)
        return QString();
    return QString::fromUtf8(principal->data[index].data, int(principal->data[index].length));
}

QString principalRealm(krb5_const_principal principal)
{
    if (!principal)
        return QString();
    return QString::fromUtf8(principal->realm.data, int(principal->realm.length));
}

enum class CredKind { Tgt, HostTicket };

// The first credential of @p kind in the cache; false when there is none.
bool findCredentials(krb5_context context, krb5_ccache cache, CredKind kind, const QByteArray &host,
                     krb5_creds *found)
{
    krb5_cc_cursor cursor;
    krb5_error_code code = krb5_cc_start_seq_get(context, cache, &cursor);
    if (code) {
        logKrb5Error("krb5_cc_start_seq_get", context, code);
        return false;
    }
    bool ok = false;
    krb5_creds creds;
    while (!ok && krb5_cc_next_cred(context, cache, &cursor, &creds) == 0) {
        char *text = nullptr;
        if (krb5_unparse_name(context, creds.server, &text) != 0 || !text) {
            krb5_free_cred_contents(context, &creds);
            continue;
        }
        const QByteArray server(text);
        krb5_free_unparsed_name(context, text);
        const bool match = kind == CredKind::Tgt
                               ? server.contains("krbtgt/") && server.contains('@')
                               : server.contains("host/") && server.contains('@') && server.contains(host);
        if (match) {
            KSTV_LOG(LOG_INFO, kind == CredKind::Tgt ? "Found TGT: %s for %s@%s\n" : "Found TGS: %s for %s@%s\n",
                     server.constData(), principalComponent(creds.client, 0).toUtf8().constData(),
                     principalRealm(creds.client).toUtf8().constData());
            *found = creds;
            ok = true;
        } else {
            krb5_free_cred_contents(context, &creds);
        }
    }
    krb5_cc_end_seq_get(context, cache, &cursor);
    return ok;
}

bool parsePrincipal(krb5_context context, const QByteArray &text, krb5_principal *principal)
{
    if (size_t(text.size()) > kMaxPrincipalLength) {
        std::fprintf(stderr, "principal lenght is too big: actual=%zu MAX_TGS_NAME=%d\n", size_t(text.size()),
                     int(kMaxPrincipalLength));
        return false;
    }
    const krb5_error_code code = krb5_parse_name(context, text.constData(), principal);
    if (code) {
        logKrb5Error("krb5_parse_name", context, code);
        return false;
    }
    return true;
}

// Creates the cache file itself: exclusively, owner-only, not through a link,
// so nobody else can have placed or read it. Removed by its destructor on
// every path.
class PrivateFile
{
public:
    PrivateFile()
    {
        for (int attempt = 0; attempt < 8 && m_path.isEmpty(); ++attempt) {
            const QString candidate = KerberosGuard::tempCcachePath();
            const QByteArray native = QFile::encodeName(candidate);
            const int fd = ::open(native.constData(), O_CREAT | O_EXCL | O_WRONLY | O_NOFOLLOW | O_CLOEXEC, 0600);
            if (fd >= 0) {
                ::close(fd);
                m_path = candidate;
            } else if (errno != EEXIST) {
                KSTV_LOG(LOG_ERROR, "Unable to create ccache file %s: %s\n", native.constData(), std::strerror(errno));
                return;
            }
        }
    }
    ~PrivateFile()
    {
        if (m_path.isEmpty())
            return;
        const QByteArray native = QFile::encodeName(m_path);
        if (::unlink(native.constData()) != 0 && errno != ENOENT)
            KSTV_LOG(LOG_ERROR, "Unable to remove ccache file %s\n", native.constData());
    }
    PrivateFile(const PrivateFile &) = delete;
    PrivateFile &operator=(const PrivateFile &) = delete;

    bool isValid() const { return !m_path.isEmpty(); }
    QString path() const { return m_path; }

private:
    QString m_path;
};

QByteArray forwardTgt(krb5_context context, krb5_auth_context authContext, krb5_ccache cache, const QByteArray &host,
                      QString &userPrincipal)
{
    QByteArray result;
    krb5_creds tgt{};
    krb5_creds hostTicket{};
    bool haveTgt = false, haveHostTicket = false;
    krb5_principal client = nullptr, service = nullptr;
    krb5_get_init_creds_opt *options = nullptr;
    krb5_tkt_creds_context ticketContext = nullptr;
    krb5_data *message = nullptr;
    krb5_creds **received = nullptr;
    krb5_ccache output = nullptr;
    krb5_error_code code = 0;

    auto cleanup = [&]() {
        if (received)
            krb5_free_tgt_creds(context, received);
        if (haveHostTicket)
            krb5_free_cred_contents(context, &hostTicket);
        if (output)
            krb5_cc_close(context, output);
        if (message) {
            if (message->data)
                std::memset(message->data, 0, message->length);
            krb5_free_data(context, message);
        }
        if (ticketContext)
            krb5_tkt_creds_free(context, ticketContext);
        if (options)
            krb5_get_init_creds_opt_free(context, options);
        krb5_free_principal(context, client);
        krb5_free_principal(context, service);
        if (haveTgt)
            krb5_free_cred_contents(context, &tgt);
    };

    haveTgt = findCredentials(context, cache, CredKind::Tgt, host, &tgt);
    if (!haveTgt) {
        KSTV_LOG(LOG_ERROR, "No TGT found in cache.\n");
        cleanup();
        return result;
    }
    const QString clientName = principalComponent(tgt.client, 0);
    const QString clientRealm = principalRealm(tgt.client);
    const QString serverRealm = principalRealm(tgt.server);
    if (clientName.isEmpty() || clientRealm.isEmpty() || serverRealm.isEmpty()) {
        KSTV_LOG(LOG_ERROR, "Invalid TGT principals in cache.\n");
        cleanup();
        return result;
    }
    const QByteArray clientText = (clientName + QLatin1Char('@') + clientRealm).toUtf8();
    const QByteArray serviceText = "host/" + host + '@' + serverRealm.toUtf8();
    const bool clientParsed = parsePrincipal(context, clientText, &client);
    const bool serviceParsed = parsePrincipal(context, serviceText, &service);
    userPrincipal = QString::fromUtf8(clientText);
    if (!clientParsed || !serviceParsed) {
        cleanup();
        return result;
    }

    auto fail = [&](const char *name) {
        logKrb5Error(name, context, code);
        cleanup();
        return QByteArray();
    };

    if ((code = krb5_get_init_creds_opt_alloc(context, &options)))
        return fail("krb5_get_init_creds_opt_alloc");
    krb5_get_init_creds_opt_set_forwardable(options, 1);
    if ((code = krb5_tkt_creds_init(context, cache, &tgt, 0, &ticketContext)))
        return fail("krb5_tkt_creds_init");
    if ((code = krb5_tkt_creds_get(context, ticketContext)))
        return fail("krb5_tkt_creds_get");
    message = static_cast<krb5_data *>(calloc(1, sizeof(krb5_data)));
    if (!message) {
        code = ENOMEM;
        return fail("krb5_fwd_tgt_creds");
    }
    QByteArray hostCopy = host;
    if ((code = krb5_fwd_tgt_creds(context, authContext, hostCopy.data(), client, service, cache, 1, message)))
        return fail("krb5_fwd_tgt_creds");

    PrivateFile file;
    if (!file.isValid()) {
        cleanup();
        return result;
    }
    const QByteArray name = "FILE:" + QFile::encodeName(file.path());
    if ((code = krb5_cc_resolve(context, name.constData(), &output)))
        return fail("krb5_cc_resolve");
    if ((code = krb5_cc_initialize(context, output, client)))
        return fail("krb5_cc_initialize");
    if ((code = krb5_rd_cred(context, authContext, message, &received, nullptr)))
        return fail("krb5_rd_cred");
    if (!received || !received[0]) {
        code = KRB5_NO_TKT_SUPPLIED;
        return fail("krb5_rd_cred");
    }
    if ((code = krb5_cc_store_cred(context, output, received[0])))
        return fail("krb5_cc_store_cred TGT");
    haveHostTicket = findCredentials(context, cache, CredKind::HostTicket, host, &hostTicket);
    if (!haveHostTicket) {
        KSTV_LOG(LOG_ERROR, "No TGS found in cache.\n");
        cleanup();
        return result;
    }
    if ((code = krb5_cc_store_cred(context, output, &hostTicket)))
        return fail("krb5_cc_store_cred TGS");
    krb5_cc_close(context, output);
    output = nullptr;

    QFile in(file.path());
    if (!in.open(QIODevice::ReadOnly)) {
        KSTV_LOG(LOG_ERROR, "Unable to read ccache file %s\n", QFile::encodeName(file.path()).constData());
        cleanup();
        return result;
    }
    result = in.readAll();
    in.close();
    cleanup();
    return result;  // the file goes with `file`
}

} // namespace

QString KerberosGuard::tempCcachePath()
{
    return QDir::tempPath() + QDir::separator() + QLatin1String(kCcachePrefix) + randomCharacters(10);
}

QByteArray KerberosGuard::sspiKerberosTicket(const QString &host)
{
    KSTV_LOG(LOG_INFO, "Use SSPI to get TGS ticket\n");
    unsigned char *token = nullptr;
    size_t size = 0;
    char error[512];
    const QByteArray hostBytes = host.toUtf8();
    if (platform_kerberos_service_token("HTTP", hostBytes.constData(), &token, &size, error, sizeof error) != 0) {
        KSTV_LOG(LOG_ERROR, "%s : %s\n", "InitializeSecurityContext", error);
        return QByteArray();
    }
    QByteArray result(reinterpret_cast<const char *>(token), int(size));
    platform_kerberos_free_token(token, size);
    KSTV_LOG(LOG_INFO, "Kerberos ticket received successfully\n");
    return result;
}

QByteArray KerberosGuard::kerberosTicket(const QString &host, QString &userPrincipal)
{
    QByteArray result;
    krb5_context context = nullptr;
    if (krb5_init_context(&context) != 0) {
        KSTV_LOG(LOG_ERROR, "Fail to create kerberos context");
        return result;
    }
    krb5_ccache cache = nullptr;
    krb5_auth_context authContext = nullptr;
    krb5_error_code code = krb5_cc_default(context, &cache);
    if (code) {
        logKrb5Error("krb5_cc_default", context, code);
    } else if ((code = krb5_auth_con_init(context, &authContext))) {
        logKrb5Error("krb5_auth_con_init", context, code);
    } else if ((code = krb5_auth_con_setflags(context, authContext, KRB5_AUTH_CONTEXT_DO_SEQUENCE))) {
        logKrb5Error("krb5_auth_con_setflags", context, code);
    } else {
        result = forwardTgt(context, authContext, cache, host.toLocal8Bit(), userPrincipal);
    }
    if (authContext)
        krb5_auth_con_free(context, authContext);
    if (cache)
        krb5_cc_close(context, cache);
    krb5_free_context(context);
    return result;
}

void KerberosGuard::installHooks()
{
    AuthHooks &hooks = AuthHooks::instance();
    hooks.sspiKerberosTicket = [](const QString &host) { return KerberosGuard().sspiKerberosTicket(host); };
    hooks.kerberosTicket = [](const QString &host, QString *userPrincipal) {
        QString principal = userPrincipal ? *userPrincipal : QString();
        const QByteArray bytes = KerberosGuard().kerberosTicket(host, principal);
        if (userPrincipal)
            *userPrincipal = principal;
        return bytes;
    };
}
