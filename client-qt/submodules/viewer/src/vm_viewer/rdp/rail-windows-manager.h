#pragma once

// RemoteApp windows on the GUI thread: every accepted remote application
// window becomes a local frameless top-level WindowAreaWidget. The manager
// places and sizes them on the local screens (which may differ in scale),
// follows the server's show states, titles, styles, active window and
// z-order, and turns local actions back into RemoteApp requests: closing,
// minimizing, maximizing and restoring become system commands, focus changes
// activations, and moving or resizing a window by its frame (mouse or arrow
// keys) runs as the server's local move/size with the cursor kept where the
// server expects it.
//
// Coordinates: session (the RDP desktop), image (session + imageOffset),
// DPL (device pixels of the local desktop, session + displayOffset) and LPL
// (Qt's logical pixels, mapped per screen through HiDpi).
//
// It talks to the RDP engine only through its signals and the handlers the
// viewer application connects, so that it runs the same against a live
// session and in tests.

#include "rail.h"
#include "rail-window-budget.h"
#include "window-area-widget.h"

#include <QHash>
#include <QImage>
#include <QList>
#include <QMargins>
#include <QObject>
#include <QPair>
#include <QPoint>
#include <QRect>
#include <QTimer>
#include <QVector>

class QKeyEvent;
class QScreen;
class QWindow;

class RailWindowsManager : public QObject
{
    Q_OBJECT
public:
    /** @p image is the session image every widget shows; it outlives the manager. */
    explicit RailWindowsManager(const QImage &image, QObject *parent = nullptr);
    ~RailWindowsManager() override;

    void setDisplayOffset(QPoint offset);
    QPoint getDisplayOffset() const { return displayOffset; }
    void setImageOffset(const QPoint &offset) { imageOffset = offset; }
    QPoint getImageOffset() const { return imageOffset; }
    bool haveWindow(QWindow *window) const;
    WindowAreaWidget *widget(int windowId) const { return windows.value(windowId, nullptr); }
    QList<int> windowIds() const { return windows.keys(); }
    /** Whether the window is held back for want of memory (known, not shown). */
    bool isHeldBack(int windowId) const { return budget.isHeldBack(windowId); }
    /** Whether the window is shown at less than its size for want of memory. */
    bool isCut(int windowId) const { return budget.isCut(windowId); }

    // Session side (connected from Rail and the engine).
    void onWindowCreate(int windowId, Qt::WindowFlags flags, uint windowStyle, uint showState, QRect geometry,
                        QMargins resizeMargins);
    void onWindowUpdate(int windowId, uint showState, QRect geometry, QMargins resizeMargins);
    void onWindowDelete(int windowId);
    void onWindowTitleChange(int windowId, const QString &title);
    void onWindowFlagsChange(int windowId, Qt::WindowFlags flags, uint windowStyle);
    void onWindowShowStateChange(int windowId, uint showState);
    void onActiveWindowIdChange(int windowId);
    void onZOrderChange(QVector<int> windowIds, bool isSynchronizeCompleted);
    void onMinMaxInfoRecieve(int windowId, int maxWidth, int maxHeight, int maxPosX, int maxPosY, int minTrackWidth,
                             int minTrackHeight, int maxTrackWidth, int maxTrackHeight);
    void onLocalMoveSizeRecieve(int windowId, bool isMoveSizeStart, int moveSizeType, int posX, int posY);
    /** A changed rectangle of the session image (engine's displayInvalidate). */
    void invalidate(int x, int y, int w, int h);
    /** The session's pointer, given to every window (engine's pointerChanged). */
    void setCursorImage(const QImage &image, int hotX, int hotY);

    // Z-order and focus.
    void applyZOrder(const QVector<int> &windowIds);
    void executeApplyZOrder();
    void scheduleApplyZOrder();
    void cancelApplyZOrder();
    void checkWindowFocus(QWindow *window);

    // Placement.
    void placeWindowIntoScreen(WindowAreaWidget *widget, const QRect &dpl, const QScreen *screen);
    bool sychronyzeWindowGeometry(WindowAreaWidget *widget);
    WindowAreaWidget::ResizeMarginsValueType getResizeMarginsValueType(const QRect &sessionRect) const;

    // Screen geometry.
    static QScreen *getScreenByDplGeometryForOsWin(const QRect &dpl);
    static QScreen *getScreenByDplGeometry(const QRect &dpl);
    static QScreen *getScreenByDplPoint(const QPoint &dpl);
    static QScreen *getScreenByLplPoint(const QPoint &lpl);
    static QScreen *getScreenNearestToWindow(const QRect &dpl);
    static QPoint getDplPoint(const QPoint &lpl);
    static QPoint getLplPoint(const QPoint &dpl);
    static QRect getDplGeometry(const QRect &lpl, QScreen **screen);
    static QRect getLplGeometry(const QRect &dpl, QScreen **screen);
    QRect getDplTotalGeometry(WindowAreaWidget *widget, const QRect &dpl) const;
    /** Per screen (screen rectangle, work area) in session coordinates; stored in DPL. */
    void setScreenWorkAreas(QList<QPair<QRect, QRect>> &&areas);
    /** The local screens and their work areas in session coordinates for a session shifted by @p displayOffset. */
    static QList<QPair<QRect, QRect>> localScreenWorkAreas(const QPoint &displayOffset);
    QRect getWorkArea(const QScreen *screen) const;
    void fitWindowGeometryIntoScreen(QRect &r, const QScreen *screen) const;
    void fitResizeMarginToWorkArea(QMargins &m, const QRect &r, const QScreen *screen) const;
    static QList<QRect> getOffScreenRects(const QRect &r, QScreen *screen);
    static QList<QRect> getOffScreenRects(const QRect &r, const QRect &screenDpl);
    static QList<QRect> getOffScreenRectList(const QRect &r);
    static QList<QPoint> getOffsetsToMoveDplRectIntoScreen(const QRect &piece, QScreen *screen);
    static QList<QPoint> getOffsetsToMoveDplRectIntoScreen(const QRect &piece, const QRect &screenDpl);
    static bool getOffsetToMoveWindowIntoScreens(const QRect &r, QPoint &offset);
    static bool getOffsetToMoveWidgetIntoScreens(WindowAreaWidget *widget, const QRect &r, QPoint &offset, bool);
    static bool updateGeometryIfScreenChanges(const QRect &start, const QPoint &cursor, int startScale, QRect &r,
                                              QPoint &newCursor);
    static bool updateGeometryIfScreenChangesValidated(WindowAreaWidget *widget, const QRect &start,
                                                       const QPoint &cursor, int startScale, QRect &r);
    static bool canWindowToMoveIntoScreens(WindowAreaWidget *widget, const QRect &start, const QPoint &cursor,
                                           int startScale, const QRect &r, QRect &out);

