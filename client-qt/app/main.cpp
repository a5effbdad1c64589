// kestravon-client: the entry point.
#include "app/application.h"
#include "app/taskstartapplication.h"
#include "broker-api/networkrequest.h"
#include "bus/kestravonbus.h"
#include "core/environment.h"
#include "core/localization.h"
#include "core/servers.h"
#include "core/settings.h"
#include "core/style.h"
#include "core/styles.h"

#include <QDir>
#include <QDirIterator>
#include <QFileInfo>
#include <QFontDatabase>
#include <QMessageBox>
#include <QOpenGLContext>
#include <QSocketNotifier>
#include <QStyleFactory>
#include <QTimer>

#include <liblog/log.hpp>
#include <platform/qtgl.h>
#include <platform/stopsignalnotifier.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

namespace {

const char kFontFamily[] = "Open Sans";
const int kFontPixelSize = 14;

void openLog(bool debug, int *mask)
{
    const QString path = Application::logFilePath();
    QDir().mkpath(QFileInfo(path).absolutePath());
    const QByteArray file = QFile::encodeName(path);
    log_params params = Application::logParameters(debug);
    params.path = file.constData();
    if (init_logger(&params) != 0)
        fprintf(stderr, "kestravon-client: cannot open the log %s\n", file.constData());
    *mask = params.level;
}

// The fonts shipped in the resources, then the named family, or the
// system's own font where that family is not available.
void loadFont()
{
    QDirIterator it(QStringLiteral(":/fonts"), {QStringLiteral("*.ttf"), QStringLiteral("*.otf")}, QDir::Files);
    while (it.hasNext()) {
        const QString file = it.next();
        if (QFontDatabase::addApplicationFont(file) < 0)
            KSTV_LOGT(LOG_WARNING, QStringLiteral("Cannot load font %1").arg(file));
    }
    QFont font;
    if (QFontDatabase().families().contains(QLatin1String(kFontFamily))) {
        font = QFont(QLatin1String(kFontFamily));
    } else {
        font = QFontDatabase::systemFont(QFontDatabase::GeneralFont);
        KSTV_LOGT(LOG_INFO, QStringLiteral("Font %1 not available; using %2").arg(QLatin1String(kFontFamily), font.family()));
    }
    font.setPixelSize(kFontPixelSize);
    QApplication::setFont(font);
    for (Style *style : Styles::instance()->styles())
        style->setFont(font.family(), kFontPixelSize);
}

void loadLanguage()
{
    const QString language = Settings::instance()->language();
    if (language.isEmpty() || !Localization::instance()->setLanguage(language))
        Localization::instance()->setSystemLanguage();
}

} // namespace

int main(int argc, char *argv[])
{
    // The windows draw with QPainter: no OpenGL (nor its driver) is loaded.
    platform_qt_without_gl();
    QCoreApplication::setApplicationName(QStringLiteral("Kestravon Client"));
    QCoreApplication::setApplicationVersion(QStringLiteral("7.0.2.26257"));
    QCoreApplication::setOrganizationName(QStringLiteral("Zelto"));
    const bool settingsMoved = Settings::moveLegacySettingsFile();
    if (Settings::instance()->hiDPI())
        QCoreApplication::setAttribute(Qt::AA_EnableHighDpiScaling);

    Application app(argc, argv);
    // The platform has settled its OpenGL integration: from here on the
    // process holds the user's own environment again, which the programs the
    // client starts for the user (a browser, a URL handler) inherit; the
    // suite's own programs are started with the choice named.
    QOpenGLContext::supportsThreadedOpenGL();
    platform_qt_gl_give_back();
    const Environment::Options options = Environment::parse(app.arguments());
    if (app.arguments().contains(QStringLiteral("--help"))) {
        fputs(qPrintable(Environment::usage()), stdout);
        return 0;
    }
    if (app.arguments().contains(QStringLiteral("--version"))) {
        printf("%s %s\n", qPrintable(QCoreApplication::applicationName()), qPrintable(QCoreApplication::applicationVersion()));
        return 0;
    }

    int mask = 0;
    openLog(options.debug, &mask);
    app.setLogLevel(mask);
    KSTV_LOG(LOG_INFO, "%s %s starting (pid %lld)\n", qPrintable(QCoreApplication::applicationName()),
             qPrintable(QCoreApplication::applicationVersion()), QCoreApplication::applicationPid());
    if (settingsMoved)
        KSTV_LOGT(LOG_INFO, QStringLiteral("Settings moved from %1 to %2")
                                .arg(Settings::legacySettingsFilePath(), Settings::settingsFilePath()));

    // The session manager's end (logout, shutdown) and the terminal's come as
    // signals; the event loop quits as on the user's Quit.
    const std::unique_ptr<QSocketNotifier> stopSignals = platform::watchStopSignals(&app, [&app](int sig) {
        KSTV_LOG(LOG_INFO, "Signal %d received: quitting\n", sig);
        app.quitApplication();
    });

    // A launch URL may start beside a running client: the start-up workflow
    // then opens the workplace and ends without a window of its own.
    const bool launchUrl = CommandLineUrl::launchSchemes().contains(QUrl(options.url).scheme().toLower());
    if (Settings::instance()->oneInstance() && !app.claimSingleInstance() && !launchUrl) {
        loadLanguage();
        const QString text = QCoreApplication::translate("Application", "Another instance of %1 is already running.")
                                 .arg(QCoreApplication::applicationName());
        KSTV_LOGT(LOG_INFO, text);
        QMessageBox box(QMessageBox::Information, QCoreApplication::applicationName(), text);
        QTimer::singleShot(10000, &box, &QMessageBox::accept);
        box.exec();
        deinit_logger();
        return 0;
    }

    if (options.timeout >= 0)
        NetworkRequest::setDefaultTransferTimeout(options.timeout * 1000);
    NetworkRequest::setDefaultIgnoreSslErrors(Settings::instance()->ignoreSslErrors());

    Servers::instance()->loadFromSettings();

    loadLanguage();
    loadFont();
    QApplication::setStyle(new ProxyStyle(QStyleFactory::create(QStringLiteral("Fusion"))));
    Styles::instance()->setStyle(Settings::instance()->style(), true);

    QTimer::singleShot(0, &app, [options]() {
        auto *task = new TaskStartApplication(options);
        task->execute();
    });

    const int rc = app.exec();
    KestravonBUS::instance(false);
    Servers::instance()->clear();
    KSTV_LOG(LOG_INFO, "Exiting with %d\n", rc);
    deinit_logger();
    return rc;
}
