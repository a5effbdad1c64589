#include "application/entrypoint.h"

#include "application/clisettings.h"
#include "application/geturldialog.h"
#include "application/version.h"
#include "application/viewerapplication.h"
#include "application/viewerparts.h"

#include "gliblogger.h"

#include <liblog/log.hpp>
#include <platform/qtgl.h>
#include <platform/stopsignalnotifier.h>

#include <QClipboard>
#include <QDir>
#include <QFile>
#include <QMargins>
#include <QMetaType>
#include <QOpenGLContext>
#include <QPair>
#include <QProcessEnvironment>
#include <QSocketNotifier>
#include <QTemporaryDir>
#include <QTimer>
#include <QUrl>
#include <QVector>

#include <glib.h>

#include <cerrno>
#include <cstring>
#include <exception>
#include <memory>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

extern "C" void spice_util_set_debug(gboolean enabled);

namespace {

constexpr int kMaxPassword = 126;      // bytes of the password line, its line break not counted
constexpr int kMaxKeepAlive = 7200;    // seconds
constexpr int kMaxAudioLatency = 10000;  // milliseconds
constexpr qint64 kMaxParameterBytes = ViewerApplication::StartParams::MaxParameterBytes;

/**
 * The parameters read from standard input ("-"), in a file of their own: a
 * private folder (0700), the file created exclusively with mode 0600. It goes
 * with this object, on every way out.
 */
class StdinParameterFile
{
public:
    bool create(const QByteArray &content)
    {
        if (!m_dir.isValid())
            return false;
        for (int attempt = 0; attempt < 16 && m_path.isEmpty(); ++attempt) {
            const QString path = m_dir.path() + QDir::separator() + QStringLiteral("tmp") + randomString()
                                 + QStringLiteral(".vv");
            const int fd = ::open(QFile::encodeName(path).constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
            if (fd < 0)
                continue;
            m_path = path;
            const QByteArray text = content.left(content.indexOf('\0') < 0 ? content.size() : content.indexOf('\0'));
            qint64 written = 0;
            while (written < text.size()) {
                const ssize_t n = ::write(fd, text.constData() + written, size_t(text.size() - written));
                if (n <= 0)
                    break;
                written += n;
            }
            ::close(fd);
        }
        return !m_path.isEmpty();
    }
    QString path() const { return m_path; }
    ~StdinParameterFile() { remove(); }
    void remove()
    {
        if (m_path.isEmpty())
            return;
        QFile::remove(m_path);
        m_path.clear();
        m_dir.remove();
        KSTV_LOG(LOG_INFO2048, "vv file removed\n");
    }

private:
    QTemporaryDir m_dir{QDir::tempPath() + QStringLiteral("/pane-viewer-XXXXXX")};
    QString m_path;
};

// Standard input as parameter text; more than a parameter file may hold is
// refused whole (an empty file follows, which the start parameters refuse).
QByteArray readAllStdin()
{
    QByteArray all;
    char buffer[65536];
    size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, stdin)) > 0) {
        if (all.size() + qint64(n) > kMaxParameterBytes) {
            KSTV_LOG(LOG_ERROR, "Standard input holds more than %lld bytes of parameters\n",
                     static_cast<long long>(kMaxParameterBytes));
            return QByteArray();
        }
        all.append(buffer, int(n));
    }
    return all;
}

// One password line: line break (LF or CR LF) removed; a longer line is
// refused rather than cut.
bool readPasswordLine(QString *password)
{
    char *line = nullptr;
    size_t capacity = 0;
    ssize_t n = ::getline(&line, &capacity, stdin);
    if (n < 0) {
        std::free(line);
        std::fputs("Error reading input.\n", stderr);
        return false;
    }
    while (n > 0 && (line[n - 1] == '\n' || line[n - 1] == '\r'))
        --n;
    const bool tooLong = n > kMaxPassword;
    if (!tooLong)
        *password = QString::fromUtf8(line, int(n));
    // The line held a secret: clear it before giving the memory back.
    std::fill(line, line + capacity, '\0');
    std::free(line);
    if (tooLong) {
        std::fprintf(stderr, "ERROR: the password line is longer than %d bytes\n", kMaxPassword);
        return false;
    }
    return true;
}

