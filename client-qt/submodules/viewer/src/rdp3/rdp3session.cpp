#include "rdp3session.h"

#include "clipboard.h"

#include <QApplication>
#include <QClipboard>
#include <QFileInfo>
#include <QMessageBox>
#include <QPushButton>
#include <QShortcut>
#include <QThread>

#include <algorithm>
#include <vector>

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

namespace {

// Asks the user on the GUI thread while the FreeRDP thread waits: @p title and
// @p text in a warning box with "Always" (1), "This time" (2) and Cancel (0),
// Cancel the default. Refused (0) when nobody could answer: no widget
// application, a platform without a screen, or a call from the GUI thread
// itself. FreeRDP keeps a remembered answer in its known-hosts store.
DWORD askAboutCertificate(const QString &title, const QString &text)
{
    auto *app = qobject_cast<QApplication *>(QCoreApplication::instance());
    if (!app || QThread::currentThread() == app->thread())
        return 0;
    const QString platform = QGuiApplication::platformName();
    if (platform == QLatin1String("offscreen") || platform == QLatin1String("minimal"))
        return 0;
    DWORD answer = 0;
    QMetaObject::invokeMethod(
        app,
        [&] {
            QMessageBox box(QMessageBox::Warning, title, text);
            QPushButton *always = box.addButton(QObject::tr("&Always"), QMessageBox::AcceptRole);
            QPushButton *once = box.addButton(QObject::tr("&This time"), QMessageBox::YesRole);
            QPushButton *cancel = box.addButton(QMessageBox::Cancel);
            box.setDefaultButton(cancel);
            box.setEscapeButton(cancel);
            // Ctrl+C copies the box as Windows' own message boxes do (title,
            // text, buttons): the fingerprints can be compared elsewhere.
            auto *copy = new QShortcut(QKeySequence::Copy, &box);
            QObject::connect(copy, &QShortcut::activated, &box, [&box] {
                const QString rule = QStringLiteral("---------------------------\n");
                QString buttons;
                for (QAbstractButton *button : box.buttons())
                    buttons += button->text().remove(QLatin1Char('&')) + QStringLiteral("   ");
                QGuiApplication::clipboard()->setText(rule + box.windowTitle() + QLatin1Char('\n') + rule + box.text()
                                                      + QLatin1Char('\n') + rule + buttons + QLatin1Char('\n') + rule);
            });
            box.exec();
            if (box.clickedButton() == always)
                answer = 1;
            else if (box.clickedButton() == once)
                answer = 2;
        },
        Qt::BlockingQueuedConnection);
    return answer;
}

} // namespace

EntryPoints::CertificatePrompt Rdp3Session::guiCertificatePrompt()
{
    return [](const QString &host, quint16 port, const QString &subject, const QString &issuer,
              const QString &fingerprint, DWORD) -> DWORD {
        return askAboutCertificate(QObject::tr("Certificate not trusted"),
                                   QObject::tr("The certificate of %1:%2 could not be verified.\n\n"
                                               "Subject: %3\nIssuer: %4\nFingerprint: %5\n\n"
                                               "Connect anyway?")
                                       .arg(host)
                                       .arg(port)
                                       .arg(subject, issuer, fingerprint));
    };
}

EntryPoints::ChangedCertificatePrompt Rdp3Session::guiChangedCertificatePrompt()
{
    return [](const QString &host, quint16 port, const EntryPoints::CertificateDetails &presented,
              const EntryPoints::CertificateDetails &remembered, DWORD) -> DWORD {
        return askAboutCertificate(
            QObject::tr("Certificate changed"),
            QObject::tr("The certificate of %1:%2 has changed since it was accepted. The server may have "
                        "been given a new certificate, or someone may be intercepting the connection.\n\n"
                        "New certificate:\nSubject: %3\nIssuer: %4\nFingerprint: %5\n\n"
                        "Certificate accepted before:\nSubject: %6\nIssuer: %7\nFingerprint: %8\n\n"
                        "Connect anyway?")
                .arg(host)
                .arg(port)
                .arg(presented.subject, presented.issuer, presented.fingerprint, remembered.subject,
                     remembered.issuer, remembered.fingerprint));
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
    m_engine->setChangedCertificatePrompt(guiChangedCertificatePrompt());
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
    ClipboardBridge *bridge = m_clipboardBridge.get();
    QObject::connect(m_clipboardChannel.get(), &ClipboardChannel::clipboardConnected, bridge,
                     [this, bridge](Clipboard *clipboard) {
                         if (m_joinClipboards)
                             bridge->attach(clipboard);
                     });
    QObject::connect(m_clipboardChannel.get(), &ClipboardChannel::clipboardDisconnected, m_clipboardBridge.get(),
                     &ClipboardBridge::detachClipboard);
}

void Rdp3Session::stop()
{
    if (m_thread && !m_thread->stop(6000)) {
        WLog_WARN(TAG, "FreeRDP thread did not stop in time");
        leaveToRunningThread();
    }
    m_clipboardBridge.reset();
    m_clipboardChannel.reset();
    m_railChannel.reset();
    m_engine.reset();
    m_thread.reset();
}

namespace {

// What a session left to a thread still inside FreeRDP: the thread may call back into the engine
// and the channel watchers, so they stay until it ends. Listed here until then (or until the
// process ends, with the thread still running): they are in use, not lost.
struct LeftToThread
{
    std::unique_ptr<FreeRDPThread> thread;
    std::unique_ptr<EntryPoints> engine;
    std::unique_ptr<RailChannel> railChannel;
    std::unique_ptr<ClipboardChannel> clipboardChannel;
};

std::vector<LeftToThread *> &leftToThreads()
{
    static auto *left = new std::vector<LeftToThread *>();
    return *left;
}

} // namespace

void Rdp3Session::leaveToRunningThread()
{
    // The viewer goes on without them. The clipboard bridge lives on this thread and goes with the
    // session as always.
    auto *left = new LeftToThread{std::move(m_thread), std::move(m_engine), std::move(m_railChannel),
                                  std::move(m_clipboardChannel)};
    leftToThreads().push_back(left);
    QObject::connect(left->thread.get(), &QThread::finished, QCoreApplication::instance(),
                     [left] {
                         auto &list = leftToThreads();
                         list.erase(std::remove(list.begin(), list.end(), left), list.end());
                         delete left;
                     },
                     Qt::QueuedConnection);
}
