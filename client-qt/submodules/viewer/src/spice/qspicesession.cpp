#include "qspicesession.h"

#include "orvahardwareauthtpm.h"
#include "qspicecursorchannel.h"
#include "qspicedisplaychannel.h"
#include "qspiceinputschannel.h"
#include "qspicemainchannel.h"
#include "qspiceplaybackchannel.h"
#include "qspiceportchannel.h"
#include "qspicerecordchannel.h"
#include "qspicesharingdirmanager.h"
#include "qspiceusbredirchannel.h"
#include "qspicewebdavchannel.h"
#include "sslverification.h"

#include <core/qblowfish.h>

#include <QEventLoop>
#include <QTimer>

#include <liblog/log.h>

#include <spice-client.h>

#include <sys/socket.h>

class QSpiceSessionHelper
{
public:
    static void channelNew(SpiceSession *, SpiceChannel *channel, void *data)
    {
        if (data != nullptr)
            static_cast<QSpiceSession *>(data)->channelNewHl(channel);
    }
    static void channelDestroy(SpiceSession *, SpiceChannel *channel, void *data)
    {
        if (data != nullptr)
            static_cast<QSpiceSession *>(data)->channelDestroyHl(channel);
    }
    static void mmTimeReset(SpiceSession *, void *data)
    {
        if (data != nullptr)
            KSTV_LOG(LOG_ERROR, "SpiceSession.mmTimeReset not implemented yet .. \n");
    }
    static void notifyName(SpiceSession *, GParamSpec *, void *data)
    {
        auto *self = static_cast<QSpiceSession *>(data);
        if (self != nullptr)
            Q_EMIT self->notifyName(self->getGProperty<QString>("name"));
    }
};

QSpiceSession::QSpiceSession(const SpiceAppContext &context)
    : QSpiceObject(nullptr)
    , m_context(context)
    , m_tpm(new OrvaHardwareAuthTpm)
{
    // What crosses threads in queued signals.
    qRegisterMetaType<gint>("gint");
    qRegisterMetaType<gint32>("gint32");
    qRegisterMetaType<guint>("guint");
    qRegisterMetaType<gpointer>("gpointer");
    qRegisterMetaType<size_t>("size_t");
    qRegisterMetaType<QSpiceSessionStatistics>("QSpiceSessionStatistics");
    qRegisterMetaType<ClipboardSynchronizer::Type>("ClipboardSynchronizer::Type");
    qRegisterMetaType<ClipboardSynchronizer::MimeData>("ClipboardSynchronizer::MimeData");
    qRegisterMetaType<QMap<int, QMap<int, MonitorData>>>("QMap<int,QMap<int,MonitorData> >");
    qRegisterMetaType<SpiceDisplayMonitorConfig>("SpiceDisplayMonitorConfig");
    qRegisterMetaType<QVector<SpiceDisplayMonitorConfig>>("QVector<SpiceDisplayMonitorConfig>");
    // The answer after a failed round is kept as it is given, from any
    // thread: it may come before the wait for it listens.
    connect(this, &QSpiceSession::mustRepeatReconnectResultReceived, this,
            [this](int answer) { m_reconnectAnswer.storeRelease(answer); }, Qt::DirectConnection);
    init();
}

void QSpiceSession::init()
{
    SpiceSession *session = spice_session_new();
    if (session == nullptr) {
        m_initialized = false;
        KSTV_LOG(LOG_ERROR, "spice session not created, exiting\n");
        return;
    }
    // The wrapper keeps the reference spice_session_new() returned; the
    // weak reference of the base follows its disposal.
    m_gobject = G_OBJECT(session);
    g_object_weak_ref(m_gobject, reinterpret_cast<GWeakNotify>(&QSpiceObject::onGobjectDispose), this);
    g_object_set(session, "enable-audio", TRUE, "enable-smartcard", TRUE, "enable-usbredir", TRUE, "read-only", FALSE,
                 nullptr);
    applyChannelCounts();
    g_signal_connect(session, "channel-new", G_CALLBACK(QSpiceSessionHelper::channelNew), this);
    g_signal_connect(session, "channel-destroy", G_CALLBACK(QSpiceSessionHelper::channelDestroy), this);
    g_signal_connect(session, "mm-time-reset", G_CALLBACK(QSpiceSessionHelper::mmTimeReset), this);
    g_signal_connect(session, "notify::name", G_CALLBACK(QSpiceSessionHelper::notifyName), this);

    initDevices();
    m_sharingDirManager = new QSpiceSharingDirManager(this);
    connect(m_sharingDirManager, &QSpiceSharingDirManager::errMsg, this, &QSpiceSession::errMsg);
    // The manager stays on the Qt thread; the channel wrapper is joined to it
    // here, on the GLib thread, while the wrapper surely lives.
    connect(this, &QSpiceSession::webDavChannelCreated, m_sharingDirManager, &QSpiceSharingDirManager::channelCreated,
            Qt::DirectConnection);
    connect(this, &QSpiceSession::webDavChannelDestroyed, m_sharingDirManager,
            &QSpiceSharingDirManager::channelDestroyed, Qt::DirectConnection);
    m_initialized = true;
    KSTV_LOG(LOG_INFO, "SpiceSession created\n");
}

