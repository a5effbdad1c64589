#include "qspicemainchannel.h"

#include "gerrortranslator.h"
#include "qspicesession.h"

#include <QBuffer>
#include <QFileInfo>
#include <QPointer>
#include <QSet>
#include <QTimeZone>

#include <liblog/log.hpp>

#include <spice-client.h>

#include <ctime>

class QSpiceMainChannelHelper
{
public:
    static void agentUpdate(SpiceMainChannel *channel, void *data)
    {
        gboolean connected = FALSE;
        gint maxClipboard = 0;
        guint caps = 0;
        g_object_get(channel, "agent-connected", &connected, "max-clipboard", &maxClipboard, "agent-caps-0", &caps,
                     nullptr);
        KSTV_LOG(LOG_INFO2048,
                 "QSpiceMainChannel::mainAgentUpdate: agent-connected %s max-clipboard %d agent-caps 0x%08x\n",
                 connected ? "true" : "false", maxClipboard, caps);
        if (auto *self = static_cast<QSpiceMainChannel *>(data))
            Q_EMIT self->mainAgentConnected(connected != 0, (int)caps);
    }
    static void notifyAgentConnected(SpiceMainChannel *channel, GParamSpec *, void *data)
    {
        gboolean connected = FALSE;
        g_object_get(channel, "agent-connected", &connected, nullptr);
        KSTV_LOG(LOG_INFO2048, "notify::agent-connected %s\n", connected ? "true" : "false");
        if (auto *self = static_cast<QSpiceMainChannel *>(data))
            Q_EMIT self->agentConnected(connected != 0);
    }
    static void clipboardSelection(SpiceMainChannel *, guint selection, guint type, gpointer bytes, guint size,
                                   void *data)
    {
        if (auto *self = static_cast<QSpiceMainChannel *>(data))
            Q_EMIT self->mainClipboardSelectionNotified(selection, type, bytes, size);
    }
    static gboolean clipboardSelectionGrab(SpiceMainChannel *, guint selection, gpointer types, guint ntypes,
                                           void *data)
    {
        if (auto *self = static_cast<QSpiceMainChannel *>(data))
            Q_EMIT self->mainClipboardSelectionGrabbed(selection, types, ntypes);
        return TRUE;
    }
    static void clipboardSelectionRelease(SpiceMainChannel *, guint selection, void *data)
    {
        if (auto *self = static_cast<QSpiceMainChannel *>(data))
            Q_EMIT self->mainClipboardSelectionReleased(selection);
    }
    static gboolean clipboardSelectionRequest(SpiceMainChannel *, guint selection, guint type, void *data)
    {
        if (auto *self = static_cast<QSpiceMainChannel *>(data))
            Q_EMIT self->mainClipboardSelectionRequested(selection, type);
        return TRUE;
    }
    static void mouseUpdate(SpiceMainChannel *, void *data)
    {
        if (auto *self = static_cast<QSpiceMainChannel *>(data))
            Q_EMIT self->mainMouseUpdate();
    }
    static void migrationStarted(SpiceMainChannel *, GObject *, void *data)
    {
        if (auto *self = static_cast<QSpiceMainChannel *>(data))
            Q_EMIT self->migrationStarted();
    }
    static void newFileTransfer(SpiceMainChannel *, GObject *task, void *data)
    {
        auto *self = static_cast<QSpiceMainChannel *>(data);
        if (self == nullptr)
            return;
        gchar *name = spice_file_transfer_task_get_filename(reinterpret_cast<SpiceFileTransferTask *>(task));
        Q_EMIT self->newFileTransfer(QString::fromUtf8(name ? name : ""));
        g_free(name);
    }
    static void sharingDirEnableStatus(SpiceMainChannel *, guint enabled, void *data)
    {
        KSTV_LOG(LOG_DEBUG, "main sharing dir enable status is %s\n", enabled ? "true" : "false");
        if (auto *self = static_cast<QSpiceMainChannel *>(data))
            Q_EMIT self->sharingDirEnableStatus(enabled);
    }
    static void responseTime(SpiceMainChannel *, gint time, void *data)
    {
        KSTV_LOG(LOG_INFO, "%s %d\n", "static void QSpiceMainChannelHelper::mainResponseTime(SpiceMainChannel*, gint, gpointer)",
                 time);
        if (auto *self = static_cast<QSpiceMainChannel *>(data))
            Q_EMIT self->mainResponseTime(time);
    }
    static void setupTime(SpiceMainChannel *, gint time, void *data)
    {
        KSTV_LOG(LOG_INFO, "%s %d\n", "static void QSpiceMainChannelHelper::mainSetupTime(SpiceMainChannel*, gint, gpointer)",
                 time);
        if (auto *self = static_cast<QSpiceMainChannel *>(data))
            Q_EMIT self->mainSetupTime(time);
    }
    static void setupTimeFail(SpiceMainChannel *, gint code, void *data)
    {
        KSTV_LOG(LOG_INFO, "%s %d\n",
                 "static void QSpiceMainChannelHelper::mainSetupTimeFail(SpiceMainChannel*, gint, gpointer)", code);
        if (auto *self = static_cast<QSpiceMainChannel *>(data))
            Q_EMIT self->mainSetupTimeFail(code);
    }
    static void responseTimezone(SpiceMainChannel *, OrvaTimezone *tz, void *data)
    {
        const QString name = QString::fromLatin1(orva_timezone_get_tzname(tz));
        KSTV_LOG(LOG_INFO, "%s %s\n",
                 "static void QSpiceMainChannelHelper::mainResponseTimezone(SpiceMainChannel*, OrvaTimezone*, gpointer)",
                 name.toLatin1().constData());
        if (auto *self = static_cast<QSpiceMainChannel *>(data))
            Q_EMIT self->mainResponseTimezone(name, QString::fromLatin1(orva_timezone_get_abbreviation(tz)),
                                              orva_timezone_get_transition(tz), orva_timezone_get_gmtoff(tz),
                                              orva_timezone_get_dst(tz));
    }
    static void setupTimezone(SpiceMainChannel *, OrvaTimezone *tz, void *data)
    {
        const QString name = QString::fromLatin1(orva_timezone_get_tzname(tz));
        KSTV_LOG(LOG_INFO, "%s %s\n",
                 "static void QSpiceMainChannelHelper::mainSetupTimezone(SpiceMainChannel*, OrvaTimezone*, gpointer)",
                 name.toLatin1().constData());
        if (auto *self = static_cast<QSpiceMainChannel *>(data))
            Q_EMIT self->mainSetupTimezone(orva_timezone_get_timestamp(tz), name,
                                           QString::fromLatin1(orva_timezone_get_abbreviation(tz)),
                                           orva_timezone_get_transition(tz), orva_timezone_get_gmtoff(tz),
                                           orva_timezone_get_dst(tz));
    }
    static void setupTimezoneFail(SpiceMainChannel *, gint code, void *data)
    {
        KSTV_LOG(LOG_INFO, "%s %d\n",
                 "static void QSpiceMainChannelHelper::mainSetupTimezoneFail(SpiceMainChannel*, gint, gpointer)", code);
        if (auto *self = static_cast<QSpiceMainChannel *>(data))
            Q_EMIT self->mainSetupTimezoneFail(code);
    }
    static void responseKeyboardLayout(SpiceMainChannel *, gint code, void *data)
    {
        KSTV_LOG(LOG_INFO, "%s %d\n",
                 "static void QSpiceMainChannelHelper::mainResponseKeyboardLayout(SpiceMainChannel*, gint, gpointer)",
                 code);
        if (auto *self = static_cast<QSpiceMainChannel *>(data))
            Q_EMIT self->mainResponseKeyboardLayout(code);
    }
    static void changeKeyboardLayout(SpiceMainChannel *, OrvaKeyboardLayout *layout, void *data)
    {
        const QString country = QString::fromLatin1(orva_keyboard_layout_get_country(layout));
        const QString name = QString::fromLatin1(orva_keyboard_layout_get_name(layout));
        KSTV_LOG(LOG_INFO, "%s [%s] '%s'\n",
                 "static void QSpiceMainChannelHelper::mainChangeKeyboardLayout(SpiceMainChannel*, "
                 "OrvaKeyboardLayout*, gpointer)",
                 kstv::peerText(country).c_str(), kstv::peerText(name).c_str());
        if (auto *self = static_cast<QSpiceMainChannel *>(data))
            Q_EMIT self->mainChangeKeyboardLayout(country, name);
    }
    static void loginSession(SpiceMainChannel *, OrvaLoginSession *session, void *data)
    {
        const QString name = QString::fromLatin1(orva_login_session_get_name(session));
        const int event = (int)orva_login_session_get_event_type(session);
        const bool known = orva_login_session_get_class_known(session) != 0;
        const bool user = orva_login_session_get_is_user(session) != 0;
        KSTV_LOG(LOG_INFO, "%s %s event #%d %s %s\n",
                 "static void QSpiceMainChannelHelper::mainLoginSession(SpiceMainChannel*, OrvaLoginSession*, gpointer)",
                 kstv::peerText(name).c_str(), event, known ? "class known ->" : "class unknown",
                 known ? (user ? "user" : "greeter") : "");
        auto *self = static_cast<QSpiceMainChannel *>(data);
        if (self == nullptr)
            return;
        switch (event) {
        case 1:
            Q_EMIT self->mainLoginSessionNew(name, known, user);
            break;
        case 2:
            Q_EMIT self->mainLoginSessionLock(name, known, user);
            break;
        case 3:
            Q_EMIT self->mainLoginSessionUnlock(name, known, user);
            break;
        case 4:
            Q_EMIT self->mainLoginSessionRemoved(name, known, user);
            break;
        default:
            break;
        }
    }
    static void fileCopyCancelled(GCancellable *, void *data)
    {
        if (auto *self = static_cast<QSpiceMainChannel *>(data))
            Q_EMIT self->fileTransferIsCancelled();
    }
    // A copy may end after its wrapper went with the channel.
    struct CopyContext {
        QPointer<QSpiceMainChannel> self;
    };
    static void fileCopyProgress(goffset current, goffset total, void *data)
    {
        if (QSpiceMainChannel *self = static_cast<CopyContext *>(data)->self)
            Q_EMIT self->fileTransferProgress((qlonglong)current, (qlonglong)total);
    }
    static void fileCopyFinished(GObject *source, GAsyncResult *result, void *data)
    {
        GError *error = nullptr;
        spice_main_channel_file_copy_finish(SPICE_MAIN_CHANNEL(source), result, &error);
        auto *context = static_cast<CopyContext *>(data);
        QSpiceMainChannel *self = context->self;
        delete context;
        if (self != nullptr) {
            g_cancellable_reset(self->m_fileCopyCancellable);
            Q_EMIT self->fileTransferProgress(0, 100);
            Q_EMIT self->fileTransferIsCompleted();
            if (error != nullptr && !g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED)) {
                QString text = GErrorTranslator::translate(error);
                if (text.isNull())
                    text = QString::fromUtf8(error->message);
                Q_EMIT self->fileTransferErrorOccured(QSpiceMainChannel::tr("File copy error: %1").arg(text));
            }
        }
        g_clear_error(&error);
    }
};

