#pragma once

// One RDP session of the viewer: the rdp URL translated, the engine
// configured, and the FreeRDP thread started and stopped.

#include "clipboard_bridge.h"
#include "clipboard_channel.h"
#include "clipboard.h"  // the complete type behind the channel's QPointer
#include "entrypoints.h"
#include "freerdp-thread.h"
#include "rail_channel.h"

#include <QString>

#include <functional>
#include <memory>

class Rdp3Session
{
public:
    struct Credentials
    {
        QString username;
        QString domain;
        QString password;
        /** Opens the URL's protected pwd item (the client seals it with the
         *  server id, the second argument); empty when it does not open.
         *  Unset: the item is not used. */
        std::function<QString(const QString &, const QString &)> openPassword;
        /** The client's own setting: the user chose to ignore certificate
         *  errors. Only then may the URL's cert:ignore switch checks off. */
        bool certificateIgnoreAllowed = false;
    };

    Rdp3Session();
    ~Rdp3Session();

    /** Translates @p url and starts the session thread; false (reason logged) when it cannot. */
    /** @p beforeThreadStart runs once engine() and thread() exist, before the
     *  thread starts: the place to connect to their signals. */
    bool start(const QString &url, const Credentials &credentials,
               const std::function<void()> &beforeThreadStart = {});
    /** Aborts the connection and ends the thread (at most 6000 ms); a thread
     *  that does not end is left running, the session's objects with it. */
    void stop();

    /** The engine whose signals carry the frames; null before start(). */
    EntryPoints *engine() const { return m_engine.get(); }
    FreeRDPThread *thread() const { return m_thread.get(); }

    /** The keys the USB manager reads from the URL itself. */
    static QStringList usbKeys();
    /** The translation's view of this machine (plug-ins, paths, logging). */
    static RdpUrl::Callbacks machineCallbacks();
    /** The time-out argument from KSTV_TIMEOUT (seconds, 0 to 600); empty when
     *  unset, not a number or out of range (which is logged). */
    static QString timeoutArgument(const QString &value);
    /** The URL's reconnection attempts (5 when it names none). */
    int reconnectionAttempts() const { return m_reconnectionAttempts; }
    /** Asks the user on the GUI thread when a certificate is not trusted
     *  (rejects when there is no widget application). */
    static EntryPoints::CertificatePrompt guiCertificatePrompt();
    /** Asks the user on the GUI thread when the server's certificate changed:
     *  both certificates shown, Cancel the default (rejects without a screen). */
    static EntryPoints::ChangedCertificatePrompt guiChangedCertificatePrompt();

    /** The session's clipboard channel and its join to the host clipboard (null while off). */
    ClipboardChannel *clipboardChannel() const { return m_clipboardChannel.get(); }
    ClipboardBridge *clipboardBridge() const { return m_clipboardBridge.get(); }
    /** Whether the clipboard a connection brings joins the host's: the user's
     *  "Clipboard" choice (on at first). It holds for every later connection,
     *  those FreeRDP makes again by itself included. GUI thread. */
    void setJoinClipboards(bool join) { m_joinClipboards = join; }
    bool joinsClipboards() const { return m_joinClipboards; }
    /** The URL asked for full screen ("f", not in RemoteApp mode). */
    bool fullScreenRequested() const { return m_fullScreenRequested; }
    /** The session's RemoteApp channel watcher (null before start()). */
    RailChannel *railChannel() const { return m_railChannel.get(); }

private:
    void joinClipboard(int setting);
    /** stop() when the thread did not end: what it may still use is freed once it does. */
    void leaveToRunningThread();

    std::unique_ptr<EntryPoints> m_engine;
    std::unique_ptr<FreeRDPThread> m_thread;
    int m_reconnectionAttempts = 5;
    bool m_fullScreenRequested = false;
    bool m_joinClipboards = true;
    std::unique_ptr<ClipboardChannel> m_clipboardChannel;
    std::unique_ptr<ClipboardBridge> m_clipboardBridge;
    std::unique_ptr<RailChannel> m_railChannel;
};
