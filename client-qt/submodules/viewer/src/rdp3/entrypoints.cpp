#include "entrypoints.h"

#include "printer_win.h"
#include "dvc_loader.h"

#include "monitor_layout.h"
#include "gfx_budget.h"
#include "rdpsnd_guard.h"

#include <freerdp/addin.h>
#include <freerdp/channels/channels.h>
#include <freerdp/client/channels.h>
#include <freerdp/client/rdpgfx.h>
#include <freerdp/gdi/gdi.h>
#include <freerdp/gdi/gfx.h>
#include <freerdp/input.h>
#include <freerdp/log.h>

#include <QCoreApplication>
#include <QGuiApplication>
#include <QMutexLocker>
#include <QScreen>
#include <QTimerEvent>

#include <algorithm>
#include <cstring>
#include <vector>

#define TAG "EntryPoints"

struct EntryPoints::ClientContext
{
    rdpClientContext base; // must stay first: FreeRDP allocates ContextSize bytes
    EntryPoints *self;
};

namespace {
// FreeRDP allocates the context inside freerdp_client_context_new, before the
// object can store itself there: the constructor passes itself through here.
thread_local EntryPoints *t_constructing = nullptr;
} // namespace

EntryPoints::EntryPoints(QObject *parent) : QObject(parent)
{
    // The layout signals cross to the GUI thread queued.
    qRegisterMetaType<QVector<DISPLAY_CONTROL_MONITOR_LAYOUT>>("QVector<DISPLAY_CONTROL_MONITOR_LAYOUT>");
    RDP_CLIENT_ENTRY_POINTS entry = {};
    entry.Size = sizeof(entry);
    entry.Version = RDP_CLIENT_INTERFACE_VERSION;
    entry.ContextSize = sizeof(ClientContext);
    entry.ClientNew = &EntryPoints::clientNew;
    entry.ClientFree = &EntryPoints::clientFree;
    t_constructing = this;
    m_context = freerdp_client_context_new(&entry);
    t_constructing = nullptr;
    if (m_context)
        m_dvc = std::make_unique<DvcLoader>(m_context);
    // After FreeRDP's own (made with the context), and before any FreeRDP
    // thread runs: the printer channel then finds our back end.
    printer_win_register_addin_provider();
}

EntryPoints::~EntryPoints()
{
    if (layoutTimerId != 0)
        killTimer(layoutTimerId);
    // The session is over: the vectors go without unloading anything.
    for (ADDIN_ARGV *args : qAsConst(loadedPlugins))
        freerdp_addin_argv_free(args);
    loadedPlugins.clear();
    if (m_context)
        freerdp_client_context_free(m_context);
    m_dvc.reset();
}

QString EntryPoints::getLastErrorText() const
{
    const UINT32 code = m_context ? freerdp_get_last_error(m_context) : 0;
    return code == 0 ? QString() : QString::fromLatin1(freerdp_get_last_error_string(code));
}

void EntryPoints::abortConnection()
{
    if (m_context)
        freerdp_abort_connect_context(m_context);
}

freerdp *EntryPoints::instance() const
{
    return m_context ? m_context->instance : nullptr;
}

rdpContext *EntryPoints::context() const
{
    return m_context;
}

rdpSettings *EntryPoints::settings() const
{
    return m_context ? m_context->settings : nullptr;
}

UINT32 EntryPoints::getLastError() const
{
    return m_context ? freerdp_get_last_error(m_context) : UINT32(0xFFFFFFFF);
}

bool EntryPoints::setArguments(const RdpUrl::ArgumentList &arguments)
{
    if (!m_context)
        return false;
    WLog_INFO(TAG, "FreeRDP arguments: %s", RdpUrl::argumentsForLog(arguments).toUtf8().constData());
    QList<QByteArray> storage = arguments.toUtf8List();
    storage.prepend(QByteArrayLiteral("pane-viewer"));
    std::vector<char *> argv;
    for (QByteArray &a : storage)
        argv.push_back(a.data());
    const int status =
        freerdp_client_settings_parse_command_line(m_context->settings, int(argv.size()), argv.data(), FALSE);
    if (status != 0) {
        WLog_ERR(TAG, "FreeRDP refused the arguments (%d)", status);
        return false;
    }
    // Plug-ins can then join the session while it runs.
    if (!DvcLoader::addShim(m_context->settings))
        WLog_WARN(TAG, "plug-ins cannot join the running session");
    return true;
}