QSpiceMainChannel::QSpiceMainChannel(void *channel, QSpiceSession *session)
    : QSpiceChannel(channel, session)
{
    m_fileCopyCancellable = g_cancellable_new();
    g_signal_connect(m_fileCopyCancellable, "cancelled", G_CALLBACK(QSpiceMainChannelHelper::fileCopyCancelled), this);
    g_signal_connect(channel, "main-agent-update", G_CALLBACK(QSpiceMainChannelHelper::agentUpdate), this);
    g_signal_connect(channel, "main-clipboard-selection", G_CALLBACK(QSpiceMainChannelHelper::clipboardSelection), this);
    g_signal_connect(channel, "main-clipboard-selection-grab",
                     G_CALLBACK(QSpiceMainChannelHelper::clipboardSelectionGrab), this);
    g_signal_connect(channel, "main-clipboard-selection-release",
                     G_CALLBACK(QSpiceMainChannelHelper::clipboardSelectionRelease), this);
    g_signal_connect(channel, "main-clipboard-selection-request",
                     G_CALLBACK(QSpiceMainChannelHelper::clipboardSelectionRequest), this);
    g_signal_connect(channel, "main-mouse-update", G_CALLBACK(QSpiceMainChannelHelper::mouseUpdate), this);
    g_signal_connect(channel, "migration-started", G_CALLBACK(QSpiceMainChannelHelper::migrationStarted), this);
    g_signal_connect(channel, "new-file-transfer", G_CALLBACK(QSpiceMainChannelHelper::newFileTransfer), this);
    g_signal_connect(channel, "notify::agent-connected", G_CALLBACK(QSpiceMainChannelHelper::notifyAgentConnected),
                     this);
    g_signal_connect(channel, "main-sharing-dir-enable-status",
                     G_CALLBACK(QSpiceMainChannelHelper::sharingDirEnableStatus), this);
    connect(this, &QSpiceMainChannel::setSharingDirStatus, this, &QSpiceMainChannel::onSetSharingDirStatus);
    g_signal_connect(channel, "main-response-time", G_CALLBACK(QSpiceMainChannelHelper::responseTime), this);
    g_signal_connect(channel, "main-setup-time", G_CALLBACK(QSpiceMainChannelHelper::setupTime), this);
    g_signal_connect(channel, "main-setup-time-fail", G_CALLBACK(QSpiceMainChannelHelper::setupTimeFail), this);
    g_signal_connect(channel, "main-response-timezone", G_CALLBACK(QSpiceMainChannelHelper::responseTimezone), this);
    g_signal_connect(channel, "main-setup-timezone", G_CALLBACK(QSpiceMainChannelHelper::setupTimezone), this);
    g_signal_connect(channel, "main-setup-timezone-fail", G_CALLBACK(QSpiceMainChannelHelper::setupTimezoneFail),
                     this);
    g_signal_connect(channel, "main-response-keyboard-layout",
                     G_CALLBACK(QSpiceMainChannelHelper::responseKeyboardLayout), this);
    g_signal_connect(channel, "main-change-keyboard-layout", G_CALLBACK(QSpiceMainChannelHelper::changeKeyboardLayout),
                     this);
    g_signal_connect(channel, "main-login-session", G_CALLBACK(QSpiceMainChannelHelper::loginSession), this);
    connect(this, &QSpiceMainChannel::mainMouseUpdate, this, &QSpiceMainChannel::mainMouseUpdateHl);
    connect(this, &QSpiceChannel::stateChanged, this, [this](int, int, bool opened) {
        if (!opened && m_gobject != nullptr && !getGProperty<bool>("agent-connected"))
            Q_EMIT channelClosed();
    });
}

