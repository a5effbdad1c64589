#pragma once

// The viewer's RDP engine object: one FreeRDP 3 client instance, its
// callbacks, and the remote desktop copied into QImages. Configured on the
// GUI thread, then moved to the FreeRDP thread, which runs every callback.

#include "rdp_url_options.h"

#include <QImage>
#include <QObject>

#include <freerdp/client.h>
#include <freerdp/freerdp.h>

#include <functional>

class EntryPoints : public QObject
{
    Q_OBJECT
public:
    /** What the certificate prompt answers: FreeRDP's VerifyCertificateEx codes
     *  (0 reject, 1 trust and remember, 2 trust this session only). */
    using CertificatePrompt = std::function<DWORD(const QString &host, quint16 port, const QString &subject,
                                                  const QString &issuer, const QString &fingerprint, DWORD flags)>;

    explicit EntryPoints(QObject *parent = nullptr);
    ~EntryPoints() override;

    freerdp *instance() const;
    rdpContext *context() const;
    rdpSettings *settings() const;

    /** Hands the argument list to FreeRDP's command-line parser. Passwords never
     *  reach the log: the line written is the masked form. */
    bool setArguments(const RdpUrl::ArgumentList &arguments);

    /** The prompt asked when a server certificate is not trusted by the
     *  system's store or FreeRDP's known hosts. Without one the certificate
     *  is rejected: a console prompt cannot answer inside a GUI program. */
    void setCertificatePrompt(CertificatePrompt prompt) { m_certificatePrompt = std::move(prompt); }

    UINT32 getLastError() const;

Q_SIGNALS:
    void preConnected();
    void postConnected();
    void postDisconnected();
    void primaryImageCreated(const QImage &primaryImage);
    void primaryImageInvalidated(int x, int y, const QImage &image);
    void displayInvalidate(int x, int y, int w, int h);

private:
    struct ClientContext;
    static BOOL clientNew(freerdp *instance, rdpContext *context);
    static void clientFree(freerdp *instance, rdpContext *context);
    static BOOL preConnect(freerdp *instance);
    static BOOL postConnect(freerdp *instance);
    static void postDisconnect(freerdp *instance);
    static DWORD verifyCertificateEx(freerdp *instance, const char *host, UINT16 port, const char *commonName,
                                     const char *subject, const char *issuer, const char *fingerprint, DWORD flags);
    static DWORD verifyChangedCertificateEx(freerdp *instance, const char *host, UINT16 port, const char *commonName,
                                            const char *subject, const char *issuer, const char *fingerprint,
                                            const char *oldSubject, const char *oldIssuer, const char *oldFingerprint,
                                            DWORD flags);
    static BOOL updateBeginPaint(rdpContext *context);
    static BOOL updateEndPaint(rdpContext *context);
    static BOOL updateDesktopResize(rdpContext *context);
    static EntryPoints *fromInstance(freerdp *instance);
    static EntryPoints *fromContext(rdpContext *context);

    bool copyFrame(int x, int y, int w, int h, QImage *out) const;

    rdpContext *m_context = nullptr;
    CertificatePrompt m_certificatePrompt;
};