EntryPoints *EntryPoints::fromContext(rdpContext *context)
{
    return context ? reinterpret_cast<ClientContext *>(context)->self : nullptr;
}

EntryPoints *EntryPoints::fromInstance(freerdp *instance)
{
    return instance ? fromContext(instance->context) : nullptr;
}

BOOL EntryPoints::clientNew(freerdp *instance, rdpContext *context)
{
    reinterpret_cast<ClientContext *>(context)->self = t_constructing;
    instance->PreConnect = &EntryPoints::preConnect;
    instance->PostConnect = &EntryPoints::postConnect;
    instance->PostDisconnect = &EntryPoints::postDisconnect;
    instance->PostFinalDisconnect = &EntryPoints::postFinalDisconnect;
    instance->VerifyCertificateEx = &EntryPoints::verifyCertificateEx;
    instance->VerifyChangedCertificateEx = &EntryPoints::verifyChangedCertificateEx;
    instance->LoadChannels = &EntryPoints::loadChannels;
    return TRUE;
}

void EntryPoints::clientFree(freerdp *, rdpContext *)
{
}

BOOL EntryPoints::loadChannels(freerdp *instance)
{
    if (!RdpsndGuard::prepareSettings(instance->context->settings)) {
        WLog_ERR(TAG, "cannot set up the sound channel");
        return FALSE;
    }
    return freerdp_client_load_channels(instance);
}

BOOL EntryPoints::preConnect(freerdp *instance)
{
    EntryPoints *self = fromInstance(instance);
    if (!self)
        return FALSE;
    rdpSettings *s = instance->context->settings;
    freerdp_settings_set_bool(s, FreeRDP_RemoteAppLanguageBarSupported, FALSE);
    if (freerdp_settings_set_bool(s, FreeRDP_TcpKeepAlive, TRUE))
        WLog_INFO(TAG, "FreeRDP_TcpKeepAlive has been set. FreeRDP_TcpKeepAlive = 1");
    if (freerdp_settings_set_uint32(s, FreeRDP_TcpKeepAliveRetries, 3))
        WLog_INFO(TAG, "FreeRDP_TcpKeepAliveRetries has been set. FreeRDP_TcpKeepAliveRetries = 3");
    if (freerdp_settings_set_uint32(s, FreeRDP_TcpKeepAliveDelay, 5))
        WLog_INFO(TAG, "FreeRDP_TcpKeepAliveDelay has been set. FreeRDP_TcpKeepAliveDelay = 5");
    if (freerdp_settings_set_uint32(s, FreeRDP_TcpKeepAliveInterval, 5))
        WLog_INFO(TAG, "FreeRDP_TcpKeepAliveInterval has been set. FreeRDP_TcpKeepAliveInterval = 5");
    if (!freerdp_settings_set_uint32(s, FreeRDP_OsMajorType, OSMAJORTYPE_UNIX)) {
        WLog_ERR(TAG, "cannot set setting FreeRDP_OsMajorType");
        return FALSE;
    }
    if (!freerdp_settings_set_uint32(s, FreeRDP_OsMinorType, OSMINORTYPE_NATIVE_XSERVER)) {
        WLog_ERR(TAG, "cannot set setting FreeRDP_OsMinorType");
        return FALSE;
    }
    // A reconnection runs preConnect again: subscribe once.
    PubSub_UnsubscribeChannelConnected(instance->context->pubSub, &EntryPoints::onChannelConnected);
    PubSub_UnsubscribeChannelDisconnected(instance->context->pubSub, &EntryPoints::onChannelDisconnected);
    PubSub_SubscribeChannelConnected(instance->context->pubSub, &EntryPoints::onChannelConnected);
    PubSub_SubscribeChannelDisconnected(instance->context->pubSub, &EntryPoints::onChannelDisconnected);
    int width = 0, height = 0;
    if (!self->detectMonitors(&width, &height)) {
        WLog_ERR(TAG, "can't detectMonitors");
        return FALSE;
    }
    if (width != 0 && height != 0) {
        if (!freerdp_settings_set_uint32(s, FreeRDP_DesktopWidth, UINT32(width))) {
            WLog_ERR(TAG, "cannot set setting FreeRDP_DesktopWidth");
            return FALSE;
        }
        if (!freerdp_settings_set_uint32(s, FreeRDP_DesktopHeight, UINT32(height))) {
            WLog_ERR(TAG, "cannot set setting FreeRDP_DesktopHeight");
            return FALSE;
        }
    }
    Q_EMIT self->preConnected();
    return TRUE;
}