QSpiceMainChannel::~QSpiceMainChannel()
{
    g_signal_handlers_disconnect_matched(m_fileCopyCancellable, G_SIGNAL_MATCH_DATA, 0, 0, nullptr, nullptr, this);
    g_object_unref(m_fileCopyCancellable);
}

bool QSpiceMainChannel::sendMonitorConfig()
{
    const bool ok = m_gobject && spice_main_channel_send_monitor_config(SPICE_MAIN_CHANNEL(m_gobject));
    KSTV_LOG(LOG_INFO, "%s\n", "spice_main_channel_send_monitor_config");
    return ok;
}

void QSpiceMainChannel::setDisableDisplayAlign(bool disable)
{
    if (m_gobject)
        g_object_set(m_gobject, "disable-display-align", (gboolean)disable, nullptr);
}

void QSpiceMainChannel::setDisableDisplayPosition(bool disable)
{
    if (m_gobject)
        g_object_set(m_gobject, "disable-display-position", (gboolean)disable, nullptr);
}

void QSpiceMainChannel::setFilecopyBandwidth(int value)
{
    if (value <= 0 || m_gobject == nullptr)
        return;
    KSTV_LOG(LOG_INFO, "filecopy-bandwidth set to: %d\n", value);
    spice_set_file_copy_bandwidth(SPICE_MAIN_CHANNEL(m_gobject), value);
}

