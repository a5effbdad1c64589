// The monitor windows of one session: one top-level window per guest
// monitor, made and dropped as the monitor model reports monitors, placed on
// the host screens by the monitor mapping in window or full-screen mode, and
// the size changes of their monitor areas gathered into one delayed signal.
#ifndef KSTV_VIEWER_MONITORAREAVIEWERSMANAGER_H
#define KSTV_VIEWER_MONITORAREAVIEWERSMANAGER_H

#include "display-data.h"
#include "windows/monitorareaviewer.h"

#include <QByteArray>
#include <QImage>
#include <QMargins>
#include <QMap>
#include <QObject>
#include <QPoint>
#include <QPointer>
#include <QRect>
#include <QSize>
#include <QVector>

#include <functional>

class MonitorManager;
class QTimer;
class QWindow;
class WithdrawalWatch;

/**
 * Numbering: a guest monitor's number is its 1-based rank among the windows in
 * MonitorDataIndex order (display, then monitor), so two monitors never share
 * a number; a screen number is the 1-based position of a host screen in the
 * list the caller passes. The mapping goes from monitor number to screen
 * number.
 *
 * Both placements hide every window, wait until the window manager has let
 * go of them all (see WithdrawalWatch), and then work in steps, one turn of
 * the event loop apart, bound to the manager, so nothing runs once it is
 * gone; a window that disappeared in between is skipped. A placement asked
 * for while another is still in its steps takes over: the earlier one's
 * remaining steps are dropped, and the later one shows the windows. The
 * window manager may still change what a step asked of a window once it
 * shows; what it undid is asked again then (confirmPlacement).
 */
class MonitorAreaViewersManager : public QObject
{
    Q_OBJECT
public:
    struct MonitorPosition
    {
        MonitorDataIndex index;
        QPoint position;
    };
    struct MonitorState
    {
        MonitorDataIndex index;
        Qt::WindowStates state;
    };

    explicit MonitorAreaViewersManager(QObject *parent = nullptr);
    ~MonitorAreaViewersManager() override;

    /** A new window for the monitor; @p image is its display's image, which must outlive the window. */
    MonitorAreaViewer *createMonitor(const MonitorDataIndex &index, const QImage &image);
    void destroyMonitor(const MonitorDataIndex &index);
    MonitorAreaViewer *getMonitor(const MonitorDataIndex &index) const;
    /** The window whose monitor number is @p n + 1, or null. */
    MonitorAreaViewer *findViewer(int n) const;
    const QMap<MonitorDataIndex, MonitorAreaViewer *> &monitors() const { return m_windows; }
    bool haveWindow(QWindow *window) const;
    /** 1-based rank of the index among the windows; 0 when it has none. */
    int monitorNumber(const MonitorDataIndex &index) const;

    void updateMonitorGeometry(const MonitorDataIndex &index, const MonitorData &data);
    void updateMonitorMark(const MonitorDataIndex &index, int mark);
    void updateViewerPos(const MonitorDataIndex &index, const QPoint &position);
    void updateViewerSize(const MonitorDataIndex &index, const QSize &size);
    void updateViewerGeometry(const MonitorDataIndex &index, const QRect &geometry);
    void updateViewerGeometry(const MonitorDataIndex &index, const QByteArray &savedGeometry);
    void updateViewerWindowState(const MonitorDataIndex &index, Qt::WindowStates state);

    /** The sizes that windows resized so far still wait to report are dropped (another
     *  editor's layout came after those resizes). */
    void dropPendingSizes();
    /** @p sizes, refused for now, are asked again with the next flush (a later size of the
     *  same monitor wins); resumeSizes() flushes them. */
    void keepPendingSizes(const QMap<MonitorDataIndex, QSize> &sizes);
    void resumeSizes();

    void setMonitorMapping(const QMap<int, int> &mapping) { m_mapping = mapping; }
    const QMap<int, int> &getMonitorMapping() const { return m_mapping; }

    /** Window mode: each window to the top-left corner of its mapped screen (the last one when unmapped). */
    void placeMonitorsOnScreens(const QMap<int, int> &mapping, const QVector<QRect> &screens);
    /** Moves the windows mapped to an added screen there; nothing for index -1. */
    void placeMonitorsOnScreen(const QMap<int, int> &mapping, int screenIndex, const QRect &screenGeometry);
    /**
     * Full screen: each screen shows the first monitor mapped to it; the other
     * windows are minimised. False when no window got a screen.
     */
    bool switchMonitorsToFullScreenMode(const QMap<int, int> &mapping, const QVector<QRect> &screens);
    void switchMonitorsToWindowMode();
    /** Hides every window; the one that has the keyboard gets it back from the next showAllMonitors(). */
    void hideAllMonitors();
    void showAllMonitors();
    void showPrimaryMonitor();

    /** What a placement's check expects of a window once it shows. */
    enum class Placement
    {
        Corner,      ///< window mode, its frame at the screen's top-left corner
        OnScreen,    ///< window mode, left where it was: its frame on the screen
        FullScreen,  ///< full screen on the screen
        Frame,       ///< window mode, its frame at a place given in device pixels (confirmReturn)
    };