BOOL EntryPoints::postConnect(freerdp *instance)
{
    EntryPoints *self = fromInstance(instance);
    if (!self || !gdi_init(instance, PIXEL_FORMAT_BGRX32))
        return FALSE;
    rdpPointer pointer = {};
    pointer.size = sizeof(rdpPointer) + sizeof(QImage *);
    pointer.New = &EntryPoints::pointerNew;
    pointer.Free = &EntryPoints::pointerFree;
    pointer.Set = &EntryPoints::pointerSet;
    pointer.SetNull = &EntryPoints::pointerSetNull;
    pointer.SetDefault = &EntryPoints::pointerSetDefault;
    pointer.SetPosition = &EntryPoints::pointerSetPosition;
    graphics_register_pointer(instance->context->graphics, &pointer);
    rdpUpdate *update = instance->context->update;
    update->BeginPaint = &EntryPoints::updateBeginPaint;
    update->EndPaint = &EntryPoints::updateEndPaint;
    update->DesktopResize = &EntryPoints::updateDesktopResize;
    PubSub_UnsubscribeActivated(instance->context->pubSub, &EntryPoints::onActivated);
    PubSub_UnsubscribeGraphicsReset(instance->context->pubSub, &EntryPoints::onGraphicsReset);
    PubSub_SubscribeActivated(instance->context->pubSub, &EntryPoints::onActivated);
    PubSub_SubscribeGraphicsReset(instance->context->pubSub, &EntryPoints::onGraphicsReset);
    // The server's operating system, from its general capability set.
    {
        rdpSettings *s = instance->context->settings;
        const BYTE *received = static_cast<const BYTE *>(freerdp_settings_get_pointer(s, FreeRDP_ReceivedCapabilities));
        const BYTE *const *data =
            static_cast<const BYTE *const *>(freerdp_settings_get_pointer(s, FreeRDP_ReceivedCapabilityData));
        const UINT32 *sizes =
            static_cast<const UINT32 *>(freerdp_settings_get_pointer(s, FreeRDP_ReceivedCapabilityDataSizes));
        self->serverOsKnown = false;
        if (received && data && sizes && received[1] && sizes[1] > 1 && data[1]) {
            self->serverOsMajorType = UINT32(data[1][0]) | (UINT32(data[1][1]) << 8);
            self->serverOsKnown = true;
        }
    }
    rdpGdi *gdi = instance->context->gdi;
    WLog_INFO(TAG, "connected to %s, desktop %ux%u",
              freerdp_settings_get_string(instance->context->settings, FreeRDP_ServerHostname), gdi->width,
              gdi->height);
    Q_EMIT self->postConnected();
    QImage image;
    rdp_update_lock(update);
    const bool copied = self->copyFrame(0, 0, int(gdi->width), int(gdi->height), &image);
    rdp_update_unlock(update);
    if (copied)
        Q_EMIT self->primaryImageCreated(image);
    return TRUE;
}