void QSpiceMainChannel::setSessionBandwidth(int value)
{
    if (value <= 0 || m_gobject == nullptr)
        return;
    KSTV_LOG(LOG_INFO, "session-bandwidth set to: %d\n", value);
    spice_set_session_bandwidth(SPICE_MAIN_CHANNEL(m_gobject), value);
}

void QSpiceMainChannel::onSetSharingDirStatus(int value, QString folderName)
{
    KSTV_LOG(LOG_INFO, "sharing-dir-status set to: %d\n", value);
    if (m_gobject == nullptr)
        return;
    const QByteArray name = folderName.toUtf8();
    spice_set_sharing_dir_status(SPICE_MAIN_CHANNEL(m_gobject), value, name.constData(), name.size());
}

void QSpiceMainChannel::mainMouseUpdateHl()
{
    KSTV_LOG(LOG_ERROR, "QSpiceMainChannel::mainMouseUpdateHl not realized yet..\n");
}

void QSpiceMainChannel::displaysMonitorsSet(QMap<int, QMap<int, MonitorData>> displays)
{
    if (displays.isEmpty() || m_gobject == nullptr)
        return;
    SpiceMainChannel *channel = SPICE_MAIN_CHANNEL(m_gobject);
    spice_main_channel_update_display_enabled(channel, -1, FALSE, TRUE);
    KSTV_LOG(LOG_INFO, "spice_main_channel_set_display_enabled: id:%d, enabled:%d, update:%d\n", -1, 0, 1);
    QSet<int> used;
    for (auto display = displays.constBegin(); display != displays.constEnd(); ++display) {
        for (auto monitor = display.value().constBegin(); monitor != display.value().constEnd(); ++monitor) {
            const int id = display.key() + monitor.key();
            if (used.contains(id)) {
                KSTV_LOG(LOG_DEBUG, "identifier collision detected\n");
                break;
            }
            used.insert(id);
            const MonitorData &m = monitor.value();
            const QRect &g = m.geometry;
            const int width = g.right() - g.left() + 1;
            const int height = g.bottom() - g.top() + 1;
            spice_main_channel_update_display(channel, id, g.left(), g.top(), width, height, FALSE);
            KSTV_LOG(LOG_INFO, "%s: id:%d, (%d, %d, %d, %d), update:%d\n", "spice_main_channel_update_dispay", id,
                     g.left(), g.top(), width, height, 0);
            orva_main_channel_update_display_scale(channel, id, m.scale, FALSE);
            KSTV_LOG(LOG_INFO, "%s: id:%d, (%d), update:%d\n", "orva_main_channel_update_dispay_scale", id, m.scale, 0);
            spice_main_channel_update_display_mm(channel, id, m.physicalWidth, m.physicalHeight, TRUE);
            KSTV_LOG(LOG_INFO, "%s: id:%d, width_mm:%d, height_mm:%d, update:%d\n",
                     "spice_main_channel_update_dispay_mm", id, m.physicalWidth, m.physicalHeight, 1);
            spice_main_channel_update_display_enabled(channel, id, TRUE, TRUE);
            KSTV_LOG(LOG_INFO, "spice_main_channel_set_display_enabled: id:%d, enabled:%d, update:%d\n", id, 1, 1);
        }
    }
    sendMonitorConfig();
}