void registerMetaTypes()
{
    qRegisterMetaType<QVector<QPair<QString, bool>>>("QVector<QPair<QString,bool>>");
    qRegisterMetaType<QString *>("QString&");
    qRegisterMetaType<QVector<uint>>("QVector<uint>");
    qRegisterMetaType<QMap<int, QMap<int, ulong>>>("QMap<int,QMap<int,ulong>>");
    qRegisterMetaType<QByteArray>("QByteArray&");
    qRegisterMetaType<uint>("guint");
    qRegisterMetaType<int>("gint");
    qRegisterMetaType<int>("gint32");
    qRegisterMetaType<Qt::WindowState>("Qt::WindowState");
    qRegisterMetaType<Qt::WindowFlags>("Qt::WindowFlags");
    qRegisterMetaType<QVector<int>>("QVector<int>");
    qRegisterMetaType<QMargins>("QMargins");
    qRegisterMetaType<QList<QUrl>>("QList<QUrl>&");
    qRegisterMetaType<QClipboard::Mode>("QClipboard::Mode");
    qRegisterMetaType<QStringList>("QStringList");
    qRegisterMetaType<QImage>("QImage&");
    qRegisterMetaType<Qt::MouseButton>("Qt::MouseButton");
    qRegisterMetaType<Qt::MouseButtons>("Qt::MouseButtons");
    qRegisterMetaType<QList<QUrl>>("QList<QUrl>");
    qRegisterMetaType<SettingsMap>("QMap<QString,QMap<QString,QString>>");
    qRegisterMetaType<void *>("void_ptr");
    qRegisterMetaType<size_t>("size_t");
}

// The refusal box, then the program's normal end with code 1 (the leak
// checker runs at that end, as at every other).
int refuse(ViewerApplication &app, const char *text)
{
    app.showErrorMessageBox(QCoreApplication::translate("ViewerApplication", text));
    return 1;
}

struct SwitchOption
{
    gchar *value;
    const char *variable;
    void (*enable)();
    void (*disable)();
};

} // namespace