void EntryPoints::postDisconnect(freerdp *instance)
{
    if (!instance || !instance->context) {
        WLog_ERR(TAG, "intance is NULL");
        return;
    }
    // Channel events are still watched: FreeRDP closes the channels after
    // this call, and the graphics pipeline must be let go of then
    // (postFinalDisconnect stops watching).
    if (instance->context->gdi)
        gdi_free(instance);
    if (EntryPoints *self = fromInstance(instance)) {
        self->serverOsMajorType = 0;
        self->serverOsKnown = false;
        Q_EMIT self->postDisconnected();
    }
}

void EntryPoints::postFinalDisconnect(freerdp *instance)
{
    if (!instance || !instance->context)
        return;
    PubSub_UnsubscribeChannelConnected(instance->context->pubSub, &EntryPoints::onChannelConnected);
    PubSub_UnsubscribeChannelDisconnected(instance->context->pubSub, &EntryPoints::onChannelDisconnected);
}

DWORD EntryPoints::verifyCertificateEx(freerdp *instance, const char *host, UINT16 port, const char *,
                                       const char *subject, const char *issuer, const char *fingerprint, DWORD flags)
{
    EntryPoints *self = fromInstance(instance);
    WLog_WARN(TAG, "certificate of %s:%u not trusted (subject %s, issuer %s)", host ? host : "", unsigned(port),
              subject ? subject : "", issuer ? issuer : "");
    if (!self || !self->m_certificatePrompt)
        return 0;
    return self->m_certificatePrompt(QString::fromUtf8(host), port, QString::fromUtf8(subject),
                                     QString::fromUtf8(issuer), QString::fromUtf8(fingerprint), flags);
}

DWORD EntryPoints::verifyChangedCertificateEx(freerdp *instance, const char *host, UINT16 port, const char *,
                                              const char *subject, const char *issuer, const char *fingerprint,
                                              const char *oldSubject, const char *oldIssuer,
                                              const char *oldFingerprint, DWORD flags)
{
    // Not a new server: the one remembered presents another certificate.
    // The user decides knowing that, with both certificates in view.
    EntryPoints *self = fromInstance(instance);
    WLog_WARN(TAG, "certificate of %s:%u changed: fingerprint %s, remembered %s (subject %s, issuer %s)",
              host ? host : "", unsigned(port), fingerprint ? fingerprint : "", oldFingerprint ? oldFingerprint : "",
              subject ? subject : "", issuer ? issuer : "");
    if (!self || !self->m_changedCertificatePrompt)
        return 0;
    const CertificateDetails presented{QString::fromUtf8(subject), QString::fromUtf8(issuer),
                                       QString::fromUtf8(fingerprint)};
    const CertificateDetails remembered{QString::fromUtf8(oldSubject), QString::fromUtf8(oldIssuer),
                                        QString::fromUtf8(oldFingerprint)};
    return self->m_changedCertificatePrompt(QString::fromUtf8(host), port, presented, remembered, flags);
}

bool EntryPoints::copyFrame(int x, int y, int w, int h, QImage *out) const
{
    rdpGdi *gdi = m_context ? m_context->gdi : nullptr;
    if (!gdi || !gdi->primary_buffer || w <= 0 || h <= 0 || x < 0 || y < 0 || x + w > int(gdi->width)
        || y + h > int(gdi->height))
        return false;
    QImage image(w, h, QImage::Format_RGB32);
    if (image.isNull())
        return false;
    if (!freerdp_image_copy_no_overlap(image.bits(), PIXEL_FORMAT_BGRX32, UINT32(image.bytesPerLine()), 0, 0,
                                       UINT32(w), UINT32(h), gdi->primary_buffer, gdi->dstFormat, gdi->stride,
                                       UINT32(x), UINT32(y), &gdi->palette, FREERDP_FLIP_NONE))
        return false;
    *out = image;
    return true;
}

