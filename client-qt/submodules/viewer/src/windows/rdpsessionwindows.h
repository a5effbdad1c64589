// The RDP session's monitor windows: the engine's frames go into the display
// model (one display, one monitor per layout entry) and from there into one
// monitor window per remote monitor, the same windows, widget and scale
// adaptor as SPICE. Mouse, wheel and keys go back to the engine on its
// thread; windows resized by the user propose one new layout through the
// display model, built here on the GUI thread (it reads windows and screens)
// and queued to the engine.
// The display model is the one the "Monitors" dialog mirrors: a layout the
// user sends from the dialog becomes the server's new layout the same way,
// and the monitor mapping places the windows on the host screens.
#ifndef KSTV_VIEWER_RDPSESSIONWINDOWS_H
#define KSTV_VIEWER_RDPSESSIONWINDOWS_H

#include "display-data.h"

#include <handover/threadlinks.h>

#include <QImage>
#include <QMap>
#include <QMetaObject>
#include <QObject>
#include <QPointer>
#include <QTimer>
#include <QUrl>
#include <QVector>

#include <freerdp/channels/disp.h>

#include <functional>
#include <map>
#include <memory>

class EntryPoints;
class MonitorAreaViewer;
class MonitorAreaWidget;
class MonitorManager;
class ReconnectWindow;
class FreeRDPThread;
class QScreen;

class RdpSessionWindows : public QObject
{
    Q_OBJECT
public:
    /** @p engine and @p thread outlive this object; @p onSessionOff runs when
     *  the user closes a monitor window, or when a cancelled reconnection has
     *  not ended kCancelGraceMs later. */
    RdpSessionWindows(EntryPoints *engine, FreeRDPThread *thread, std::function<void()> onSessionOff,
                      QObject *parent = nullptr);
    ~RdpSessionWindows() override;

    static constexpr int kCancelGraceMs = 2000;

    /** The windows now shown, in monitor order (tests and the restart). */
    QVector<MonitorAreaViewer *> windows() const;
    /** The same, by monitor (layout) index. */
    QMap<int, MonitorAreaViewer *> windowsByIndex() const;
    void setWindowTitle(const QString &title);
    /** The toolbars' host name: "%d" (or " (n)") numbers the monitors from 1; "guest" when empty. */
    void setHostName(const QString &name);
    void setEnabled(bool enabled);
    /** Text or files dropped on a monitor window go to @p handler (one of the two is empty). */
    void setDropHandler(std::function<void(const QString &text, const QList<QUrl> &urls)> handler);
    /**
     * Full screen: monitor n on host screen n, the monitors without a screen
     * minimised; false when no window got a screen. Asked before the first
     * window shows, it applies when the windows come. Off: window mode.
     */
    bool setFullScreen(bool fullScreen);
    bool isFullScreen() const { return m_fullScreen; }
    MonitorManager *monitorManager() const { return m_manager.get(); }
    /** Desktop mode shows one window per remote monitor (the default). Off, as while a
     *  RemoteApp session shows the server's application windows, no monitor window
     *  exists; the frames still reach the display model. @p primaryOnly: only the
     *  primary monitor's window (the desktop a RemoteApp session falls back to). */
    void setDesktopMode(bool on, bool primaryOnly = false);
    bool isDesktopMode() const { return m_desktopMode; }

    /**
     * Guest monitor number (1-based, in monitor order) to host screen number
     * (1-based, in QGuiApplication::screens() order); empty: 1→1, 2→2...
     * The windows are placed at once in the mode they are in: in window mode
     * each goes to its screen's top-left corner (an unmapped one to the last
     * screen), in full screen each screen shows the first monitor mapped to
     * it and the others are minimised.
     */
    void setMonitorMapping(const QMap<int, int> &mapping);
    QMap<int, int> monitorMapping() const { return m_mapping; }

    /**
     * The layout the server is asked for when the display model publishes an
     * edit: one entry per monitor in display, then monitor order, with the
     * physical size, orientation and scale of the host screen @p screenOf
     * names for it (null: the primary screen). Built on the GUI thread.
     */
    static QVector<DISPLAY_CONTROL_MONITOR_LAYOUT>
    wantedLayout(const QMap<int, QMap<int, MonitorData>> &displays,
                 const std::function<QScreen *(const MonitorDataIndex &)> &screenOf);

Q_SIGNALS:
    /** Monitor @p index's window shows for the first time. */
    void windowShown(int index, MonitorAreaViewer *window);
    /** The user cancelled the reconnection or answered No to trying again. */
    void reconnectionDeclined();

private:
    struct Monitor;
    void onPrimaryImage(const QImage &image);
    void onPatch(int x, int y, const QImage &patch);
    void onInvalidate(int x, int y, int w, int h);
    void onMonitorsChanged(int monitorsMax, const QVector<DISPLAY_CONTROL_MONITOR_LAYOUT> &layout);
    void onConnected();
    static QMap<int, MonitorData> toMonitors(const QVector<DISPLAY_CONTROL_MONITOR_LAYOUT> &layout);
    /** @p after, monitors of new sizes, placed as @p before were: adjacent, none
     *  overlapping, the primary one at the origin. */
    static void arrangeResizedMonitors(const QMap<int, MonitorData> &before, QMap<int, MonitorData> &after);
    void onPointer(const QImage &image, int hotX, int hotY);
    Monitor &monitor(int index);
    void applyAreas();
    void wireInput(Monitor &m, int index);
    void showReconnectWindow();

    QPointer<EntryPoints> m_engine;
    QPointer<FreeRDPThread> m_thread;
    std::function<void()> m_onSessionOff;
    std::unique_ptr<MonitorManager> m_manager;
    std::map<int, std::unique_ptr<Monitor>> m_monitors;
    QVector<DISPLAY_CONTROL_MONITOR_LAYOUT> m_layout;
    QString m_title;
    QString m_hostName;
    std::function<void(const QString &, const QList<QUrl> &)> m_onDrop;
    bool m_fullScreen = false;
    void applyHostName(int index, MonitorAreaViewer *window) const;
    bool placeFullScreen();
    void placeOnScreens();
    /** Keeps where the X server has the frame of @p m's window shown as a window, before full screen. */
    static void rememberWindowFrame(Monitor &m);
    /** Out of full screen, back where the window was before it (see Monitor::frameBefore). */
    static void returnToWindow(Monitor &m);
    static void takeScreenWithoutWindowManager(MonitorAreaViewer *window, const QRect &screen);
    /** Shown, and not yet taken in (mapped) by a running window manager. */
    static bool awaitsWindowManager(const MonitorAreaViewer *window);
    /** A window just asked for full screen on @p screen is looked at as the window manager answers,
     *  and asked again (a few times at most) where it answered with another state. */
    static void confirmFullScreen(MonitorAreaViewer *window, const QRect &screen);
    /** 0-based screen the monitor window of rank @p rank is mapped to; -1 when none of @p count. */
    int mappedScreen(int rank, int count) const;
    int rankOf(int index) const;
    void sendWantedLayout(const QMap<int, QMap<int, MonitorData>> &displays);
    void flushSizes();
    QMap<MonitorDataIndex, QSize> m_pendingSizes;
    QTimer m_sizeTimer;
    QMap<int, int> m_mapping;
    QPointer<ReconnectWindow> m_reconnectWindow;
    QMetaObject::Connection m_focusConnection;
    kstv::ThreadLinks m_threadLinks; ///< from the engine and its thread (FreeRDP thread)
    bool m_desktopMode = true;
    bool m_primaryOnly = false;
};

#endif