void QSpiceSession::setMultimonModeEnabled(bool enabled)
{
    m_multimonEnabled = enabled;
    applyChannelCounts();
}

// The library links only the channels the viewer takes (channelNewHl): a
// channel the server lists past them would hold a connection and surfaces
// that nothing shows. Each display taken has its cursor channel, and no other.
void QSpiceSession::applyChannelCounts()
{
    SpiceSession *s = session();
    if (s == nullptr)
        return;
    const int displays = m_multimonEnabled ? kMaxDisplays : 1;
    spice_session_set_channel_count(s, SPICE_CHANNEL_DISPLAY, displays);
    spice_session_set_channel_count(s, SPICE_CHANNEL_CURSOR, displays);
    spice_session_set_channel_count(s, SPICE_CHANNEL_USBREDIR, kMaxUsbRedir);
    spice_session_set_channel_count(s, SPICE_CHANNEL_PORT, kMaxPorts);
}

namespace {
// The library's channels hold the session until their coroutines have ended,
// which takes a few rounds of the main loop after a disconnect. Those rounds
// run here, on the thread that ran the coroutines: left in the default
// context, they would be run by whichever thread iterates it next (the next
// session's), and a coroutine must not move to another thread.
void releaseAndDrain(GObject *session)
{
    bool finalized = false;
    const GWeakNotify notify = [](gpointer data, GObject *) { *static_cast<bool *>(data) = true; };
    g_object_weak_ref(session, notify, &finalized);
    g_object_unref(session);
    GMainContext *context = g_main_context_default();
    if (!finalized && g_main_context_acquire(context)) {
        const gint64 deadline = g_get_monotonic_time() + gint64(QSpiceSession::kChannelsEndMs) * 1000;
        while (!finalized && g_get_monotonic_time() < deadline) {
            if (!g_main_context_iteration(context, FALSE))
                g_usleep(1000);
        }
        g_main_context_release(context);
    }
    if (!finalized) {
        g_object_weak_unref(session, notify, &finalized);
        KSTV_LOG(LOG_WARNING, "[spice session] the session's channels did not end in time\n");
    }
}
} // namespace

QSpiceSession::~QSpiceSession()
{
    stopReconnectTimer();
    closeDevices();
    if (m_gobject != nullptr) {
        disconnectChannels();
        closeSession();
    } else {
        destroyAllChannels();
    }
    m_tpm.reset();
    delete m_sharingDirManager;
    m_sharingDirManager = nullptr;
    if (m_gobject != nullptr) {
        GObject *session = m_gobject;
        g_signal_handlers_disconnect_matched(session, G_SIGNAL_MATCH_DATA, 0, 0, nullptr, nullptr, this);
        g_object_weak_unref(session, reinterpret_cast<GWeakNotify>(&QSpiceObject::onGobjectDispose), this);
        m_gobject = nullptr;
        releaseAndDrain(session);
    }
    // The source that follows the disconnect names this object: it goes with it.
    m_attemptAfterDisconnect = false;
    if (m_disconnectWait != 0) {
        g_source_remove(m_disconnectWait);
        m_disconnectWait = 0;
    }
    KSTV_LOG(LOG_INFO2048, "SpiceSession destroyed\n");
}

void QSpiceSession::setStartReconnectionDelay(int seconds)
{
    if (seconds >= 0)
        m_startReconnectionDelay.storeRelease(seconds);
}

bool QSpiceSession::hasOrvaExtension() const
{
    return m_gobject != nullptr && getGProperty<bool>("orva-extension");
}

QSpiceCursorChannel *QSpiceSession::getCursors(int id) const
{
    return id >= 0 && id < kMaxDisplays ? m_cursors[id] : nullptr;
}