BOOL EntryPoints::updateBeginPaint(rdpContext *context)
{
    rdpGdi *gdi = context ? context->gdi : nullptr;
    if (!gdi || !gdi->primary || !gdi->primary->hdc || !gdi->primary->hdc->hwnd)
        return TRUE;
    HGDI_WND hwnd = gdi->primary->hdc->hwnd;
    if (hwnd->invalid)
        hwnd->invalid->null = TRUE;
    hwnd->ninvalid = 0;
    return TRUE;
}

BOOL EntryPoints::updateEndPaint(rdpContext *context)
{
    EntryPoints *self = fromContext(context);
    rdpGdi *gdi = context ? context->gdi : nullptr;
    if (!self || !gdi || !gdi->primary_buffer || !gdi->primary || !gdi->primary->hdc || !gdi->primary->hdc->hwnd)
        return TRUE;
    HGDI_WND hwnd = gdi->primary->hdc->hwnd;
    if (hwnd->ninvalid <= 0 || !hwnd->invalid)
        return TRUE;
    const int x = hwnd->invalid->x, y = hwnd->invalid->y, w = hwnd->invalid->w, h = hwnd->invalid->h;
    QImage image;
    if (w > 0 && h > 0 && self->copyFrame(x, y, w, h, &image)) {
        Q_EMIT self->primaryImageInvalidated(x, y, image);
        Q_EMIT self->displayInvalidate(x, y, w, h);
    }
    hwnd->invalid->null = TRUE;
    hwnd->ninvalid = 0;
    return TRUE;
}

BOOL EntryPoints::updateDesktopResize(rdpContext *context)
{
    EntryPoints *self = fromContext(context);
    rdpGdi *gdi = context ? context->gdi : nullptr;
    if (!self || !gdi)
        return FALSE;
    if (!gdi_resize(gdi, freerdp_settings_get_uint32(context->settings, FreeRDP_DesktopWidth),
                    freerdp_settings_get_uint32(context->settings, FreeRDP_DesktopHeight)))
        return FALSE;
    QImage image;
    if (self->copyFrame(0, 0, int(gdi->width), int(gdi->height), &image))
        Q_EMIT self->primaryImageCreated(image);
    return TRUE;
}

// --- pointer ----------------------------------------------------------------

namespace {
QImage *&pointerImage(rdpPointer *pointer)
{
    // The record FreeRDP allocates is sizeof(rdpPointer) plus our one member.
    return *reinterpret_cast<QImage **>(reinterpret_cast<char *>(pointer) + sizeof(rdpPointer));
}
} // namespace

BOOL EntryPoints::pointerNew(rdpContext *context, rdpPointer *pointer)
{
    if (!context || !pointer)
        return FALSE;
    auto *image = new QImage(int(pointer->width), int(pointer->height), QImage::Format_RGBA8888);
    if (!image->isNull())
        freerdp_image_copy_from_pointer_data(image->bits(), PIXEL_FORMAT_RGBA32, UINT32(image->bytesPerLine()), 0, 0,
                                             pointer->width, pointer->height, pointer->xorMaskData,
                                             pointer->lengthXorMask, pointer->andMaskData, pointer->lengthAndMask,
                                             pointer->xorBpp, nullptr);
    pointerImage(pointer) = image;
    return TRUE;
}

void EntryPoints::pointerFree(rdpContext *context, rdpPointer *pointer)
{
    if (EntryPoints *self = fromContext(context)) {
        QMutexLocker lock(&self->pointerMutex);
        if (self->currentPointer == pointer)
            self->currentPointer = nullptr;
    }
    delete pointerImage(pointer);
    pointerImage(pointer) = nullptr;
}

BOOL EntryPoints::pointerSet(rdpContext *context, rdpPointer *pointer)
{
    EntryPoints *self = fromContext(context);
    if (!self || !pointer)
        return FALSE;
    {
        QMutexLocker lock(&self->pointerMutex);
        self->currentPointer = pointer;
    }
    const QImage *image = pointerImage(pointer);
    Q_EMIT self->pointerChanged(image ? *image : QImage(), int(pointer->xPos), int(pointer->yPos));
    return TRUE;
}

