#include "rdp3session.h"

#include <QFileInfo>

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
        // Only names the translation already checked get here; FreeRDP looks
        // the plug-in up in its own add-in folder.
        return freerdp_load_channel_addin_entry(name.toUtf8().constData(), nullptr, nullptr,
                                                FREERDP_ADDIN_CHANNEL_DYNAMIC)
            != nullptr;
    };
    callbacks.pathExists = [](const QString &path) { return QFileInfo::exists(path); };
    callbacks.logWarning = [](const QString &text) { WLog_WARN(TAG, "%s", text.toUtf8().constData()); };
    callbacks.logInfo = [](const QString &text) { WLog_INFO(TAG, "%s", text.toUtf8().constData()); };
    return callbacks;
}

bool Rdp3Session::start(const QString &url, const Credentials &credentials)
{
    stop();
    RdpUrl::ParseResult result = RdpUrl::parseQuery(QUrl(url, QUrl::TolerantMode), machineCallbacks(),
                                                    RdpUrl::UrlSettings(), usbKeys());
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
    if (!credentials.password.isEmpty())
        args.set(QStringLiteral("/p:") + credentials.password, RdpUrl::ArgumentList::KeepPosition);
    if (result.settings.passwordSet)
        WLog_WARN(TAG, "the pwd item of the rdp URL is not read by this viewer yet");
    RdpUrl::mergeSmartcardPin(args, result.settings.smartcardPin);
    args.set(server, RdpUrl::ArgumentList::MoveToEnd);
    for (const QString &taken : RdpUrl::takeEngineArguments(args))
        WLog_INFO(TAG, "%s is not applied by this FreeRDP", taken.toUtf8().constData());

    m_engine = std::make_unique<EntryPoints>();
    if (!m_engine->instance()) {
        WLog_ERR(TAG, "cannot create the FreeRDP client");
        m_engine.reset();
        return false;
    }
    if (!m_engine->setArguments(args)) {
        m_engine.reset();
        return false;
    }
    m_thread = std::make_unique<FreeRDPThread>();
    m_engine->moveToThread(m_thread.get());
    m_thread->start(m_engine->instance());
    return true;
}

void Rdp3Session::stop()
{
    if (m_thread)
        m_thread->stop(6000);
    m_engine.reset();
    m_thread.reset();
}