    /**
     * Once @p window shows, what the window manager made of its placement is looked at, and what
     * it undid asked again (a few times at most, each logged): its frame at the top-left corner of
     * @p screen (Corner) or on it (OnScreen), as the X server has the frame; its full-screen state
     * on @p screen (FullScreen). A later call for the window replaces the one before.
     */
    static void confirmPlacement(MonitorAreaViewer *window, const QRect &screen, Placement placement);
    /** The same for a window back from full screen: its frame's top-left corner at @p frame's, and the
     *  window at @p size (the frame excluded), where it was before; both in device pixels of the root
     *  window, @p size left as it is when invalid. */
    static void confirmReturn(MonitorAreaViewer *window, const QRect &frame, const QSize &size);
    /** Full screen on @p screen for @p window, a window on its way there: asked once the X server
     *  has the window on @p screen, then confirmed as confirmPlacement(FullScreen) does. */
    static void confirmFullScreenOnceThere(MonitorAreaViewer *window, const QRect &screen);
    /** Stops looking at @p window's placement (a change the user made since takes over). */
    static void dropPlacementCheck(MonitorAreaViewer *window);
    /** Where the frame of @p window is, in Qt's pixels of the screen it lies on, as the X server has
     *  it now (Qt's own record of the frame off X, or before the window manager has framed it). */
    static QPoint framePosition(const MonitorAreaViewer *window);

Q_SIGNALS:
    /** The last size of every monitor area that changed, 100 ms after the last change. */
    void monitorsSettingsUpdated(QMap<MonitorDataIndex, QSize> monitorsSize);

private:
    /** Where a window is: its frame's top-left corner, in Qt's pixels of the screen that corner lies
     *  on, and the window's middle as the X server has it (device pixels of the root window; not
     *  known for a window not shown, or off X). */
    struct Placed
    {
        QPoint frame;
        QPoint middle;
        bool middleKnown = false;
    };
    /** Whether a window at @p placed lies on @p screen (an entry of a placement's screen list): its
     *  frame's corner there, and the window itself, where it is known. A frame dragged mostly onto
     *  the next screen keeps its corner on the one it left, and the window manager has the window on
     *  the next one (it takes full screen there, and sizes a window for that screen). */
    static bool liesOn(const Placed &placed, const QRect &screen);

    void flushSizes();
    /** The windows whose position is a real one (moved there, or shown where the window manager put
     *  them), with their frame's position. */
    QMap<MonitorAreaViewer *, Placed> placedWindows() const;
    /** The frame margins of the shown windows, by index, in device pixels. */
    QMap<MonitorDataIndex, QMargins> shownFrames() const;
    /** Moves the window so that a frame of @p frame (device pixels; none when null) has its corner at the
     *  move's point, sized for that screen beforehand as @p bound says (MonitorAreaViewer::prepareMoveTo()). */
    void moveFrame(const MonitorPosition &move, const QMargins &frame,
                   MonitorAreaViewer::Bound bound = MonitorAreaViewer::Bound::SizedForMonitor);
    /** Hides every window for a new placement; its number. */
    int hideForPlacement();
    /**
     * Runs @p steps of @p placement one event-loop turn apart once the window manager has let go
     * of every hidden window; a later placement drops the steps not run yet.
     */
    void runWhenWithdrawn(int placement, const QVector<std::function<void()>> &steps);
    void runStep(int placement, const QVector<std::function<void()>> &steps, int next);
    /** placedWindows() and shownFrames() as they were before the windows were hidden: a window
     *  that a placement still in its steps hid keeps what it had before that placement. */
    QMap<MonitorAreaViewer *, Placed> placedBeforeHiding();
    QMap<MonitorDataIndex, QMargins> framesBeforeHiding();
    void showWithoutActivating(MonitorAreaViewer *window);
    /** -1 when the monitor is not mapped to a screen of the list. */
    int mappedScreen(const QMap<int, int> &mapping, const MonitorDataIndex &index, int screenCount) const;
    /**
     * Once the window shows again, what the window manager made of the steps
     * is looked at: a full-screen state it dropped is asked again; a window
     * whose frame is not at the top-left corner of @p screen (Corner), or not
     * on it at all (OnScreen), is moved to that corner.
     */
    void confirmPlacement(const MonitorDataIndex &index, const QRect &screen, Placement placement);

    QMap<int, int> m_mapping;
    QMap<MonitorDataIndex, MonitorAreaViewer *> m_windows;
    QMap<MonitorDataIndex, QSize> m_pendingSizes;
    QTimer *m_sizeTimer;
    QPointer<MonitorAreaViewer> m_activeBeforeHide;  ///< the window that had the keyboard when they were hidden
    WithdrawalWatch *m_withdrawals;                   ///< ours
    int m_placement = 0;                              ///< the number of the latest placement
    /** What the windows that the placement in its steps hid had before, until they move (positions)
     *  or show (frames). */
    QMap<MonitorAreaViewer *, Placed> m_placedWhenHidden;
    QMap<MonitorDataIndex, QMargins> m_framesWhenHidden;
    /** Where the X server had a window's frame, and the window's size, as it last went full screen
     *  from a window (device pixels of the root window): where it goes back. */
    struct WindowFrame
    {
        QRect frame;
        QSize size;
    };
    QMap<MonitorAreaViewer *, WindowFrame> m_framesBeforeFullScreen;
};

/**
 * @p model drives @p windows, as the application joins a session's two: a window for each monitor the
 * model makes, with the monitor's geometry, mark and offset in its display's image, gone with its
 * monitor; the windows mapped to a host screen that appears go there. Where and when the windows
 * first show is the caller's (a saved layout, or the default placement).
 */
void connectMonitorWindows(MonitorManager *model, MonitorAreaViewersManager *windows);

/**
 * The sizes the windows' monitor areas take become, as the manager gathers them, one edit of
 * @p model by the manager, published at once and held for 100 ms: the layout asked of the
 * guest. Sizes refused while another editor holds the model are asked for once it is free;
 * resizes not yet reported when another editor publishes its layout are dropped, so that
 * they never ask for the layout from before it. Dropped with @p context; the first
 * connection made.
 */
QMetaObject::Connection connectSizeEdits(MonitorAreaViewersManager *windows, MonitorManager *model, QObject *context);

#endif