BOOL EntryPoints::pointerSetNull(rdpContext *context)
{
    if (EntryPoints *self = fromContext(context)) {
        QMutexLocker lock(&self->pointerMutex);
        self->currentPointer = nullptr;
    }
    return TRUE;
}

BOOL EntryPoints::pointerSetDefault(rdpContext *)
{
    return TRUE;
}

BOOL EntryPoints::pointerSetPosition(rdpContext *, UINT32, UINT32)
{
    return TRUE;
}

// --- channels ---------------------------------------------------------------

void EntryPoints::onChannelConnected(void *ctx, const ChannelConnectedEventArgs *e)
{
    auto *context = static_cast<rdpContext *>(ctx);
    EntryPoints *self = fromContext(context);
    if (!self || !e || !e->name)
        return;
    const char *name = e->name;
    if (std::strcmp(name, RDPGFX_DVC_CHANNEL_NAME) == 0) {
        gdi_graphics_pipeline_init(context->gdi, static_cast<RdpgfxClientContext *>(e->pInterface));
        GfxBudget::install(static_cast<RdpgfxClientContext *>(e->pInterface));
    } else if (std::strcmp(name, DISP_DVC_CHANNEL_NAME) == 0) {
        self->dispContext = static_cast<DispClientContext *>(e->pInterface);
        self->dispContext->custom = self;
        if (freerdp_settings_get_bool(context->settings, FreeRDP_DynamicResolutionUpdate)) {
            // A handler someone set before (a test's scripted client) is
            // called after ours.
            if (self->dispContext->DisplayControlCaps != &EntryPoints::onDisplayControlCaps)
                self->chainedDisplayControlCaps = self->dispContext->DisplayControlCaps;
            self->dispContext->DisplayControlCaps = &EntryPoints::onDisplayControlCaps;
        }
        Q_EMIT self->displayControlConnected();
    } else if (std::strcmp(name, "rdpdr") == 0) {
        self->rdpdrContext = e->pInterface;
        Q_EMIT self->rdpdrConnected();
    } else if (std::strcmp(name, "drdynvc") == 0) {
        // The plug-in handle is the first member of the channel's client context.
        self->drdynvcPlugin = e->pInterface ? *static_cast<void **>(e->pInterface) : nullptr;
    }
}

void EntryPoints::onChannelDisconnected(void *ctx, const ChannelDisconnectedEventArgs *e)
{
    auto *context = static_cast<rdpContext *>(ctx);
    EntryPoints *self = fromContext(context);
    if (!self || !e || !e->name)
        return;
    const char *name = e->name;
    if (std::strcmp(name, RDPGFX_DVC_CHANNEL_NAME) == 0) {
        // Also after the GDI is gone: the pipeline forgets it (FreeRDP's own
        // clients do the same).
        GfxBudget::remove(static_cast<RdpgfxClientContext *>(e->pInterface));
        gdi_graphics_pipeline_uninit(context->gdi, static_cast<RdpgfxClientContext *>(e->pInterface));
    } else if (std::strcmp(name, DISP_DVC_CHANNEL_NAME) == 0) {
        if (self->dispContext) {
            Q_EMIT self->displayControlDisconnected();
            self->dispContext = nullptr;
        }
        // The next channel brings its own capabilities.
        QMutexLocker lock(&self->capsMutex);
        self->capsReceived = false;
    } else if (std::strcmp(name, "rdpdr") == 0) {
        if (self->rdpdrContext) {
            Q_EMIT self->rdpdrDisconnected();
            self->rdpdrContext = nullptr;
        }
    }
}

void EntryPoints::onActivated(void *ctx, const ActivatedEventArgs *)
{
    EntryPoints *self = fromContext(static_cast<rdpContext *>(ctx));
    if (!self) {
        WLog_ERR(TAG, "entryPoints is NULL");
        return;
    }
    Q_EMIT self->monitorsChanged(0, int(self->maxNumMonitors), self->monitorsLayout);
}

void EntryPoints::onGraphicsReset(void *ctx, const GraphicsResetEventArgs *)
{
    onActivated(ctx, nullptr);
}