// ---- clipboard ----------------------------------------------------------

namespace {
const char *imageFormatOf(guint type)
{
    switch (type) {
    case 2:
        return "PNG";
    case 3:
        return "BMP";
    case 5:
        return "JPG";
    default:
        return nullptr;
    }
}
} // namespace

void QSpiceMainChannel::setClipboardEnabled(bool enabled)
{
    if (enabled) {
        connect(this, &QSpiceMainChannel::mainClipboardSelectionGrabbed, this,
                &QSpiceMainChannel::mainClipboardSelectionGrabHl, Qt::UniqueConnection);
        connect(this, &QSpiceMainChannel::mainClipboardSelectionNotified, this,
                &QSpiceMainChannel::mainClipboardSelectionNotifyHl, Qt::UniqueConnection);
        connect(this, &QSpiceMainChannel::mainClipboardSelectionReleased, this,
                &QSpiceMainChannel::mainClipboardSelectionReleaseHl, Qt::UniqueConnection);
        connect(this, &QSpiceMainChannel::mainClipboardSelectionRequested, this,
                &QSpiceMainChannel::mainClipboardSelectionRequestHl, Qt::UniqueConnection);
        return;
    }
    m_guestTypes.clear();
    disconnect(this, &QSpiceMainChannel::mainClipboardSelectionGrabbed, this,
               &QSpiceMainChannel::mainClipboardSelectionGrabHl);
    disconnect(this, &QSpiceMainChannel::mainClipboardSelectionNotified, this,
               &QSpiceMainChannel::mainClipboardSelectionNotifyHl);
    disconnect(this, &QSpiceMainChannel::mainClipboardSelectionReleased, this,
               &QSpiceMainChannel::mainClipboardSelectionReleaseHl);
    if (m_gobject)
        spice_main_channel_clipboard_selection_release(SPICE_MAIN_CHANNEL(m_gobject), 0);
    disconnect(this, &QSpiceMainChannel::mainClipboardSelectionRequested, this,
               &QSpiceMainChannel::mainClipboardSelectionRequestHl);
}

