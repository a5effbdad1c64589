#include "rdp3session.h"

#include "clipboard.h"

#include <QApplication>
#include <QClipboard>
#include <QFileInfo>
#include <QMessageBox>
#include <QPushButton>
#include <QThread>

#include <freerdp/addin.h>
#include <freerdp/log.h>

#define TAG "EntryPoints"

Rdp3Session::Rdp3Session() = default;

Rdp3Session::~Rdp3Session()
{
    stop();
}

QStringList Rdp3Session::usbKeys()
{
    return {QStringLiteral("enable-usb"), QStringLiteral("usb-filter"), QStringLiteral("usb-auto-connect-filter"),
            QStringLiteral("usb-auto-connect")};
}

RdpUrl::Callbacks Rdp3Session::machineCallbacks()
{
    RdpUrl::Callbacks callbacks;
    callbacks.hasPlugin = [](const QString &name) {
        // FreeRDP's add-in folder first, then the program's own folder; the
        // lookup refuses names that are not plain.
        return EntryPoints::load_plugin_entry(name.toUtf8().constData()) != nullptr;
    };
    callbacks.pathExists = [](const QString &path) { return QFileInfo::exists(path); };
    callbacks.logWarning = [](const QString &text) { WLog_WARN(TAG, "%s", text.toUtf8().constData()); };
    callbacks.logInfo = [](const QString &text) { WLog_INFO(TAG, "%s", text.toUtf8().constData()); };
    return callbacks;
}

EntryPoints::CertificatePrompt Rdp3Session::guiCertificatePrompt()
{
    return [](const QString &host, quint16 port, const QString &subject, const QString &issuer,
              const QString &fingerprint, DWORD) -> DWORD {
        auto *app = qobject_cast<QApplication *>(QCoreApplication::instance());
        if (!app || QThread::currentThread() == app->thread())
            return 0;
        // Nobody could answer on a platform without a screen: refused.
        const QString platform = QGuiApplication::platformName();
        if (platform == QLatin1String("offscreen") || platform == QLatin1String("minimal"))
            return 0;
        DWORD answer = 0;
        // The FreeRDP thread waits for the user; FreeRDP keeps a remembered
        // answer in its known-hosts store.
        QMetaObject::invokeMethod(
            app,
            [&] {
                QMessageBox box(QMessageBox::Warning, QObject::tr("Certificate not trusted"),
                                QObject::tr("The certificate of %1:%2 could not be verified.\n\n"
                                            "Subject: %3\nIssuer: %4\nFingerprint: %5\n\n"
                                            "Connect anyway?")
                                    .arg(host)
                                    .arg(port)
                                    .arg(subject, issuer, fingerprint));
                QPushButton *always = box.addButton(QObject::tr("Always"), QMessageBox::AcceptRole);
                QPushButton *once = box.addButton(QObject::tr("This time"), QMessageBox::YesRole);
                box.addButton(QMessageBox::Cancel);
                box.setDefaultButton(QMessageBox::Cancel);
                box.exec();
                if (box.clickedButton() == always)
                    answer = 1;
                else if (box.clickedButton() == once)
                    answer = 2;
            },
            Qt::BlockingQueuedConnection);
        return answer;
    };
}

QString Rdp3Session::timeoutArgument(const QString &value)
{
    if (value.isEmpty())
        return QString();
    bool number = false;
    const int seconds = value.toInt(&number, 10);
    if (!number)
        return QString();
    if (seconds < 0 || seconds > 600) {
        WLog_WARN(TAG, "timeout must in range of 0 to 600 secs");
        return QString();
    }
    return QStringLiteral("/timeout:") + QString::number(seconds * 1000);
}

