#pragma once

// Creates the session's Rail when FreeRDP reports the "rail" channel (on the
// FreeRDP thread), routes FreeRDP's window orders to it, sends the local work
// areas when the server completes a desktop synchronization, and aborts the
// connection when the Rail asks to close. Attached to an engine before its
// thread starts.

#include <QList>
#include <QMutex>
#include <QObject>
#include <QPointer>
#include <QRect>

#include <atomic>

#include <freerdp/event.h>
#include <freerdp/freerdp.h>
#include <freerdp/window.h>

#include "entrypoints.h"
#include "rail.h"

class RailChannel : public QObject
{
    Q_OBJECT
public:
    explicit RailChannel(QObject *parent = nullptr);
    ~RailChannel() override;

    /** Watches @p engine's channels and window orders; call before the FreeRDP thread starts. */
    void attach(EntryPoints *engine);
    void detach();
    /** The RemoteApp client while the channel is up (lives on the FreeRDP thread). */
    Rail *rail() const { return m_rail; }
    /** Work areas in session coordinates, sent one by one after each completed desktop synchronization. */
    void setScreenWorkAreas(const QList<QRect> &areas);
    QList<QRect> screenWorkAreas() const;

    /** How long after the session's activation the server's RemoteApp handshake may
     *  take before the session is taken for a desktop. */
    static constexpr int kHandshakeWaitMs = 10000;
    /** Whether the session asked for RemoteApp (read from the settings at attach()). */
    bool isRemoteApplicationMode() const { return m_remoteApplicationMode; }

Q_SIGNALS:
    void railConnected(Rail *rail);
    void railDisconnected(const Rail *rail);
    /** A RemoteApp session turned out to be a desktop: the server refused the program
     *  (a logon error) or sent no RemoteApp handshake in time
     *  (it has no RemoteApp). Emitted on the FreeRDP thread. */
    void turnOnDesktopMode();

private:
    static void onChannelConnected(void *context, const ChannelConnectedEventArgs *e);
    static void onChannelDisconnected(void *context, const ChannelDisconnectedEventArgs *e);
    static void onActivated(void *context, const ActivatedEventArgs *e);
    static int logonErrorInfo(freerdp *instance, UINT32 data, UINT32 type);
    static RailChannel *forContext(void *context);
    static Rail *railOf(rdpContext *context);
    static BOOL windowCreate(rdpContext *context, const WINDOW_ORDER_INFO *info, const WINDOW_STATE_ORDER *state);
    static BOOL windowUpdate(rdpContext *context, const WINDOW_ORDER_INFO *info, const WINDOW_STATE_ORDER *state);
    static BOOL windowDelete(rdpContext *context, const WINDOW_ORDER_INFO *info);
    static BOOL windowIcon(rdpContext *context, const WINDOW_ORDER_INFO *info, const WINDOW_ICON_ORDER *icon);
    static BOOL windowCachedIcon(rdpContext *context, const WINDOW_ORDER_INFO *info,
                                 const WINDOW_CACHED_ICON_ORDER *icon);
    static BOOL notifyIconCreate(rdpContext *context, const WINDOW_ORDER_INFO *info,
                                 const NOTIFY_ICON_STATE_ORDER *state);
    static BOOL notifyIconUpdate(rdpContext *context, const WINDOW_ORDER_INFO *info,
                                 const NOTIFY_ICON_STATE_ORDER *state);
    static BOOL notifyIconDelete(rdpContext *context, const WINDOW_ORDER_INFO *info);
    static BOOL monitoredDesktop(rdpContext *context, const WINDOW_ORDER_INFO *info,
                                 const MONITORED_DESKTOP_ORDER *desktop);
    static BOOL nonMonitoredDesktop(rdpContext *context, const WINDOW_ORDER_INFO *info);
    void sendWorkAreas();

    void fallBackToDesktop(const char *reason);

    rdpContext *m_context = nullptr;
    pLogonErrorInfo m_chainedLogonErrorInfo = nullptr;
    bool m_remoteApplicationMode = false;
    QPointer<EntryPoints> m_engine;
    // Set on the channel's thread, read on the engine's.
    std::atomic<bool> m_handshaken{false};
    // Written and read on the FreeRDP thread only.
    int m_activations = 0;
    QPointer<Rail> m_rail;
    mutable QMutex m_areasMutex;
    QList<QRect> m_workAreas;
};