void QSpiceMainChannel::mainClipboardSelectionGrabHl(guint selection, gpointer types, guint ntypes)
{
    if (selection != 0)
        return;
    clipboard.setGuestData();
    const guint32 *offered = static_cast<const guint32 *>(types);
    bool text = false;
    guint image = 0;
    for (guint i = 0; offered != nullptr && i < ntypes; i++) {
        if (offered[i] == 1)
            text = true;
        else if (image == 0 && (offered[i] == 2 || offered[i] == 3 || offered[i] == 5))
            image = offered[i];
    }
    m_guestTypes.clear();
    if (text && clipboard.isAllowed(ClipboardSynchronizer::Text))
        m_guestTypes.append(1);
    if (image != 0 && clipboard.isAllowed(ClipboardSynchronizer::Image))
        m_guestTypes.append(image);
}

void QSpiceMainChannel::mainClipboardSelectionReleaseHl(guint selection)
{
    if (selection == 0)
        m_guestTypes.clear();
}

void QSpiceMainChannel::clipboardSelectionRequest()
{
    if (!clipboard.resetGuestData() || m_gobject == nullptr)
        return;
    for (uint type : m_guestTypes)
        spice_main_channel_clipboard_selection_request(SPICE_MAIN_CHANNEL(m_gobject), 0, type);
}

void QSpiceMainChannel::mainClipboardSelectionNotifyHl(guint selection, guint type, gpointer data, guint size)
{
    if (selection != 0 || data == nullptr)
        return;
    if (type == 1) {
        if (!clipboard.isAllowed(ClipboardSynchronizer::Text))
            return;
        QString text = size == G_MAXUINT ? QString::fromUtf8(static_cast<const char *>(data))
                                         : QString::fromUtf8(static_cast<const char *>(data), (int)size);
        clipboard.adjustText(text);
        Q_EMIT guestClipboardChanged(text, ClipboardSynchronizer::Text);
        return;
    }
    const char *format = imageFormatOf(type);
    if (format == nullptr || !clipboard.isAllowed(ClipboardSynchronizer::Image) || size == G_MAXUINT)
        return;
    QImage image;
    if (image.loadFromData(static_cast<const uchar *>(data), (int)size, format))
        Q_EMIT guestClipboardChanged(image, ClipboardSynchronizer::Image);
}

void QSpiceMainChannel::handleHostDataChanging()
{
    clipboard.setHostData();
}

void QSpiceMainChannel::changeGuestClipboard(const ClipboardSynchronizer::MimeData &data)
{
    if (!clipboard.resetHostData(data) || m_gobject == nullptr)
        return;
    SpiceMainChannel *channel = SPICE_MAIN_CHANNEL(m_gobject);
    const QList<ClipboardSynchronizer::Type> types = clipboard.getHostDataTypes();
    if (types.isEmpty()) {
        spice_main_channel_clipboard_selection_release(channel, 0);
        return;
    }
    guint32 offer[4];
    int count = 0;
    if (types.contains(ClipboardSynchronizer::Text) && clipboard.isAllowed(ClipboardSynchronizer::Text))
        offer[count++] = 1;
    if (types.contains(ClipboardSynchronizer::Image) && clipboard.isAllowed(ClipboardSynchronizer::Image)) {
        offer[count++] = 2;
        offer[count++] = 3;
        offer[count++] = 5;
    }
    spice_main_channel_clipboard_selection_release(channel, 0);
    if (count > 0)
        spice_main_channel_clipboard_selection_grab(channel, 0, offer, count);
}

