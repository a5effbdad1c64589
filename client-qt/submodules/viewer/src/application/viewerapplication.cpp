#include "application/viewerapplication.h"

#include "cameramanager.h"

#include "application/version.h"

#include <liblog/log.hpp>

#include <QClipboard>
#include <QDir>
#include <QFileInfo>
#include <QIcon>
#include <QLocale>
#include <QSettings>
#include <QTranslator>

#include <zmq.h>

extern "C" int spice_util_get_debug(void);

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace {

const char kOrganization[] = "Zelto";
const char kDomain[] = "kestravon.example";

void loadTranslator(QCoreApplication *app, const QString &file, const QString &language, bool quotedName)
{
    auto *translator = new QTranslator(app);
    const bool loaded = translator->load(file + QLatin1Char('_') + language, QStringLiteral(":/localizations"));
    const char *result = loaded && app->installTranslator(translator) ? "OK" : "FAIL";
    if (quotedName)
        KSTV_LOG(LOG_INFO, "Translator \"%s\" install %s\n", file.toUtf8().constData(), result);
    else
        KSTV_LOG(LOG_INFO, "Translator 'viewer' install %s\n", result);
}

} // namespace

ViewerApplication::ViewerApplication(int &argc, char **argv, CliSettings &cli, ViewerParts viewerParts)
    : QApplication(argc, argv), cliSettings(cli), parts(std::move(viewerParts))
{
    setQuitOnLastWindowClosed(false);
    QIcon::setThemeName(QStringLiteral("viewerDefaultTheme"));
    setApplicationName(QStringLiteral(KSTV_VIEWER_NAME));
    setApplicationVersion(QStringLiteral(KSTV_VIEWER_VERSION));
    setOrganizationName(QLatin1String(kOrganization));
    setOrganizationDomain(QLatin1String(kDomain));

    QSettings::setDefaultFormat(QSettings::IniFormat);
    viewerIni = new QSettings(QSettings::IniFormat, QSettings::UserScope, QLatin1String(kOrganization),
                              QStringLiteral(KSTV_VIEWER_NAME), this);

    // The log moves to "<folder of the viewer's INI>/logs/Kestravon Viewer.log".
    log_params params;
    std::memset(&params, 0, sizeof params);
    get_default_log_params(&params);
    params.level = cliSettings.debug ? 3095 : 2071;
    const QByteArray folder =
        QDir::toNativeSeparators(QFileInfo(viewerIni->fileName()).absolutePath()).toLocal8Bit();
    const char *path = getLogFilename(folder.constData());
    params.path = path;
    const int rc = init_logger(&params);
    if (rc != 0)
        KSTV_LOG(LOG_ERROR, "error switching a logging to %s: (%d): %s\n", path, -rc, std::strerror(-rc));
    else
        KSTV_LOG(LOG_INFO, "switched a logging to %s\n", path);
    installQtMessageHandler();

    KSTV_LOG(LOG_INFO, "Starting: %s, version: %s\n", KSTV_VIEWER_NAME, KSTV_VIEWER_VERSION);
    // The options in force (no credentials), for support.
    KSTV_LOG(LOG_INFO,
             "Start options: debug=%d spice-debug=%d timeout=%d loginctrl=%d keepalive=%d audio_latency=%d "
             "timezone_sync=%d time_sync=%d tpm_auth=%d lang=%s video_codec=%s credentials=%s library-debug=%d\n",
             cliSettings.debug, cliSettings.spiceDebug, cliSettings.timeout, cliSettings.loginCtrl,
             cliSettings.keepalive, cliSettings.audioLatency, cliSettings.syncTimezone, cliSettings.syncTime,
             cliSettings.tpmAuth, cliSettings.lang.constData(), cliSettings.videoCodec.constData(),
             cliSettings.credentials.username.isEmpty() ? "no" : "yes", spice_util_get_debug() ? 1 : 0);
    int major = 0, minor = 0, patch = 0;
    zmq_version(&major, &minor, &patch);
    if (major == ZMQ_VERSION_MAJOR && minor == ZMQ_VERSION_MINOR && patch == ZMQ_VERSION_PATCH)
        KSTV_LOG(LOG_INFO, "ZeroMQ version %d.%d.%d\n", major, minor, patch);
    else
        KSTV_LOG(LOG_INFO, "ZeroMQ version %d.%d.%d, built with version %d.%d.%d\n", major, minor, patch,
                 ZMQ_VERSION_MAJOR, ZMQ_VERSION_MINOR, ZMQ_VERSION_PATCH);

    // Language: --lang, then KSTV_LANG, then the system locale.
    const QStringList supported{QStringLiteral("ru"), QStringLiteral("en")};
    QString language;
    QString source;
    if (!cliSettings.lang.isEmpty()) {
        language = QString::fromLocal8Bit(cliSettings.lang);
        source = QStringLiteral("CLI");
    } else if (!qEnvironmentVariableIsEmpty("KSTV_LANG")) {
        language = qEnvironmentVariable("KSTV_LANG");
        source = QStringLiteral("env");
    }
    if (!language.isEmpty() && supported.contains(language)) {
        KSTV_LOGT(LOG_INFO, QStringLiteral("Set viewer language to %1 by %2").arg(language, source));
    } else {
        language = QLocale::system().name();
        if (!supported.contains(language))
            language = language.section(QLatin1Char('_'), 0, 0);
        KSTV_LOGT(LOG_INFO, QStringLiteral("Set viewer language to %1 by system locale").arg(language));
    }
    loadTranslator(this, QStringLiteral("remote_viewer"), language, false);
    loadTranslator(this, QStringLiteral("rdp"), language, true);

    // The keyboard follows the viewer's windows.
    connect(this, &QGuiApplication::focusWindowChanged, this, &ViewerApplication::checkWindowFocus);

    // The clipboard exists from the start, so its first change is seen.
    (void)clipboard();
    initDevices();
}

ViewerApplication::~ViewerApplication()
{
    KSTV_LOG(LOG_INFO, "Application destroyed\n");
    mainLoopRestartNeeded = false;
    stopRemoteDesktopSession();
    if (proxyRunning) {
        parts.proxy->stop();
        proxyRunning = false;
    }
    qInstallMessageHandler(nullptr);
    deinit_logger();
}

ViewerApplication *ViewerApplication::instance()
{
    return qobject_cast<ViewerApplication *>(QCoreApplication::instance());
}

void ViewerApplication::setSessionType(SESSION_TYPE type)
{
    sessionType = type;
    if (m_cameraManager != nullptr)
        m_cameraManager->init(int(type));
}

bool ViewerApplication::takeIsMainLoopRestartNeeded()
{
    const bool needed = mainLoopRestartNeeded;
    mainLoopRestartNeeded = false;
    return needed;
}