int viewerMain(int argc, char **argv)
{
    // The windows draw with QPainter: no OpenGL (nor its driver) is loaded.
    platform_qt_without_gl();
    QCoreApplication::setAttribute(Qt::AA_UseHighDpiPixmaps);
    QCoreApplication::setAttribute(Qt::AA_EnableHighDpiScaling);
    // Whole scale factors only: a screen whose DPI is merely a little off 96
    // (100 dpi: 1.042) keeps its pixels 1:1, a 2x screen scales by 2 (a 1.5x
    // one by 2 as well); a fractional factor would resample every picture.
    QGuiApplication::setHighDpiScaleFactorRoundingPolicy(Qt::HighDpiScaleFactorRoundingPolicy::Round);

    const QProcessEnvironment env = QProcessEnvironment::systemEnvironment();

    char keepaliveDesc[256];
    char audioLatencyDesc[256];
    std::snprintf(keepaliveDesc, sizeof keepaliveDesc, "Set keep-alive timeout (default = %us, disable = 0)", 15u);
    std::snprintf(audioLatencyDesc, sizeof audioLatencyDesc, "Set audio buffer latency (default = %ums)", 100u);

    CliSettings &cli = cliSettings;
    // The texts GLib's parser allocates, freed on every return.
    struct OptionTexts
    {
        gchar *lang = nullptr;
        gchar *videoCodec = nullptr;
        gchar *loginCtrl = nullptr;
        gchar *tpmAuth = nullptr;
        gchar *credentials = nullptr;
        gchar *timezoneSync = nullptr;
        gchar *timeSync = nullptr;
        ~OptionTexts()
        {
            for (gchar *t : {lang, videoCodec, loginCtrl, tpmAuth, credentials, timezoneSync, timeSync})
                g_free(t);
        }
    } texts;
    gchar *&lang = texts.lang;
    gchar *&videoCodec = texts.videoCodec;
    gchar *&loginCtrl = texts.loginCtrl;
    gchar *&tpmAuth = texts.tpmAuth;
    gchar *&credentials = texts.credentials;
    gchar *&timezoneSync = texts.timezoneSync;
    gchar *&timeSync = texts.timeSync;

    const GOptionEntry generalEntries[] = {
        {"debug", 'd', 0, G_OPTION_ARG_NONE, &cli.debug, "Debug mode", nullptr},
        {"version", 'v', 0, G_OPTION_ARG_NONE, &cli.version, "Display version information", nullptr},
        {"timeout", 't', 0, G_OPTION_ARG_INT, &cli.timeout, "Set connection timeout (default = 60s)", "s"},
        {"lang", 0, 0, G_OPTION_ARG_STRING, &lang, "Set language of application", nullptr},
        {"video_codec", 'c', 0, G_OPTION_ARG_STRING, &videoCodec, "Set video codec for webcam", "libtheora|theora"},
        {nullptr, 0, 0, G_OPTION_ARG_NONE, nullptr, nullptr, nullptr}};
    const GOptionEntry spiceEntries[] = {
        {"spice-debug", 0, 0, G_OPTION_ARG_NONE, &cli.spiceDebug, "Quillet debugging", nullptr},
        {nullptr, 0, 0, G_OPTION_ARG_NONE, nullptr, nullptr, nullptr}};
    const GOptionEntry orvaEntries[] = {
        {"loginctrl", 0, 0, G_OPTION_ARG_STRING, &loginCtrl, "Login sessions control", "enable|disable"},
        {"keepalive", 0, 0, G_OPTION_ARG_INT, &cli.keepalive, keepaliveDesc, "sec"},
        {"tpm_auth", 0, 0, G_OPTION_ARG_STRING, &tpmAuth, "Hardware authentication via TPM", "enable|disable"},
        {"credentials_username", 0, 0, G_OPTION_ARG_STRING, &credentials, "Credentials id and context",
         "username@domain"},
        {"timezone_sync", 0, 0, G_OPTION_ARG_STRING, &timezoneSync, "Sync timezone (redirect from client)",
         "enable|disable"},
        {"time_sync", 0, 0, G_OPTION_ARG_STRING, &timeSync, "Sync time (redirect from client)", "enable|disable"},
        {"audio_latency", 0, 0, G_OPTION_ARG_INT, &cli.audioLatency, audioLatencyDesc, "msec"},
        {nullptr, 0, 0, G_OPTION_ARG_NONE, nullptr, nullptr, nullptr}};

    GOptionContext *context = g_option_context_new("URI|VV-FILE");
    g_option_context_set_summary(context, "Kestravon Viewer");
    g_option_context_add_main_entries(context, generalEntries, nullptr);
    GOptionGroup *spice = g_option_group_new("spice", "Spice options:", "Show spice options", nullptr, nullptr);
    g_option_group_add_entries(spice, spiceEntries);
    g_option_context_add_group(context, spice);
    GOptionGroup *orva = g_option_group_new("orva", "Orva options:", "Show orva options", nullptr, nullptr);
    g_option_group_add_entries(orva, orvaEntries);
    g_option_context_add_group(context, orva);

    auto fail = [&](int code) {
        g_option_context_free(context);
        std::fflush(nullptr);
        return code;
    };

    GError *error = nullptr;
    if (!g_option_context_parse(context, &argc, &argv, &error)) {
        std::printf("options parsing failed: %s\n", error->message);
        g_error_free(error);
        return fail(1);
    }

    const struct { const gchar *value; const char *format; } checked[] = {
        {loginCtrl, "ERROR: incorrect loginctrl option value '%s'\n"},
        {timezoneSync, "ERROR: incorrect sync_timezone option value '%s'\n"},
        {timeSync, "ERROR: incorrect sync_time option value '%s'\n"},
    };
    for (const auto &c : checked) {
        if (c.value != nullptr && !validate_option(c.value, allowed_enable_disable)) {
            std::printf(c.format, c.value);
            return fail(1);
        }
    }
    if (cli.keepalive > kMaxKeepAlive) {
        std::printf("ERROR: incorrect keepalive option value %d (sec)\n", cli.keepalive);
        return fail(1);
    }
    if (cli.audioLatency > kMaxAudioLatency) {
        std::printf("ERROR: incorrect audio latency option value %d (ms)\n", cli.audioLatency);
        return fail(1);
    }
    if (credentials != nullptr) {
        const QStringList parts = QString::fromLocal8Bit(credentials).split(QLatin1Char('@'));
        if (parts.size() > 2) {
            std::fprintf(stderr, "ERROR: incorrect credentials_username option value '%s'\n", credentials);
            return fail(1);
        }
        cli.credentials.username = parts.at(0);
        if (parts.size() == 2)
            cli.credentials.domain = parts.at(1);
        if (!readPasswordLine(&cli.credentials.password))
            return fail(1);
    }
    if (cli.version) {
        std::printf("%s\n", KSTV_VIEWER_VERSION);
        return fail(0);
    }
    g_option_context_free(context);
    if (lang != nullptr)
        cli.lang = lang;
    if (videoCodec != nullptr)
        cli.videoCodec = videoCodec;

    if (!env.value(QStringLiteral("KSTV_DEBUG")).isEmpty())
        cli.debug = 1;
    if (cli.debug || cli.spiceDebug || !env.value(QStringLiteral("SPICE_DEBUG")).isEmpty())
        spice_util_set_debug(TRUE);

    const QString timeoutVar = env.value(QStringLiteral("KSTV_TIMEOUT"));
    if (!timeoutVar.isEmpty())
        cli.timeout = timeoutVar.toInt();
    const QString codecVar = env.value(QStringLiteral("KSTV_VIDEO_CODEC"));
    if (!codecVar.isEmpty())
        cli.videoCodec = codecVar.toLocal8Bit();
    if (cli.audioLatency == -1) {
        bool isNumber = false;
        const uint latency = env.value(QStringLiteral("KSTV_AUDIO_LATENCY")).toUInt(&isNumber);
        if (isNumber && latency <= uint(kMaxAudioLatency))
            cli.audioLatency = int(latency);
    }

    log_params params;
    std::memset(&params, 0, sizeof params);
    get_default_log_params(&params);
    params.level = cli.debug ? 3095 : 2071;

    const SwitchOption switches[] = {
        {loginCtrl, "KSTV_LOGINCTRL", enableLoginCtrl, disableLoginCtrl},
        {tpmAuth, "KSTV_HARDWARE_AUTH_TPM", enableTpmAuth, disableTpmAuth},
        {timezoneSync, "KSTV_SYNC_TIMEZONE", enableSyncTimezone, disableSyncTimezone},
        {timeSync, "KSTV_SYNC_TIME", enableSyncTime, disableSyncTime},
    };
    for (const SwitchOption &s : switches) {
        const QString value = s.value != nullptr ? QString::fromLocal8Bit(s.value) : env.value(QLatin1String(s.variable));
        if (value == QLatin1String("enable"))
            s.enable();
        else if (value == QLatin1String("disable"))
            s.disable();
    }

    const int rc = init_logger(&params);
    if (rc != 0) {
        std::printf("error init logger: (%d): %s\n", -rc, std::strerror(-rc));
        std::fflush(nullptr);
        return 1;
    }
    installQtMessageHandler();
    // What GLib and the SPICE library report (a refused surface, a channel
    // list cut short, a bad image) goes into this log, not to stderr.
    init_glib_log();
    registerMetaTypes();

    // Only the session's GLib thread iterates GLib's default context.
    qputenv("QT_NO_GLIB", "1");
    ViewerApplication app(argc, argv, cli, makeViewerParts());
    // The platform has settled its OpenGL integration: the programs the
    // viewer starts for the user (a help link's browser) inherit the user's
    // own environment again.
    QOpenGLContext::supportsThreadedOpenGL();
    platform_qt_gl_give_back();
    // The session manager's end (logout, shutdown) and the terminal's come as
    // signals; the event loop closes the session as on the user's Disconnect.
    const std::unique_ptr<QSocketNotifier> stopSignals =
        platform::watchStopSignals(&app, [&app](int sig) { app.stopSignalReceived(sig); });
    QString source = argc > 1 ? QString::fromLocal8Bit(argv[1]) : QString();

    // Goes before the application object, on every way out (its removal is logged).
    std::unique_ptr<StdinParameterFile> stdinFile;
    if (source == QLatin1String("-")) {
        stdinFile = std::make_unique<StdinParameterFile>();
        if (!stdinFile->create(readAllStdin()))
            KSTV_LOG(LOG_ERROR, "Cannot create the temporary parameter file\n");
        source = stdinFile->path();
    }

    for (;;) {
        app.setSessionType(SESSION_UNKNOWN);
        ViewerApplication::StartParams params;
        params.detectFromSource(source);
        if (!params.sealed || params.decryptionError)
            return refuse(app, QT_TRANSLATE_NOOP("ViewerApplication",
                                                 "Kestravon Viewer must be initiated by the Kestravon Client."));
        bool handedOver = false;
        try {
            if (params.type == SESSION_RDP) {
                app.setSessionType(SESSION_RDP);
                app.setSettingsSourceRdp(params.resolvedSource);
                handedOver = true;
            } else if (params.type == SESSION_SPICE || params.type == SESSION_ORVA) {
                app.setSessionType(params.type);
                app.setSettingsSpiceOrva(params.settings);
                handedOver = true;
            } else {
                KSTV_LOG(LOG_ERROR, "Unsupported protocol\n");
                return refuse(app, QT_TRANSLATE_NOOP("ViewerApplication", "Unsupported protocol."));
            }
        } catch (const std::exception &e) {
            KSTV_LOG(LOG_ERROR, params.type == SESSION_RDP ? "ViewerApplication::startRdpSession crash. Reason: %s\n"
                                                           : "ViewerApplication::startSpiceSession crash. Reason: %s\n",
                     e.what());
        }
        if (handedOver) {
            stdinFile.reset();
            break;
        }
        // The user's close of the URL dialog (or a stop signal while it is
        // shown) ends the program, through its normal end, with code 0.
        const auto dialog = std::make_unique<GetURLDialog>(nullptr);
        if (dialog->exec() == 255 || app.isEnding())
            return 0;
        source = dialog->getURL();
        dialog->saveToHistory(source);
    }

    int result = 1;
    try {
        QTimer::singleShot(0, &app, &ViewerApplication::startApp);
        result = app.exec();
        while (app.takeIsMainLoopRestartNeeded())
            result = app.exec();
        app.sendBusBye();
    } catch (const std::exception &e) {
        KSTV_LOG(LOG_ERROR, "Application crash. Reason: %s\n", e.what());
    }
    return result;
}