QSpiceDisplayChannel *QSpiceSession::getDisplays(int id) const
{
    return id >= 0 && id < kMaxDisplays ? m_displays[id] : nullptr;
}

QSpicePortChannel *QSpiceSession::getPort(int id) const
{
    return id >= 0 && id < kMaxPorts ? m_ports[id] : nullptr;
}

QSpiceUSBRedirChannel *QSpiceSession::getUsbRedir(int id) const
{
    return id >= 0 && id < kMaxUsbRedir ? m_usbRedir[id] : nullptr;
}

void QSpiceSession::disconnectChannels()
{
    if (m_gobject == nullptr)
        return;
    GList *channels = spice_session_get_channels(session());
    for (GList *l = channels; l != nullptr; l = l->next)
        spice_channel_disconnect(SPICE_CHANNEL(l->data), SPICE_CHANNEL_CLOSED);
    g_list_free(channels);
}

QString QSpiceSession::decodePassword(const QString &password, const QString &key, bool *ok)
{
    bool dummy;
    bool &good = ok ? *ok : dummy;
    good = true;
    if (password.isEmpty()) {
        KSTV_LOG(LOG_WARNING, "empty password, set plain password\n");
        return QString();
    }
    const int colon = password.indexOf(QLatin1Char(':'));
    if (colon < 0) {
        KSTV_LOG(LOG_WARNING, "empty password type, set plain password\n");
        return password;
    }
    const QString type = password.left(colon);
    const QString data = password.mid(colon + 1);
    if (type.compare(QLatin1String("blowfish"), Qt::CaseInsensitive) == 0) {
        // A value that cannot be decoded fails the opening: a placeholder
        // password would only be refused by the server, or worse, accepted.
        if (key.isEmpty()) {
            KSTV_LOG(LOG_WARNING, "empty decode key for encoded password\n");
            good = false;
            return QString();
        }
        QString cipherKey = key;
        cipherKey.remove(QLatin1Char('-'));
        QBlowfish cipher(cipherKey.toLower().toUtf8());
        cipher.setPaddingEnabled(true);
        QByteArray clear = cipher.decrypted(QByteArray::fromHex(data.toLatin1()));
        if (clear.isEmpty()) {
            KSTV_LOG(LOG_WARNING, "decode password error\n");
            good = false;
            return QString();
        }
        const int zero = clear.indexOf('\0');
        if (zero >= 0)
            clear.truncate(zero);
        if (clear.isEmpty()) {
            KSTV_LOG(LOG_WARNING, "decoded password is empty\n");
            good = false;
            return QString();
        }
        return QString::fromUtf8(clear);
    }
    if (type.compare(QLatin1String("plain"), Qt::CaseInsensitive) == 0 ||
        type.compare(QLatin1String("clear"), Qt::CaseInsensitive) == 0)
        return data;
    KSTV_LOG(LOG_WARNING, "unsupported password type '%s'\n", type.toUtf8().constData());
    good = false;
    return QString();
}

// The user is told why before the session ends.
void QSpiceSession::failOpening(const QString &message)
{
    Q_EMIT errMsg(message);
    Q_EMIT sessionOpeningFailed();
}

