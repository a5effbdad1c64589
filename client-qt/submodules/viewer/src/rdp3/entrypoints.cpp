#include "entrypoints.h"

#include "printer_win.h"

#include <freerdp/gdi/gdi.h>
#include <freerdp/log.h>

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
    RDP_CLIENT_ENTRY_POINTS entry = {};
    entry.Size = sizeof(entry);
    entry.Version = RDP_CLIENT_INTERFACE_VERSION;
    entry.ContextSize = sizeof(ClientContext);
    entry.ClientNew = &EntryPoints::clientNew;
    entry.ClientFree = &EntryPoints::clientFree;
    t_constructing = this;
    m_context = freerdp_client_context_new(&entry);
    t_constructing = nullptr;
    // After FreeRDP's own (made with the context), and before any FreeRDP
    // thread runs: the printer channel then finds our back end.
    printer_win_register_addin_provider();
}

EntryPoints::~EntryPoints()
{
    if (m_context)
        freerdp_client_context_free(m_context);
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
    instance->VerifyCertificateEx = &EntryPoints::verifyCertificateEx;
    instance->VerifyChangedCertificateEx = &EntryPoints::verifyChangedCertificateEx;
    instance->LoadChannels = freerdp_client_load_channels;
    return TRUE;
}

void EntryPoints::clientFree(freerdp *, rdpContext *)
{
}

BOOL EntryPoints::preConnect(freerdp *instance)
{
    EntryPoints *self = fromInstance(instance);
    if (!self)
        return FALSE;
    rdpSettings *s = instance->context->settings;
    freerdp_settings_set_uint32(s, FreeRDP_OsMajorType, OSMAJORTYPE_UNIX);
    freerdp_settings_set_uint32(s, FreeRDP_OsMinorType, OSMINORTYPE_NATIVE_XSERVER);
    Q_EMIT self->preConnected();
    return TRUE;
}

BOOL EntryPoints::postConnect(freerdp *instance)
{
    EntryPoints *self = fromInstance(instance);
    if (!self || !gdi_init(instance, PIXEL_FORMAT_BGRX32))
        return FALSE;
    rdpUpdate *update = instance->context->update;
    update->BeginPaint = &EntryPoints::updateBeginPaint;
    update->EndPaint = &EntryPoints::updateEndPaint;
    update->DesktopResize = &EntryPoints::updateDesktopResize;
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
    if (instance && instance->context && instance->context->gdi)
        gdi_free(instance);
    if (EntryPoints *self = fromInstance(instance))
        Q_EMIT self->postDisconnected();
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

DWORD EntryPoints::verifyChangedCertificateEx(freerdp *instance, const char *host, UINT16 port, const char *cn,
                                              const char *subject, const char *issuer, const char *fingerprint,
                                              const char *, const char *, const char *, DWORD flags)
{
    return verifyCertificateEx(instance, host, port, cn, subject, issuer, fingerprint, flags);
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