bool Rdp3Session::start(const QString &url, const Credentials &credentials,
                        const std::function<void()> &beforeThreadStart)
{
    stop();
    RdpUrl::Callbacks callbacks = machineCallbacks();
    const bool ignoreAllowed = credentials.certificateIgnoreAllowed;
    callbacks.certificateIgnoreAllowed = [ignoreAllowed] { return ignoreAllowed; };
    RdpUrl::ParseResult result =
        RdpUrl::parseQuery(QUrl(url, QUrl::TolerantMode), callbacks, RdpUrl::UrlSettings(), usbKeys());
    m_reconnectionAttempts = result.settings.reconnectionAttempts >= 0 ? result.settings.reconnectionAttempts : 5;
    m_fullScreenRequested = result.settings.fullScreen && !result.settings.remoteApp;
    // Values of rejected items stay out of the log: they may be secrets.
    if (!result.rejectedKeys.isEmpty())
        WLog_WARN(TAG, "rdp URL items not used: %s",
                  result.rejectedKeys.join(QStringLiteral(", ")).toUtf8().constData());
    RdpUrl::ArgumentList &args = result.arguments;
    const QString server = args.argument(QStringLiteral("v"));
    args.remove(QStringLiteral("v"));
    if (!credentials.username.isEmpty() && !args.contains(QStringLiteral("u")))
        args.set(QStringLiteral("/u:") + credentials.username, RdpUrl::ArgumentList::KeepPosition);
    if (!credentials.domain.isEmpty() && !args.contains(QStringLiteral("d")))
        args.set(QStringLiteral("/d:") + credentials.domain, RdpUrl::ArgumentList::KeepPosition);
    // A password given to the viewer itself comes before the URL's own.
    QString password = credentials.password;
    if (password.isEmpty() && result.settings.passwordSet) {
        if (credentials.openPassword)
            password = credentials.openPassword(result.settings.password, result.settings.serverId);
        if (password.isEmpty())
            WLog_WARN(TAG, "the pwd item of the rdp URL does not open: not used");
    }
    if (!password.isEmpty())
        args.set(QStringLiteral("/p:") + password, RdpUrl::ArgumentList::KeepPosition);
    RdpUrl::mergeSmartcardPin(args, result.settings.smartcardPin);
    const QString timeout = timeoutArgument(qEnvironmentVariable("KSTV_TIMEOUT"));
    if (!timeout.isEmpty())
        args.set(timeout, RdpUrl::ArgumentList::KeepPosition);
    args.set(server, RdpUrl::ArgumentList::MoveToEnd);
    for (const QString &taken : RdpUrl::takeEngineArguments(args))
        WLog_INFO(TAG, "%s is not applied by this FreeRDP", taken.toUtf8().constData());

    m_engine = std::make_unique<EntryPoints>();
    if (!m_engine->instance()) {
        WLog_ERR(TAG, "cannot create the FreeRDP client");
        m_engine.reset();
        return false;
    }
    m_engine->setCertificatePrompt(guiCertificatePrompt());
    if (!m_engine->setArguments(args)) {
        m_engine.reset();
        return false;
    }
    joinClipboard(result.settings.clipboardSet ? result.settings.clipboardMode : 1);
    m_clipboardChannel->setPolicy(result.settings.clipboardSizeLimit, result.settings.clipboardFilterRestrict,
                                  result.settings.clipboardFilter);
    m_railChannel = std::make_unique<RailChannel>();
    m_railChannel->attach(m_engine.get());
    m_thread = std::make_unique<FreeRDPThread>();
    m_thread->setReconnectAttemptsCount(m_reconnectionAttempts);
    if (!timeout.isEmpty())
        m_thread->setConnectTimeout(timeout.mid(int(qstrlen("/timeout:"))).toInt());
    m_engine->moveToThread(m_thread.get());
    if (beforeThreadStart)
        beforeThreadStart();
    m_thread->start(m_engine->instance());
    return true;
}

void Rdp3Session::joinClipboard(int setting)
{
    m_clipboardChannel = std::make_unique<ClipboardChannel>();
    m_clipboardChannel->attach(m_engine.get());
    auto *app = qobject_cast<QGuiApplication *>(QCoreApplication::instance());
    if (setting == 0 || !app)
        return;
    m_clipboardBridge = std::make_unique<ClipboardBridge>(QGuiApplication::clipboard(), setting);
    QObject::connect(m_clipboardChannel.get(), &ClipboardChannel::clipboardConnected, m_clipboardBridge.get(),
                     &ClipboardBridge::attach);
    QObject::connect(m_clipboardChannel.get(), &ClipboardChannel::clipboardDisconnected, m_clipboardBridge.get(),
                     &ClipboardBridge::detachClipboard);
}

void Rdp3Session::stop()
{
    if (m_thread)
        m_thread->stop(6000);
    m_clipboardBridge.reset();
    m_clipboardChannel.reset();
    m_railChannel.reset();
    m_engine.reset();
    m_thread.reset();
}