bool QSpiceSession::openSession(const SettingsMap &settings)
{
    if (m_gobject == nullptr) {
        KSTV_LOG(LOG_ERROR, "openSession: no SPICE session\n");
        return false;
    }
    m_context.settings = settings;
    auto V = [&](const char *key) { return settingValue(settings, QStringLiteral("virt-viewer"), QLatin1String(key)); };
    auto K = [&](const char *key) { return settingValue(settings, QStringLiteral("kestravon"), QLatin1String(key)); };

    const QString ciphers = V("tls-ciphers");
    if (!ciphers.isEmpty())
        setGProperty<QString>("ciphers", ciphers);
    const QString tlsPort = V("tls-port");
    const QString port = V("port");
    bool numeric = false;
    const bool useTls = !tlsPort.isEmpty() && tlsPort.toInt(&numeric, 10) > 0 && numeric;
    const QString secureChannels = V("secure-channels");
    if (!secureChannels.isEmpty()) {
        KSTV_LOG(LOG_INFO, "secure_channels: %s\n", secureChannels.toUtf8().constData());
        setGProperty<QStringList>("secure-channels", secureChannels.split(QLatin1Char(';')));
    }
    const QString host = V("host");
    setGProperty<QString>("host", host);
    g_object_set(m_gobject, "password", nullptr, nullptr);

    const QString username = K("username");
    if (!username.isEmpty()) {
        setGProperty<QString>("username", username);
        bool ok = true;
        const QString password = decodePassword(K("password"), K("server-id"), &ok);
        if (!ok) {
            KSTV_LOG(LOG_ERROR, "Can't decode the stored password\n");
            failOpening(tr("The stored password cannot be decoded."));
            return false;
        }
        setGProperty<QString>("password", password);
    }

    // Hardware (TPM) authentication: without a TPM device the exchange is
    // answered in software, which is not hardware-backed; it is off unless
    // a setting or the command line asks for it.
    auto tpmDemanded = [&]() {
        if (!m_tpm->is_ready()) {
            KSTV_LOG(LOG_ERROR, "Can't start authentication using Trusted Platform Module (TPM)\n");
            failOpening(tr("Can't start authentication using Trusted Platform Module (TPM)."));
            return false;
        }
        g_object_set(m_gobject, "hardware-authentication-tpm", TRUE, nullptr);
        return true;
    };
    if (m_context.hardwareTpm == 1) {
        if (!tpmDemanded())
            return false;
    } else if (m_context.hardwareTpm == 2) {
        g_object_set(m_gobject, "hardware-authentication-tpm", FALSE, nullptr);
    } else {
        const QString setting = V("hardware-authentication-tpm");
        bool isNumber = false;
        const int value = setting.toInt(&isNumber, 10);
        if (!setting.isEmpty() && isNumber && value != 0) {
            KSTV_LOG(LOG_WARNING, "hardware authentication is answered without a TPM device: it is not "
                                  "hardware-backed\n");
            g_object_set(m_gobject, "hardware-authentication-tpm", TRUE, nullptr);
        } else {
            g_object_set(m_gobject, "hardware-authentication-tpm", FALSE, nullptr);
        }
    }

    QString credUser, credPassword, credDomain;
    bool haveCredentials = false;
    if (!m_context.credentialsUser.isEmpty()) {
        credUser = m_context.credentialsUser;
        credPassword = m_context.credentialsPassword;
        credDomain = m_context.credentialsDomain;
        haveCredentials = true;
    } else if (!K("credentials-username").isEmpty()) {
        bool ok = true;
        credUser = K("credentials-username");
        credPassword = decodePassword(K("credentials-password"), K("server-id"), &ok);
        credDomain = K("credentials-domain");
        if (!ok) {
            KSTV_LOG(LOG_ERROR, "Can't decode the stored credentials password\n");
            failOpening(tr("The stored password cannot be decoded."));
            return false;
        }
        haveCredentials = true;
    }
    if (haveCredentials) {
        setGProperty<QString>("credentials-username", credUser);
        setGProperty<QString>("credentials-password", credPassword);
        setGProperty<QString>("credentials-domain", credDomain);
        if (credPassword.isEmpty()) {
            KSTV_LOG(LOG_ERROR, "Can't start authentication using Windows Credentials Provider\n");
            failOpening(tr("Can't start authentication using Windows Credentials Provider."));
            return false;
        }
    }

    const QString viewerPassword = V("password");
    if (!viewerPassword.isEmpty())
        setGProperty<QString>("password", viewerPassword);

    if (useTls) {
        setGProperty<QString>("tls-port", tlsPort);
        setupSSLVerification(this, settings);
    } else {
        setGProperty<QString>("port", port);
    }
    const QString proxy = V("proxy");
    KSTV_LOG(LOG_INFO, "connecting to %s:%s%s%s  port %s tls-port %s..\n", host.toUtf8().constData(),
             (useTls ? tlsPort : port).toUtf8().constData(), useTls ? " (SSL)" : "",
             proxy.isEmpty() ? "" : " via proxy", port.toUtf8().constData(), tlsPort.toUtf8().constData());

    const QString enableUsb = K("enable-usb");
    m_usbDisabled = !enableUsb.isEmpty() && enableUsb.toInt(nullptr, 10) == 0;
    openDevices(settings);

    if (K("share-home-drive").toInt(nullptr, 10) == 1 && m_sharingDirManager != nullptr)
        m_sharingDirManager->enableShareHomeDirOnStart();

    const bool started = spice_session_connect(session());
    if (!started)
        Q_EMIT sessionOpeningFailed();
    return started;
}

bool QSpiceSession::openSession(const QString &uri, const QString &password)
{
    setGProperty<QString>("password", password);
    setGProperty<QString>("uri", uri);
    const bool started = spice_session_connect(session());
    if (!started)
        Q_EMIT sessionOpeningFailed();
    return started;
}