void QSpiceMainChannel::mainClipboardSelectionRequestHl(guint selection, guint type)
{
    if (selection != 0 || m_gobject == nullptr || clipboard.getHostDataTypes().isEmpty())
        return;
    SpiceMainChannel *channel = SPICE_MAIN_CHANNEL(m_gobject);
    if (type == 1) {
        if (!clipboard.isAllowed(ClipboardSynchronizer::Text))
            return;
        QString text = clipboard.getHostText();
        clipboard.adjustText(text);
        const QByteArray bytes = text.toUtf8();
        if (!bytes.isEmpty())
            spice_main_channel_clipboard_selection_notify(channel, 0, 1,
                                                          reinterpret_cast<const guchar *>(bytes.constData()),
                                                          (size_t)bytes.size());
        return;
    }
    const char *format = imageFormatOf(type);
    if (format == nullptr || !clipboard.isAllowed(ClipboardSynchronizer::Image))
        return;
    const QImage image = clipboard.getHostImage();
    if (image.isNull())
        return;
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    if (image.save(&buffer, format) && !bytes.isEmpty())
        spice_main_channel_clipboard_selection_notify(channel, 0, type,
                                                      reinterpret_cast<const guchar *>(bytes.constData()),
                                                      (size_t)bytes.size());
}

// ---- file copy, time, time zone, keyboard layout ------------------------

void QSpiceMainChannel::fileCopyAsync(const QList<QUrl> &urls)
{
    if (urls.isEmpty()) {
        Q_EMIT fileTransferIsCompleted();
        return;
    }
    QVector<GFile *> files;
    for (const QUrl &url : urls) {
        if (!url.isValid() || !url.isLocalFile())
            continue;
        const QString path = url.toLocalFile();
        if (!QFileInfo(path).isFile())
            continue;
        files.append(g_file_new_for_path(path.toUtf8().constData()));
    }
    if (files.isEmpty() || m_gobject == nullptr) {
        for (GFile *file : files)
            g_object_unref(file);
        Q_EMIT fileTransferIsCompleted();
        return;
    }
    files.append(nullptr);
    auto *context = new QSpiceMainChannelHelper::CopyContext{this};
    spice_main_channel_file_copy_async(SPICE_MAIN_CHANNEL(m_gobject), files.data(), G_FILE_COPY_BACKUP,
                                       m_fileCopyCancellable, QSpiceMainChannelHelper::fileCopyProgress, context,
                                       QSpiceMainChannelHelper::fileCopyFinished, context);
    for (GFile *file : files)
        if (file != nullptr)
            g_object_unref(file);
}

void QSpiceMainChannel::cancelFileCopyAsync()
{
    if (!g_cancellable_is_cancelled(m_fileCopyCancellable))
        g_cancellable_cancel(m_fileCopyCancellable);
}

bool QSpiceMainChannel::setupSystemTime()
{
    const guint32 now = (guint32)time(nullptr);
    const bool ok = m_gobject && spice_main_channel_request_setup_time(SPICE_MAIN_CHANNEL(m_gobject), now);
    KSTV_LOG(LOG_INFO, "spice_main_channel_request_setup_time %d %s\n", (int)now, ok ? "requested" : "failed");
    return ok;
}

bool QSpiceMainChannel::setupTimezone()
{
    QByteArray id = QTimeZone::systemTimeZoneId();
    const int zero = id.indexOf('\0');
    if (zero >= 0)
        id.truncate(zero);
    const bool ok = m_gobject && spice_main_channel_request_setup_timezone(SPICE_MAIN_CHANNEL(m_gobject), id.constData());
    KSTV_LOG(LOG_INFO, "spice_main_channel_request_setup_timezone %s %s\n", id.constData(), ok ? "requested" : "failed");
    return ok;
}

bool QSpiceMainChannel::setKeyboardLayout(const QString &country, const QString &name)
{
    if (country.isEmpty() && name.isEmpty())
        return false;
    KSTV_LOG(LOG_DEBUG, "Keyboard layout switched for guest [%s] %s\n", kstv::peerText(country).c_str(),
             kstv::peerText(name).c_str());
    const bool ok = m_gobject && spice_main_channel_switch_keyboard_layout(SPICE_MAIN_CHANNEL(m_gobject),
                                                                          country.toUtf8().constData(),
                                                                          name.toUtf8().constData());
    KSTV_LOG(LOG_INFO, "spice_main_channel_switch_keyboard_layout %s\n", ok ? "requested" : "failed");
    return ok;
}