    // Local move and size.
    static int getMoveSizeType(WindowAreaWidget *widget, const QPoint &dpl);
    static int convertToMoveSizeTypeValue(QKeyEvent *event);
    bool upgradeGeometryChangeSubType(Rail::MoveSizeType arrow);
    static void changeGeometry(QPoint &pos, QSize &size, Rail::MoveSizeType type, const QPoint &delta);
    static void applyRailWidgetConstraints(QPoint &pos, QSize &size, MonitorAreaWidget *widget);
    static QPoint getCursorPositionForGeometryChangeBySize(const QRect &r, Rail::MoveSizeType subType);
    static QPoint getCursorPositionForGeometryChangeByMove(const QRect &r, QScreen *screen);
    void setCursorPosition(MonitorAreaWidget *widget, const QRect &r);
    static void setCursorPosition(const QPoint &dpl);
    bool eventFilterKeyPress(MonitorAreaWidget *widget, QKeyEvent *event);

    int getMoveSizeType() const { return moveSizeType; }
    int getGeometryChangeSubType() const { return geometryChangeSubType; }
    bool isZOrderApplied() const { return zOrderApplied; }
    int getActiveWindowId() const { return activeWindowId; }

    bool eventFilter(QObject *object, QEvent *event) override;

Q_SIGNALS:
    void clientSystemCommandSent(int windowId, ushort command);
    void clientActivateSent(int windowId, bool enabled);
    /** Declared for the wiring; nothing emits it. */
    void clientWindowMoveSent(int windowId, int x, int y, int width, int height);
    /** The window with its resize margins, in session coordinates. */
    void clientWindowGeometrySent(int windowId, QRect geometry);
    /** A pointer position in image coordinates. */
    void mouseMoved(QPoint pos);
    /** The first window held back for want of memory: shown once others leave room. Once a session. */
    void windowsHeldBack();
    // The rest of the windows' input, for the engine.
    void mousePressed(Qt::MouseButton button);
    void mouseReleased(Qt::MouseButton button);
    void mouseDoubleClicked();
    void mouseWheelScrolled(int angle, bool vertical, Qt::MouseButtons buttons);
    /** RDP scan codes (0x100 marks extended keys). */
    void keyPressed(uint scanCode);
    void keyReleased(uint scanCode);

private:
    bool handleMouseMove(WindowAreaWidget *widget, QMouseEvent *event);
    /** @p dplTotal, or the part of it that the other windows leave room for. */
    QRect withinBudget(int windowId, const QRect &dplTotal);
    /** Logs a window held back; the first one is also told through windowsHeldBack(). */
    void tellHeldBack(int windowId, QSize size);
    /** Shows the windows held back that fit now, and gives the windows cut short that fit
     *  now their size. */
    void showReleased();
    void releaseWaiting();
    /** Places @p widget at @p dplTotal (with its margins; @p dpl without); false when no
     *  screen takes it. */
    bool showAt(WindowAreaWidget *widget, const QRect &dpl, const QRect &dplTotal);
    static int scaleOf(const QScreen *screen);

    const QImage &image;
    QPoint displayOffset;
    QPoint imageOffset;
    QList<QPair<QRect, QRect>> screenWorkAreas;
    QHash<int, WindowAreaWidget *> windows;
    // What the windows' buffers take together; a window past it is in windows but
    // held back, not shown.
    RailWindowBudget budget;
    // The windows shown cut short: the geometry the server gave each (DPL, without and with
    // its margins), given back once it fits.
    QHash<int, QPair<QRect, QRect>> cutWindows;
    QTimer releaseTimer;  ///< showReleased() runs releaseWaiting() once the queued orders are in
    bool heldBackTold = false;
    int moveSizeType = 0;
    int geometryChangeSubType = 0;
    int moveSizeWindowId = 0;
    bool keyStepPending = false;
    int ignoredMouseMoves = 0;
    QPoint moveSizeCursorPos;
    QRect moveSizeGeometry;
    int moveSizeScale = 0;
    int activeWindowId = -1;
    bool zOrderApplied = false;
    bool localStateChangeSent = false;
    QTimer zOrderTimer;
    QVector<int> pendingZOrder;
    QImage cursorImage;
    QPoint cursorHotSpot;
};

/** Joins a RemoteApp client (on the FreeRDP thread) and the window manager (on the GUI
 *  thread) both ways; queued across the threads. Nothing when either is null. */
void connectRailWindows(RailWindowsManager *manager, Rail *rail);

class EntryPoints;
/** Sends the windows' mouse, wheel and keys to @p engine through its own input calls
 *  (queued onto the engine's thread). Nothing when either is null. */
void connectRailInput(RailWindowsManager *manager, EntryPoints *engine);
