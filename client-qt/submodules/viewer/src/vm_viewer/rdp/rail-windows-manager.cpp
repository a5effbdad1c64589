#include "rail-windows-manager.h"

#include "entrypoints.h"
#include "hidpi-helper.h"

#include <QCoreApplication>
#include <QCursor>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QKeySequence>
#include <QMouseEvent>
#include <QPointer>
#include <QScreen>
#include <QWindow>

#include <freerdp/log.h>

#include <algorithm>
#include <cstdlib>

#define TAG "RailWindowsManager"

namespace {

constexpr ushort kScMinimize = 0xF020;
constexpr ushort kScMaximize = 0xF030;
constexpr ushort kScClose = 0xF060;
constexpr ushort kScRestore = 0xF120;

constexpr int kKeyStep = 11;

using MST = Rail::MoveSizeType;

struct Upgrade
{
    int current;
    int arrow;
    int next;
};
const Upgrade upgradeType[] = {
    {0, int(MST::Left), int(MST::Left)},          {0, int(MST::Right), int(MST::Right)},
    {0, int(MST::Top), int(MST::Top)},            {0, int(MST::Bottom), int(MST::Bottom)},
    {int(MST::Left), int(MST::Top), int(MST::TopLeft)},   {int(MST::Left), int(MST::Bottom), int(MST::BottomLeft)},
    {int(MST::Right), int(MST::Top), int(MST::TopRight)}, {int(MST::Right), int(MST::Bottom), int(MST::BottomRight)},
    {int(MST::Top), int(MST::Left), int(MST::TopLeft)},   {int(MST::Top), int(MST::Right), int(MST::TopRight)},
    {int(MST::Bottom), int(MST::Left), int(MST::BottomLeft)},
    {int(MST::Bottom), int(MST::Right), int(MST::BottomRight)},
};

bool isLeftType(int t)
{
    return t == int(MST::Left) || t == int(MST::TopLeft) || t == int(MST::BottomLeft);
}
bool isRightType(int t)
{
    return t == int(MST::Right) || t == int(MST::TopRight) || t == int(MST::BottomRight);
}
bool isTopType(int t)
{
    return t == int(MST::Top) || t == int(MST::TopLeft) || t == int(MST::TopRight);
}
bool isBottomType(int t)
{
    return t == int(MST::Bottom) || t == int(MST::BottomLeft) || t == int(MST::BottomRight);
}

QRect screenDpl(const QScreen *screen)
{
    return HiDpi::mapScreenFromDPR(screen);
}

// One axis of boundedToDesktop: a span longer than the desktop's keeps only
// what lies on the desktop, and the span starts at most one desktop away.
void boundSpan(int &start, int &length, int desktopStart, int desktopLength)
{
    if (length > desktopLength) {
        const int end = qMin(start + length, desktopStart + desktopLength);
        start = qMax(start, desktopStart);
        length = end > start ? end - start : desktopLength;
    }
    start = qBound(desktopStart - desktopLength, start, desktopStart + 2 * desktopLength - length);
}

// The local window of a remote one (device pixels): never larger than the
// local screens together, nor further than one desktop beyond them. A window
// the screens can hold keeps its place; of a larger one only the part on the
// screens is shown, so a server's absurd geometry costs no more than a window
// the size of the desktop.
QRect boundedToDesktop(const QRect &r)
{
    QRect desktop;
    for (const QScreen *s : QGuiApplication::screens())
        desktop |= screenDpl(s);
    if (desktop.isEmpty())
        return r;
    int x = r.left(), y = r.top(), w = r.width(), h = r.height();
    boundSpan(x, w, desktop.left(), desktop.width());
    boundSpan(y, h, desktop.top(), desktop.height());
    return QRect(x, y, w, h);
}

} // namespace

RailWindowsManager::RailWindowsManager(const QImage &sessionImage, QObject *parent)
    : QObject(parent), image(sessionImage)
{
    zOrderTimer.setSingleShot(true);
    zOrderTimer.setInterval(100);
    connect(&zOrderTimer, &QTimer::timeout, this, &RailWindowsManager::executeApplyZOrder);
    releaseTimer.setSingleShot(true);
    releaseTimer.setInterval(0);
    connect(&releaseTimer, &QTimer::timeout, this, &RailWindowsManager::releaseWaiting);
}

RailWindowsManager::~RailWindowsManager()
{
    // The widgets paint from the session image, which need not outlive the
    // manager: hidden, they paint no more while their deletion is pending.
    for (WindowAreaWidget *w : qAsConst(windows)) {
        w->removeEventFilter(this);
        w->hide();
        w->deleteLater();
    }
    windows.clear();
    zOrderTimer.stop();
}

int RailWindowsManager::scaleOf(const QScreen *screen)
{
    return WindowAreaWidget::screenScale(screen);
}

void RailWindowsManager::setDisplayOffset(QPoint offset)
{
    if (displayOffset != offset)
        displayOffset = offset;
}

bool RailWindowsManager::haveWindow(QWindow *window) const
{
    if (!window)
        return false;
    for (WindowAreaWidget *w : windows)
        if (w->windowHandle() == window)
            return true;
    return false;
}

void RailWindowsManager::invalidate(int x, int y, int w, int h)
{
    for (WindowAreaWidget *widget : qAsConst(windows))
        widget->invalidate(x, y, w, h);
}

void RailWindowsManager::setCursorImage(const QImage &cursor, int hotX, int hotY)
{
    cursorImage = cursor;
    cursorHotSpot = QPoint(hotX, hotY);
    for (WindowAreaWidget *widget : qAsConst(windows))
        widget->setCursorImage(cursor, hotX, hotY);
}

// -- windows ------------------------------------------------------------------------

WindowAreaWidget::ResizeMarginsValueType RailWindowsManager::getResizeMarginsValueType(const QRect &r) const
{
    const QPoint p(r.left() + imageOffset.x() + 20, r.top() + imageOffset.y() + 2);
    if (!image.valid(p))
        return WindowAreaWidget::ResizeMarginsValueType::Standard;
    const QRgb c = image.pixel(p);
    const int red = qRed(c), green = qGreen(c), blue = qBlue(c);
    static const QRgb titles[] = {qRgb(156, 160, 156), qRgb(24, 132, 206), qRgb(24, 132, 214), qRgb(82, 169, 255)};
    for (QRgb t : titles)
        if (qRgb(red, green, blue) == t)
            return WindowAreaWidget::ResizeMarginsValueType::PrimaryRelative;
    if (red >= 22 && red <= 24 && green >= 130 && green <= 132 && blue >= 214 && blue <= 216)
        return WindowAreaWidget::ResizeMarginsValueType::PrimaryRelative;
    return WindowAreaWidget::ResizeMarginsValueType::Standard;
}

void RailWindowsManager::onWindowCreate(int id, Qt::WindowFlags flags, uint style, uint showState, QRect geometry,
                                        QMargins margins)
{
    if (windows.contains(id) || geometry.left() > geometry.right() || geometry.top() > geometry.bottom())
        return;
    auto *widget = new WindowAreaWidget(id, image, nullptr, flags);
    widget->setAttribute(Qt::WA_TranslucentBackground);
    connect(widget, &MonitorAreaWidget::mouseMoved, this, [this](QPoint pos, Qt::MouseButtons) {
        Q_EMIT mouseMoved(pos);
    });
    connect(widget, &MonitorAreaWidget::mousePressed, this,
            [this](Qt::MouseButton b, Qt::MouseButtons) { Q_EMIT mousePressed(b); });
    connect(widget, &MonitorAreaWidget::mouseReleased, this,
            [this](Qt::MouseButton b, Qt::MouseButtons) { Q_EMIT mouseReleased(b); });
    connect(widget, &MonitorAreaWidget::mouseDoubleClicked, this, &RailWindowsManager::mouseDoubleClicked);
    connect(widget, &MonitorAreaWidget::mouseWheelScrolled, this, &RailWindowsManager::mouseWheelScrolled);
    auto rdpKey = [](uint scanCode, uint virtualKey) -> uint {
        if (virtualKey == 19) // VK_PAUSE
            return 0x146;
        if (virtualKey == 144) // VK_NUMLOCK
            return 0x45;
        return scanCode;
    };
    connect(widget, &MonitorAreaWidget::keyPressed, this,
            [this, rdpKey](uint scan, uint vk) { Q_EMIT keyPressed(rdpKey(scan, vk)); });
    connect(widget, &MonitorAreaWidget::keyReleased, this,
            [this, rdpKey](uint scan, uint vk) { Q_EMIT keyReleased(rdpKey(scan, vk)); });

    widget->setWindowStyle(style);
    widget->setShowState(showState);
    if (showState == 3 || showState == 5)
        widget->setResizeMarginsValueType(getResizeMarginsValueType(geometry));

    const QRect dpl = geometry.translated(displayOffset);
    QScreen *screen = getScreenByDplGeometryForOsWin(dpl);
    widget->setScaleToScreenScale(screen);
    QMargins m = showState == 5 ? widget->updateResizeMargins(screen, margins) : QMargins();
    if (screen)
        fitResizeMarginToWorkArea(m, dpl, screen);
    const QRect dplTotal = boundedToDesktop(dpl.marginsAdded(m));
    // Past the windows' memory the window is held back: it follows the server's orders
    // unseen, with no buffer, and is shown once others leave room.
    const bool shown = budget.admit(id, RailWindowBudget::pixelsOf(dplTotal));
    if (!shown)
        tellHeldBack(id, dplTotal.size());
    const QRect sessionTotal = dplTotal.translated(-displayOffset);
    QScreen *totalScreen = getScreenByDplGeometryForOsWin(dplTotal);
    QRect lpl = totalScreen ? HiDpi::mapGeometryToDPR(dplTotal, totalScreen) : dplTotal;
    if (!lpl.isValid())
        lpl = dplTotal;

    widget->setImageOffset(imageOffset);
    widget->setDplGeometry(dpl);
    widget->setCurrentResizeMargins(m);
    widget->setMouseOffset(sessionTotal.topLeft() + imageOffset);
    widget->setLplGeometry(lpl);
    widget->setMonitorArea(sessionTotal);
    widget->setGeometry(lpl);
    if (!cursorImage.isNull())
        widget->setCursorImage(cursorImage, cursorHotSpot.x(), cursorHotSpot.y());

    windows.insert(id, widget);
    widget->installEventFilter(this);
    if (shown) {
        widget->setMark(1);
        onWindowShowStateChange(id, showState);
    }
    if (!zOrderApplied)
        scheduleApplyZOrder();

    QPointer<RailWindowsManager> self(this);
    // The geometry the manager gave it last: an update since (a window grown, or cut short
    // for want of memory) is not undone by the one it was created with.
    QTimer::singleShot(200, widget, [widget] {
        if (widget->geometry() != widget->getLplGeometry())
            widget->setGeometry(widget->getLplGeometry());
    });
    QTimer::singleShot(400, widget, [widget, self] {
        widget->setReady(true);
        if (self)
            self->sychronyzeWindowGeometry(widget);
    });
}

void RailWindowsManager::onWindowUpdate(int id, uint showState, QRect geometry, QMargins margins)
{
    WindowAreaWidget *widget = windows.value(id, nullptr);
    if (!widget)
        return;
    widget->setShowState(showState);
    const QRect dpl = geometry.translated(displayOffset);
    QScreen *screen = getScreenByDplGeometryForOsWin(dpl);
    QMargins m;
    if (screen) {
        if (showState != 5) {
            m = widget->getResizeMargins(screen);
            widget->setScaleToScreenScale(screen);
        } else if (margins.left() < 0 && margins.top() < 0) {
            if (dpl.size() != widget->getDplGeometry().size()) {
                m = widget->getResizeMargins(screen);
                widget->setScaleToScreenScale(screen);
            } else {
                m = widget->getResizeMargins(widget->getScale());
            }
        } else {
            m = widget->updateResizeMargins(screen, margins);
            widget->setScaleToScreenScale(screen);
        }
        fitResizeMarginToWorkArea(m, dpl, screen);
    }
    widget->setCurrentResizeMargins(m);
    const QRect wantedTotal = boundedToDesktop(dpl.marginsAdded(m));
    const QRect dplTotal = withinBudget(id, wantedTotal);
    // A window cut short keeps what the server gave it, for when room frees.
    if (budget.isCut(id))
        cutWindows.insert(id, qMakePair(dpl, wantedTotal));
    else
        cutWindows.remove(id);
    QPoint offset;
    if (showState != 5 || getOffsetToMoveWindowIntoScreens(dpl, offset)) {
        showAt(widget, dpl, dplTotal);
    } else {
        placeWindowIntoScreen(widget, dpl, nullptr);
    }

    if (moveSizeType != 0 && moveSizeWindowId == id) {
        keyStepPending = false;
        if (dpl.size() != moveSizeGeometry.size()
            && (moveSizeType == int(MST::Move) || moveSizeType == int(MST::KeyMove))) {
            const QRect old = moveSizeGeometry;
            const QPoint oldCursor = moveSizeCursorPos;
            moveSizeGeometry = dpl;
            moveSizeCursorPos = QPoint(dpl.left() + (oldCursor.x() - old.left()) * dpl.width() / qMax(1, old.width()),
                                       dpl.top() + (oldCursor.y() - old.top()));
            moveSizeScale = widget->getScale();
        }
    }
    // A window that shrank leaves room; one held back may fit at its new size.
    showReleased();
}

void RailWindowsManager::onWindowDelete(int id)
{
    WindowAreaWidget *widget = windows.take(id);
    if (!widget)
        return;
    budget.remove(id);
    cutWindows.remove(id);
    widget->removeEventFilter(this);
    widget->hide();
    widget->deleteLater();
    showReleased();
}

QRect RailWindowsManager::withinBudget(int id, const QRect &dplTotal)
{
    const qint64 wanted = RailWindowBudget::pixelsOf(dplTotal);
    const qint64 granted = budget.resize(id, wanted);
    if (!budget.isShown(id) || granted >= wanted)
        return dplTotal;
    // A shown window that grows past what the others leave keeps a bounded size:
    // its top-left part is shown.
    const QRect kept = RailWindowBudget::cropped(dplTotal, granted);
    WLog_DBG(TAG, "window %d shown at %dx%d instead of %dx%d: the windows' memory is taken", id, kept.width(),
             kept.height(), dplTotal.width(), dplTotal.height());
    return kept;
}

void RailWindowsManager::tellHeldBack(int id, QSize size)
{
    if (heldBackTold) {
        WLog_DBG(TAG, "window %d (%dx%d) held back: the windows' memory is taken", id, size.width(), size.height());
        return;
    }
    heldBackTold = true;
    WLog_WARN(TAG,
              "RemoteApp windows hold %lld of %lld pixels: window %d (%dx%d) held back until other windows leave "
              "room",
              static_cast<long long>(budget.usedPixels()), static_cast<long long>(budget.capacityPixels()), id,
              size.width(), size.height());
    Q_EMIT windowsHeldBack();
}

bool RailWindowsManager::showAt(WindowAreaWidget *widget, const QRect &dpl, const QRect &dplTotal)
{
    QScreen *totalScreen = getScreenByDplGeometryForOsWin(dplTotal);
    const QRect lpl = totalScreen ? HiDpi::mapGeometryToDPR(dplTotal, totalScreen) : QRect();
    if (!totalScreen || !lpl.isValid())
        return false;
    const QRect sessionTotal = dplTotal.translated(-displayOffset);
    widget->setDplGeometry(dpl);
    widget->setMouseOffset(sessionTotal.topLeft() + imageOffset);
    widget->setLplGeometry(lpl);
    widget->setMonitorArea(sessionTotal);
    widget->setGeometry(lpl);
    widget->setGeometry(lpl);
    return true;
}

void RailWindowsManager::showReleased()
{
    // Once the orders queued now are taken in: a server that closes many windows at once
    // frees their room for the windows that stay, not for windows it closes next.
    if (!releaseTimer.isActive())
        releaseTimer.start();
}

void RailWindowsManager::releaseWaiting()
{
    QList<int> grown;
    for (int id : budget.releasable(&grown)) {
        WindowAreaWidget *widget = windows.value(id, nullptr);
        if (!widget)
            continue;
        WLog_INFO(TAG, "window %d shown: other windows left room", id);
        widget->setMark(1);
        onWindowShowStateChange(id, widget->getShowState());
    }
    // A window cut short takes the size the server gave it, now that it fits.
    for (int id : qAsConst(grown)) {
        WindowAreaWidget *widget = windows.value(id, nullptr);
        const QPair<QRect, QRect> wanted = cutWindows.take(id);
        if (!widget || wanted.second.isEmpty())
            continue;
        const QRect dplTotal = wanted.second;
        if (showAt(widget, wanted.first, dplTotal))
            WLog_INFO(TAG, "window %d given its size of %dx%d: other windows left room", id, dplTotal.width(),
                      dplTotal.height());
    }
}

void RailWindowsManager::onWindowTitleChange(int id, const QString &title)
{
    if (WindowAreaWidget *widget = windows.value(id, nullptr))
        widget->setWindowTitle(title);
}

void RailWindowsManager::onWindowFlagsChange(int id, Qt::WindowFlags flags, uint)
{
    WindowAreaWidget *widget = windows.value(id, nullptr);
    if (!widget || widget->windowFlags() == flags)
        return;
    const bool visible = widget->isVisible();
    widget->setWindowFlags(flags);
    if (visible)
        widget->show();
}

void RailWindowsManager::onWindowShowStateChange(int id, uint state)
{
    WindowAreaWidget *widget = windows.value(id, nullptr);
    if (!widget)
        return;
    // Kept for a window held back, which takes it up once it is shown.
    widget->setShowState(state);
    if (budget.isHeldBack(id))
        return;
    switch (state) {
    case 0:
        if (widget->isVisible())
            widget->hide();
        break;
    case 2:
        if (!widget->isMinimized())
            widget->showMinimized();
        break;
    case 3:
        if (!widget->isMaximized())
            widget->showNormal();
        break;
    case 5:
        if (!widget->isVisible() || widget->isMinimized() || widget->isMaximized() || widget->isFullScreen())
            widget->showNormal();
        break;
    default:
        break;
    }
}

void RailWindowsManager::onActiveWindowIdChange(int id)
{
    activeWindowId = id;
    if (WindowAreaWidget *widget = windows.value(id, nullptr))
        widget->raise();
}

void RailWindowsManager::onMinMaxInfoRecieve(int id, int, int, int, int, int minTrackWidth, int minTrackHeight,
                                             int maxTrackWidth, int maxTrackHeight)
{
    WindowAreaWidget *widget = windows.value(id, nullptr);
    if (!widget)
        return;
    widget->setProperty("RailMaximumSize", QSize(maxTrackWidth, maxTrackHeight));
    widget->setProperty("RailMinimumSize", QSize(minTrackWidth, minTrackHeight));
}

// -- z-order and focus ----------------------------------------------------------------

void RailWindowsManager::onZOrderChange(QVector<int> ids, bool completed)
{
    if (!completed) {
        pendingZOrder.clear();
        return;
    }
    pendingZOrder = ids;
    if (!zOrderApplied) {
        scheduleApplyZOrder();
    } else if (localStateChangeSent) {
        localStateChangeSent = false;
    } else {
        scheduleApplyZOrder();
    }
}

void RailWindowsManager::executeApplyZOrder()
{
    zOrderApplied = true;
    applyZOrder(pendingZOrder);
}

void RailWindowsManager::scheduleApplyZOrder()
{
    zOrderTimer.start();
}

void RailWindowsManager::cancelApplyZOrder()
{
    if (zOrderTimer.isActive())
        zOrderTimer.stop();
}

void RailWindowsManager::applyZOrder(const QVector<int> &ids)
{
    cancelApplyZOrder();
    for (auto it = ids.crbegin(); it != ids.crend(); ++it) {
        WindowAreaWidget *widget = windows.value(*it, nullptr);
        if (widget && widget->isVisible() && widget->isMinimized() && widget->windowHandle())
            widget->windowHandle()->raise();
    }
}

void RailWindowsManager::checkWindowFocus(QWindow *window)
{
    int id = -1;
    for (WindowAreaWidget *w : qAsConst(windows))
        if (window && w->windowHandle() == window)
            id = w->getWindowId();
    WLog_DBG(TAG, "%s windowId: %d, activeWindowId: %d", Q_FUNC_INFO, id, activeWindowId);
    if (id != -1 && activeWindowId == -1)
        Q_EMIT clientActivateSent(id, true);
    else if (id == -1 && activeWindowId != -1)
        Q_EMIT clientActivateSent(activeWindowId, false);
}

// -- placement ------------------------------------------------------------------------

void RailWindowsManager::placeWindowIntoScreen(WindowAreaWidget *widget, const QRect &dpl, const QScreen *screen)
{
    if (!widget)
        return;
    if (!screen)
        screen = getScreenByDplGeometryForOsWin(dpl);
    if (!screen)
        screen = getScreenNearestToWindow(dpl);
    if (!screen)
        screen = QGuiApplication::primaryScreen();
    const QMargins m = widget->getResizeMargins(screen);
    QRect r = dpl;
    fitWindowGeometryIntoScreen(r, screen);
    Q_EMIT clientWindowGeometrySent(widget->getWindowId(), r.marginsAdded(m).translated(-displayOffset));
}

bool RailWindowsManager::sychronyzeWindowGeometry(WindowAreaWidget *widget)
{
    if (!widget || budget.isHeldBack(widget->getWindowId()) || moveSizeType != 0 || !widget->ready() || widget->geometry() == widget->getLplGeometry())
        return false;
    QScreen *screen = nullptr;
    const QRect current = widget->geometry();
    const QRect t = getDplGeometry(current, &screen);
    if (!screen)
        return false;
    const bool movedOnly = current.size() == widget->getLplGeometry().size();
    QRect a;
    if (movedOnly) {
        const QMargins m = widget->getResizeMargins(widget->getScale());
        a = QRect(t.topLeft() + QPoint(m.left(), m.top()), widget->getDplGeometry().size()).marginsAdded(m);
    } else {
        a = t;
    }
    QPoint offset;
    if (!getOffsetToMoveWindowIntoScreens(a, offset)) {
        const QMargins m = widget->getResizeMargins(getScreenByDplGeometryForOsWin(a));
        placeWindowIntoScreen(widget, a.marginsRemoved(m), nullptr);
        return true;
    }
    QRect n;
    int newScale;
    if (movedOnly) {
        const QPoint shift = HiDpi::mapPositionFromDPR(current.topLeft() - widget->getLplGeometry().topLeft(), screen);
        n = widget->getDplGeometry().translated(shift).translated(offset);
        newScale = widget->getScale();
        a = n.marginsAdded(widget->getResizeMargins(newScale));
    } else {
        a = a.translated(offset);
        QScreen *aScreen = getScreenByDplGeometryForOsWin(a);
        n = a.marginsRemoved(widget->getResizeMargins(aScreen));
        newScale = scaleOf(aScreen);
    }
    if (offset.isNull()) {
        widget->setLplGeometry(HiDpi::mapGeometryToDPR(a, getScreenByDplGeometryForOsWin(a)));
        widget->setDplGeometry(n);
        widget->setScale(newScale);
    }
    widget->setMonitorArea(a.translated(-displayOffset));
    Q_EMIT clientWindowGeometrySent(widget->getWindowId(), a.translated(-displayOffset));
    return true;
}

// -- screen geometry --------------------------------------------------------------------

QScreen *RailWindowsManager::getScreenByDplGeometryForOsWin(const QRect &r)
{
    QScreen *best = nullptr;
    qint64 bestArea = 0;
    for (QScreen *s : QGuiApplication::screens()) {
        const QRect i = screenDpl(s) & r;
        const qint64 area = i.isEmpty() ? 0 : qint64(i.width()) * i.height();
        if (area > bestArea) {
            bestArea = area;
            best = s;
        }
    }
    return best;
}

QScreen *RailWindowsManager::getScreenByDplGeometry(const QRect &r)
{
    return getScreenByDplGeometryForOsWin(r);
}

QScreen *RailWindowsManager::getScreenByDplPoint(const QPoint &p)
{
    for (QScreen *s : QGuiApplication::screens())
        if (screenDpl(s).contains(p))
            return s;
    return nullptr;
}

QScreen *RailWindowsManager::getScreenByLplPoint(const QPoint &p)
{
    const QList<QScreen *> screens = QGuiApplication::screens();
    for (QScreen *s : screens)
        if (s->geometry().contains(p))
            return s;
    for (QScreen *s : screens)
        if (s->geometry().contains(p - QPoint(1, 0)) || s->geometry().contains(p - QPoint(0, 1)))
            return s;
    for (QScreen *s : screens)
        if (s->geometry().contains(p - QPoint(1, 1)))
            return s;
    return nullptr;
}

QScreen *RailWindowsManager::getScreenNearestToWindow(const QRect &r)
{
    QScreen *best = nullptr;
    qint64 bestDistance = 0;
    for (QScreen *s : QGuiApplication::screens()) {
        const QRect sd = screenDpl(s);
        const qint64 dx = (r.left() + r.right()) / 2 - (sd.left() + sd.right()) / 2;
        const qint64 dy = (r.top() + r.bottom()) / 2 - (sd.top() + sd.bottom()) / 2;
        const qint64 d = dx * dx + dy * dy;
        if (!best || d < bestDistance) {
            best = s;
            bestDistance = d;
        }
    }
    return best;
}

QPoint RailWindowsManager::getDplPoint(const QPoint &lpl)
{
    QScreen *s = getScreenByLplPoint(lpl);
    return s ? HiDpi::mapPositionFromDPR(lpl, s) : QPoint(0, 0);
}

QPoint RailWindowsManager::getLplPoint(const QPoint &dpl)
{
    return HiDpi::mapPositionToDPR(dpl, getScreenByDplPoint(dpl));
}

QRect RailWindowsManager::getDplGeometry(const QRect &lpl, QScreen **screen)
{
    for (QScreen *s : QGuiApplication::screens()) {
        const QRect d = HiDpi::mapGeometryFromDPR(lpl, s);
        if (getScreenByDplGeometryForOsWin(d) == s) {
            if (screen)
                *screen = s;
            return d;
        }
    }
    if (screen)
        *screen = nullptr;
    return lpl;
}

QRect RailWindowsManager::getLplGeometry(const QRect &dpl, QScreen **screen)
{
    QScreen *s = getScreenByDplGeometryForOsWin(dpl);
    if (screen)
        *screen = s;
    if (!s)
        return QRect(0, 0, -1, -1);
    return HiDpi::mapGeometryToDPR(dpl, s);
}

QRect RailWindowsManager::getDplTotalGeometry(WindowAreaWidget *widget, const QRect &dpl) const
{
    return widget ? dpl.marginsAdded(widget->getResizeMargins(getScreenByDplGeometryForOsWin(dpl))) : dpl;
}

void RailWindowsManager::setScreenWorkAreas(QList<QPair<QRect, QRect>> &&areas)
{
    screenWorkAreas = std::move(areas);
    qint64 largest = 0;
    for (auto &pair : screenWorkAreas) {
        pair.first.translate(displayOffset);
        pair.second.translate(displayOffset);
        largest = qMax(largest, RailWindowBudget::pixelsOf(pair.first));
    }
    if (largest == 0)
        return;
    // The windows' memory follows the screens: the same number of desktops at every
    // resolution, within a share of the memory this process may use.
    const qint64 usable = RailWindowBudget::usableMemoryBytes();
    const qint64 bytes = RailWindowBudget::bufferBytesFor(largest, usable);
    budget.setBufferBytes(bytes);
    WLog_INFO(TAG,
              "RemoteApp windows may take %lld MiB, here and in the X server (%lld desktops of %lld pixels at "
              "%lld bytes, the process may use %lld MiB)",
              static_cast<long long>(bytes >> 20), static_cast<long long>(RailWindowBudget::kDesktops),
              static_cast<long long>(largest), static_cast<long long>(RailWindowBudget::kBytesPerPixel),
              static_cast<long long>(usable >> 20));
    showReleased();
}

QList<QPair<QRect, QRect>> RailWindowsManager::localScreenWorkAreas(const QPoint &offset)
{
    QList<QPair<QRect, QRect>> areas;
    for (QScreen *s : QGuiApplication::screens()) {
        const QRect screen = screenDpl(s);
        QRect work = HiDpi::mapGeometryFromDPR(s->availableGeometry(), s) & screen;
        if (work.isEmpty())
            work = screen;
        areas.append({screen.translated(-offset), work.translated(-offset)});
    }
    return areas;
}

QRect RailWindowsManager::getWorkArea(const QScreen *screen) const
{
    const QRect sd = screen ? screenDpl(screen) : QRect();
    for (const auto &pair : screenWorkAreas)
        if (pair.first == sd)
            return pair.second;
    return sd;
}

void RailWindowsManager::fitWindowGeometryIntoScreen(QRect &r, const QScreen *screen) const
{
    const QRect w = getWorkArea(screen);
    if (r.bottom() - r.top() > w.bottom() - w.top())
        r.setBottom(r.top() + (w.bottom() - w.top()));
    if (r.right() - r.left() > w.right() - w.left())
        r.setRight(r.left() + (w.right() - w.left()));
    if (r.top() < w.top())
        r.moveTop(w.top());
    if (r.bottom() > w.bottom())
        r.moveBottom(w.bottom());
    if (r.left() < w.left())
        r.moveLeft(w.left());
    if (r.right() > w.right())
        r.moveRight(w.right());
}

void RailWindowsManager::fitResizeMarginToWorkArea(QMargins &m, const QRect &r, const QScreen *screen) const
{
    const QRect x = r.marginsAdded(m) & getWorkArea(screen);
    if (x.isEmpty()) {
        m = QMargins();
        return;
    }
    const int left = r.left() - x.left(), right = x.right() - r.right();
    const int top = r.top() - x.top(), bottom = x.bottom() - r.bottom();
    if (left >= 0)
        m.setLeft(left);
    if (right >= 0)
        m.setRight(right);
    if (top >= 0)
        m.setTop(top);
    if (bottom >= 0)
        m.setBottom(bottom);
}

QList<QRect> RailWindowsManager::getOffScreenRects(const QRect &r, QScreen *screen)
{
    return getOffScreenRects(r, screenDpl(screen));
}

QList<QRect> RailWindowsManager::getOffScreenRects(const QRect &R, const QRect &sd)
{
    if (sd.contains(R))
        return {};
    const QRect I = R & sd;
    if (I.isEmpty())
        return {R};
    auto rect = [](int l, int t, int r, int b) { return QRect(QPoint(l, t), QPoint(r, b)); };
    const QRect topBand = rect(R.left(), R.top(), R.right(), I.top() - 1);
    const QRect bottomBand = rect(R.left(), I.bottom() + 1, R.right(), R.bottom());
    const QRect leftBand = rect(R.left(), R.top(), I.left() - 1, R.bottom());
    const QRect rightBand = rect(I.right() + 1, R.top(), R.right(), R.bottom());
    const QRect topMiddle = rect(I.left(), R.top(), I.right(), I.top() - 1);
    const QRect bottomMiddle = rect(I.left(), I.bottom() + 1, I.right(), R.bottom());
    const QRect leftMiddle = rect(R.left(), I.top(), I.left() - 1, I.bottom());
    const QRect rightMiddle = rect(I.right() + 1, I.top(), R.right(), I.bottom());
    const QRect topLeft = rect(R.left(), R.top(), I.left() - 1, I.top() - 1);
    const QRect topRight = rect(I.right() + 1, R.top(), R.right(), I.top() - 1);
    const QRect bottomLeft = rect(R.left(), I.bottom() + 1, I.left() - 1, R.bottom());
    const QRect bottomRight = rect(I.right() + 1, I.bottom() + 1, R.right(), R.bottom());
    const QRect leftUpper = rect(R.left(), R.top(), I.left() - 1, I.bottom());
    const QRect leftLower = rect(R.left(), I.top(), I.left() - 1, R.bottom());
    const QRect rightUpper = rect(I.right() + 1, R.top(), R.right(), I.bottom());
    const QRect rightLower = rect(I.right() + 1, I.top(), R.right(), R.bottom());
    const QRect topLeftPart = rect(R.left(), R.top(), I.right(), I.top() - 1);
    const QRect topRightPart = rect(I.left(), R.top(), R.right(), I.top() - 1);
    const QRect bottomLeftPart = rect(R.left(), I.bottom() + 1, I.right(), R.bottom());
    const QRect bottomRightPart = rect(I.left(), I.bottom() + 1, R.right(), R.bottom());

    const bool l = R.left() != I.left(), t = R.top() != I.top(), r = R.right() != I.right(),
               b = R.bottom() != I.bottom();
    const int key = (l ? 8 : 0) | (t ? 4 : 0) | (r ? 2 : 0) | (b ? 1 : 0);
    switch (key) {
    case 0b0001: return {bottomBand};
    case 0b0010: return {rightBand};
    case 0b0011: return {rightUpper, bottomRight, bottomLeftPart, rightBand, bottomBand};
    case 0b0100: return {topBand};
    case 0b0101: return {topBand, bottomBand};
    case 0b0110: return {topLeftPart, topRight, rightLower, topBand, rightBand};
    case 0b0111: return {topBand, bottomBand, rightMiddle, rightBand};
    case 0b1000: return {leftBand};
    case 0b1001: return {leftUpper, bottomRightPart, bottomLeft, leftBand, bottomBand};
    case 0b1100: return {topLeft, topRightPart, leftLower, topBand, leftBand};
    case 0b1101: return {topBand, bottomBand, leftMiddle, leftBand};
    case 0b1010: return {leftBand, rightBand};
    case 0b1011: return {leftBand, rightBand, bottomMiddle, bottomBand};
    case 0b1110: return {leftBand, rightBand, topMiddle, topBand};
    case 0b1111: return {leftBand, rightBand, topMiddle, topBand, bottomMiddle, bottomBand};
    default: return {};
    }
}

QList<QRect> RailWindowsManager::getOffScreenRectList(const QRect &r)
{
    QList<QRect> pieces{r};
    for (QScreen *s : QGuiApplication::screens()) {
        QList<QRect> next;
        for (const QRect &p : qAsConst(pieces))
            next += getOffScreenRects(p, s);
        pieces = next;
    }
    return pieces;
}

QList<QPoint> RailWindowsManager::getOffsetsToMoveDplRectIntoScreen(const QRect &p, QScreen *screen)
{
    return getOffsetsToMoveDplRectIntoScreen(p, screenDpl(screen));
}

QList<QPoint> RailWindowsManager::getOffsetsToMoveDplRectIntoScreen(const QRect &p, const QRect &sd)
{
    const QRect e = sd.adjusted(-1, -1, 1, 1);
    if (!e.intersects(p))
        return {};
    QList<QPoint> out;
    if (p.right() < sd.left())
        out << QPoint(p.width(), 0);
    else if (sd.right() < p.left())
        out << QPoint(-p.width(), 0);
    else if (p.bottom() < sd.top())
        out << QPoint(0, p.height());
    else if (sd.bottom() < p.top())
        out << QPoint(0, -p.height());
    if (p.contains(e.topLeft()))
        out << QPoint(sd.left() - p.left(), sd.top() - p.top());
    if (p.contains(e.topRight()))
        out << QPoint(sd.right() - p.right(), sd.top() - p.top());
    if (p.contains(e.bottomLeft()))
        out << QPoint(sd.left() - p.left(), sd.bottom() - p.bottom());
    if (p.contains(e.bottomRight()))
        out << QPoint(sd.right() - p.right(), sd.bottom() - p.bottom());
    return out;
}

bool RailWindowsManager::getOffsetToMoveWindowIntoScreens(const QRect &r, QPoint &offset)
{
    const QList<QRect> pieces = getOffScreenRectList(r);
    if (pieces.isEmpty()) {
        offset = QPoint(0, 0);
        return true;
    }
    QList<QPoint> candidates;
    for (QScreen *s : QGuiApplication::screens())
        for (const QRect &p : pieces)
            candidates += getOffsetsToMoveDplRectIntoScreen(p, s);
    std::stable_sort(candidates.begin(), candidates.end(),
                     [](const QPoint &a, const QPoint &b) { return a.manhattanLength() < b.manhattanLength(); });
    for (const QPoint &c : qAsConst(candidates)) {
        if (getOffScreenRectList(r.translated(c)).isEmpty()) {
            offset = c;
            return true;
        }
    }
    return false;
}

bool RailWindowsManager::getOffsetToMoveWidgetIntoScreens(WindowAreaWidget *, const QRect &r, QPoint &offset, bool)
{
    return getOffsetToMoveWindowIntoScreens(r, offset);
}

namespace {
// Steps 2 to 5 of the rescaling: the rectangle @p r rescaled from @p startScale to the scale of
// its screen @p screen; false when the result does not lie on that screen.
bool rescaled(const QRect &start, const QPoint &cursor, int startScale, const QRect &r, QScreen *screen, QRect &q,
              int &gx)
{
    const int n = WindowAreaWidget::screenScale(screen);
    const int width = qMax(1, start.width());
    const int ox = r.width() * (cursor.x() - start.left()) / width;
    const int w = qRound(double(qRound(double(r.width()) * n)) / startScale);
    const int h = qRound(double(qRound(double(r.height()) * n)) / startScale);
    gx = (cursor.x() - start.left()) * w / width;
    q = QRect(r.left() + ox - gx, r.top(), w, h);
    return RailWindowsManager::getScreenByDplGeometryForOsWin(q) == screen;
}
} // namespace

bool RailWindowsManager::updateGeometryIfScreenChanges(const QRect &start, const QPoint &cursor, int startScale,
                                                       QRect &r, QPoint &newCursor)
{
    QScreen *s = getScreenByDplGeometryForOsWin(r);
    if (!s || startScale <= 0 || scaleOf(s) == startScale)
        return false;
    QRect q;
    int gx = 0;
    if (!rescaled(start, cursor, startScale, r, s, q, gx))
        return false;
    r = q;
    newCursor = QPoint(q.left() + gx, cursor.y() + q.top() - start.top());
    return true;
}

bool RailWindowsManager::updateGeometryIfScreenChangesValidated(WindowAreaWidget *, const QRect &start,
                                                                const QPoint &cursor, int startScale, QRect &r)
{
    QScreen *s = getScreenByDplGeometryForOsWin(r);
    if (s && startScale > 0 && scaleOf(s) != startScale) {
        QRect q;
        int gx = 0;
        if (rescaled(start, cursor, startScale, r, s, q, gx)) {
            QPoint o2;
            if (!getOffsetToMoveWindowIntoScreens(q, o2))
                return false;
            QRect moved = r.translated(o2);
            QPoint unused;
            if (!updateGeometryIfScreenChanges(start, cursor, startScale, moved, unused))
                return false;
            if (moved.size() != q.size())
                return false;
            r = q;
            return true;
        }
    }
    QPoint o3;
    if (!getOffsetToMoveWindowIntoScreens(r, o3))
        return false;
    QRect moved = r.translated(o3);
    QPoint unused;
    return !updateGeometryIfScreenChanges(start, cursor, startScale, moved, unused);
}

bool RailWindowsManager::canWindowToMoveIntoScreens(WindowAreaWidget *, const QRect &start, const QPoint &cursor,
                                                    int startScale, const QRect &r, QRect &out)
{
    QPoint o;
    if (!getOffsetToMoveWindowIntoScreens(r, o))
        return false;
    QRect moved = r.translated(o);
    QPoint unused;
    QRect probe = moved;
    if (updateGeometryIfScreenChanges(start, cursor, startScale, probe, unused))
        return false;
    out = moved;
    return true;
}

// -- local move and size -----------------------------------------------------------------

int RailWindowsManager::getMoveSizeType(WindowAreaWidget *widget, const QPoint &p)
{
    if (!widget)
        return 0;
    const QRect f = widget->getDplGeometry().marginsAdded(widget->getCurrentResizeMargins());
    if (!f.contains(p) || widget->getDplClientArea().contains(p))
        return 0;
    const int m = WindowAreaWidget::getStandartResizeMarginSize(widget->getScale());
    if (f.adjusted(m, m, -m, -m).contains(p))
        return int(MST::Move);
    auto in = [&p](int l, int t, int r, int b) { return p.x() >= l && p.x() <= r && p.y() >= t && p.y() <= b; };
    if (in(f.left(), f.top(), f.left() + 2 * m - 1, f.top() + m - 1))
        return int(MST::TopLeft);
    if (in(f.right() - 2 * m + 1, f.top(), f.right(), f.top() + m - 1))
        return int(MST::TopRight);
    if (in(f.left(), f.bottom() - m + 1, f.left() + 2 * m - 1, f.bottom()))
        return int(MST::BottomLeft);
    if (in(f.right() - 2 * m + 1, f.bottom() - m + 1, f.right(), f.bottom()))
        return int(MST::BottomRight);
    if (in(f.left(), f.top(), f.right(), f.top() + m - 1))
        return int(MST::Top);
    if (in(f.left(), f.top(), f.left() + m - 1, f.bottom()))
        return int(MST::Left);
    if (in(f.right() - m + 1, f.top(), f.right(), f.bottom()))
        return int(MST::Right);
    if (in(f.left(), f.bottom() - m + 1, f.right(), f.bottom()))
        return int(MST::Bottom);
    return 0;
}

int RailWindowsManager::convertToMoveSizeTypeValue(QKeyEvent *event)
{
    if (!event)
        return 0;
    if (event->matches(QKeySequence::MoveToNextChar))
        return int(MST::Right);
    if (event->matches(QKeySequence::MoveToPreviousChar))
        return int(MST::Left);
    if (event->matches(QKeySequence::MoveToNextLine))
        return int(MST::Bottom);
    if (event->matches(QKeySequence::MoveToPreviousLine))
        return int(MST::Top);
    return 0;
}

bool RailWindowsManager::upgradeGeometryChangeSubType(Rail::MoveSizeType arrow)
{
    for (const Upgrade &u : upgradeType) {
        if (u.current == geometryChangeSubType && u.arrow == int(arrow)) {
            geometryChangeSubType = u.next;
            return true;
        }
    }
    return false;
}

void RailWindowsManager::changeGeometry(QPoint &pos, QSize &size, Rail::MoveSizeType type, const QPoint &d)
{
    const int t = int(type);
    if (isLeftType(t)) {
        pos.rx() += d.x();
        size.rwidth() -= d.x();
    }
    if (isTopType(t)) {
        pos.ry() += d.y();
        size.rheight() -= d.y();
    }
    if (isRightType(t))
        size.rwidth() += d.x();
    if (isBottomType(t))
        size.rheight() += d.y();
    if (type == MST::Move || type == MST::KeyMove)
        pos += d;
}

void RailWindowsManager::applyRailWidgetConstraints(QPoint &pos, QSize &size, MonitorAreaWidget *widget)
{
    if (!widget)
        return;
    const QSize maxSize = widget->property("RailMaximumSize").toSize();
    const QSize minSize = widget->property("RailMinimumSize").toSize();
    const QVariant maxV = widget->property("RailMaximumSize"), minV = widget->property("RailMinimumSize");
    if (!maxV.isValid() || !minV.isValid() || maxSize.width() < 0 || maxSize.height() < 0 || minSize.width() < 0
        || minSize.height() < 0)
        return;
    const QRect current = HiDpi::mapGeometryFromDPR(widget->geometry(), widget->screen());
    if (size.width() < minSize.width() || size.width() > maxSize.width()) {
        size.setWidth(current.width());
        pos.setX(current.left());
    }
    if (size.height() < minSize.height() || size.height() > maxSize.height()) {
        size.setHeight(current.height());
        pos.setY(current.top());
    }
}

QPoint RailWindowsManager::getCursorPositionForGeometryChangeBySize(const QRect &r, Rail::MoveSizeType sub)
{
    const int cx = r.left() + r.width() / 2, cy = r.top() + r.height() / 2;
    switch (sub) {
    case MST::Left: return QPoint(r.left(), cy);
    case MST::Right: return QPoint(r.right() + 1, cy);
    case MST::Top: return QPoint(cx, r.top());
    case MST::TopRight: return QPoint(r.right() + 1, r.top());
    case MST::Bottom: return QPoint(cx, r.bottom() + 1);
    case MST::BottomLeft: return QPoint(r.left(), r.bottom() + 1);
    case MST::BottomRight: return QPoint(r.right() + 1, r.bottom() + 1);
    default: return QPoint(r.left(), r.top());
    }
}

QPoint RailWindowsManager::getCursorPositionForGeometryChangeByMove(const QRect &r, QScreen *screen)
{
    return QPoint(r.left() + r.width() / 2, r.top() + (scaleOf(screen) >= 150 ? 25 : 14));
}

void RailWindowsManager::setCursorPosition(const QPoint &dpl)
{
    QScreen *screen = getScreenByDplPoint(dpl);
    if (!screen)
        return;
    QCursor::setPos(screen, getLplPoint(dpl));
}

void RailWindowsManager::setCursorPosition(MonitorAreaWidget *widget, const QRect &r)
{
    if ((moveSizeType != int(MST::KeyMove) && moveSizeType != int(MST::KeySize))
        || !qobject_cast<WindowAreaWidget *>(widget))
        return;
    QPoint p;
    if (moveSizeType == int(MST::KeySize)) {
        p = getCursorPositionForGeometryChangeBySize(r, MST(geometryChangeSubType));
        moveSizeCursorPos = p;
    } else {
        p = getCursorPositionForGeometryChangeByMove(r, getScreenByDplGeometryForOsWin(r));
    }
    if (HiDpi::mapGeometryFromDPR(widget->geometry(), widget->screen()).contains(p))
        ++ignoredMouseMoves;
    setCursorPosition(p);
}

void RailWindowsManager::onLocalMoveSizeRecieve(int id, bool start, int type, int, int)
{
    WindowAreaWidget *widget = windows.value(id, nullptr);
    if (!widget)
        return;
    if (!start) {
        if (moveSizeType != 0) {
            moveSizeType = 0;
            geometryChangeSubType = 0;
            moveSizeWindowId = 0;
            sychronyzeWindowGeometry(widget);
        }
        return;
    }
    const bool inProgress = moveSizeType != 0;
    moveSizeType = type;
    if (inProgress)
        return;
    geometryChangeSubType = 0;
    moveSizeWindowId = id;
    moveSizeGeometry = widget->getDplGeometry();
    moveSizeScale = widget->getScale();
    if (type == int(MST::KeyMove)) {
        moveSizeCursorPos =
            getCursorPositionForGeometryChangeByMove(moveSizeGeometry, getScreenByDplGeometryForOsWin(moveSizeGeometry));
        setCursorPosition(moveSizeCursorPos);
    } else if (type == int(MST::KeySize)) {
        setCursorPosition(QPoint(moveSizeGeometry.left() + moveSizeGeometry.width() / 2,
                                 moveSizeGeometry.top() + moveSizeGeometry.height() / 2));
    }
    keyStepPending = false;
    if (widget->getResizeMarginsValueType() == WindowAreaWidget::ResizeMarginsValueType::Standard)
        widget->setResizeMarginsValueType(
            getResizeMarginsValueType(widget->getDplGeometry().translated(-displayOffset)));
}

bool RailWindowsManager::handleMouseMove(WindowAreaWidget *widget, QMouseEvent *event)
{
    if (ignoredMouseMoves > 0) {
        --ignoredMouseMoves;
        return true;
    }
    Q_UNUSED(widget);
    WindowAreaWidget *target = windows.value(moveSizeWindowId, nullptr);
    if (!target)
        return false;
    const QPoint p = getDplPoint(event->globalPos());
    const QPoint delta = p - moveSizeCursorPos;
    const int t = moveSizeType == int(MST::KeySize) ? geometryChangeSubType : moveSizeType;
    QPoint pos = moveSizeGeometry.topLeft();
    QSize size = moveSizeGeometry.size();
    changeGeometry(pos, size, MST(t), delta);
    applyRailWidgetConstraints(pos, size, target);
    QRect n(pos, size);
    if (t == int(MST::Move) || t == int(MST::KeyMove)) {
        if (updateGeometryIfScreenChangesValidated(target, moveSizeGeometry, moveSizeCursorPos, moveSizeScale, n)) {
            QPoint o;
            if (getOffsetToMoveWindowIntoScreens(n, o))
                Q_EMIT mouseMoved(p + o - displayOffset + imageOffset);
        } else {
            QRect rescaledRect = n;
            QPoint unused;
            updateGeometryIfScreenChanges(moveSizeGeometry, moveSizeCursorPos, moveSizeScale, rescaledRect, unused);
            if (rescaledRect != n) {
                QMouseEvent release(QEvent::MouseButtonRelease, event->localPos(), event->windowPos(),
                                    event->screenPos(), Qt::LeftButton, Qt::NoButton, event->modifiers());
                QCoreApplication::sendEvent(target, &release);
                placeWindowIntoScreen(target, rescaledRect, nullptr);
            }
        }
    } else if (getOffScreenRectList(n).isEmpty()) {
        Q_EMIT mouseMoved(p - displayOffset + imageOffset);
    }
    return true;
}

bool RailWindowsManager::eventFilterKeyPress(MonitorAreaWidget *widget, QKeyEvent *event)
{
    auto *w = qobject_cast<WindowAreaWidget *>(widget);
    if (moveSizeType == 0 || !w || w->getWindowId() != moveSizeWindowId)
        return false;
    const int arrow = convertToMoveSizeTypeValue(event);
    if (arrow == 0)
        return false;
    const QRect g = w->getDplGeometry();
    QPoint o1;
    if (!getOffsetToMoveWindowIntoScreens(g, o1))
        return true;
    QRect n = g;
    if (moveSizeType == int(MST::KeyMove)) {
        switch (MST(arrow)) {
        case MST::Left: n.translate(-kKeyStep, 0); break;
        case MST::Right: n.translate(kKeyStep, 0); break;
        case MST::Top: n.translate(0, -kKeyStep); break;
        default: n.translate(0, kKeyStep); break;
        }
        if (!updateGeometryIfScreenChangesValidated(w, moveSizeGeometry, moveSizeCursorPos, moveSizeScale, n))
            return true;
    } else if (moveSizeType == int(MST::KeySize)) {
        if (upgradeGeometryChangeSubType(MST(arrow))) {
            setCursorPosition(w, g);
            return false;
        }
        const int sub = geometryChangeSubType;
        if (arrow == int(MST::Top) && isBottomType(sub))
            n.setBottom(n.bottom() - kKeyStep);
        else if (arrow == int(MST::Top) && isTopType(sub))
            n.setTop(n.top() - kKeyStep);
        else if (arrow == int(MST::Bottom) && isBottomType(sub))
            n.setBottom(n.bottom() + kKeyStep);
        else if (arrow == int(MST::Bottom) && isTopType(sub))
            n.setTop(n.top() + kKeyStep);
        else if (arrow == int(MST::Left) && isLeftType(sub))
            n.setLeft(n.left() - kKeyStep);
        else if (arrow == int(MST::Left) && isRightType(sub))
            n.setRight(n.right() - kKeyStep);
        else if (arrow == int(MST::Right) && isLeftType(sub))
            n.setLeft(n.left() + kKeyStep);
        else if (arrow == int(MST::Right) && isRightType(sub))
            n.setRight(n.right() + kKeyStep);
    } else if (moveSizeType == int(MST::Move)) {
        if (!updateGeometryIfScreenChangesValidated(w, moveSizeGeometry, moveSizeCursorPos, moveSizeScale, n))
            return true;
    }
    QPoint o2;
    if (!getOffsetToMoveWindowIntoScreens(n, o2))
        return true;
    if (o1.manhattanLength() < o2.manhattanLength() || keyStepPending)
        return true;
    keyStepPending = true;
    setCursorPosition(w, n);
    return false;
}

bool RailWindowsManager::eventFilter(QObject *object, QEvent *event)
{
    auto *monitor = qobject_cast<MonitorAreaWidget *>(object);
    if (!monitor)
        return QObject::eventFilter(object, event);
    auto *widget = qobject_cast<WindowAreaWidget *>(object);
    switch (event->type()) {
    case QEvent::MouseButtonPress: {
        auto *e = static_cast<QMouseEvent *>(event);
        if (e->button() == Qt::LeftButton && moveSizeType == 0 && widget) {
            moveSizeCursorPos = getDplPoint(e->globalPos());
            const int t = getMoveSizeType(widget, moveSizeCursorPos);
            if (t != 0)
                onLocalMoveSizeRecieve(widget->getWindowId(), true, t, 0, 0);
        }
        return false;
    }
    case QEvent::MouseButtonRelease: {
        auto *e = static_cast<QMouseEvent *>(event);
        if (e->button() == Qt::LeftButton && moveSizeType != 0 && widget)
            onLocalMoveSizeRecieve(widget->getWindowId(), false, moveSizeType, 0, 0);
        return false;
    }
    case QEvent::MouseMove:
        if (moveSizeType != 0)
            return handleMouseMove(widget, static_cast<QMouseEvent *>(event));
        return false;
    case QEvent::KeyPress:
        if (moveSizeType != 0)
            return eventFilterKeyPress(monitor, static_cast<QKeyEvent *>(event));
        return false;
    case QEvent::Move:
    case QEvent::Resize:
        return widget ? sychronyzeWindowGeometry(widget) : false;
    case QEvent::Close:
        if (widget && windows.value(widget->getWindowId()) == widget && widget->getWindowId() != -1) {
            Q_EMIT clientSystemCommandSent(widget->getWindowId(), kScClose);
            event->ignore();
            return true;
        }
        return false;
    case QEvent::WindowStateChange:
        if (widget && windows.value(widget->getWindowId()) == widget) {
            if (zOrderApplied && widget->getWindowId() != -1) {
                localStateChangeSent = true;
                const Qt::WindowStates s = widget->windowState();
                if (s & Qt::WindowMinimized)
                    Q_EMIT clientSystemCommandSent(widget->getWindowId(), kScMinimize);
                if (s & Qt::WindowMaximized)
                    Q_EMIT clientSystemCommandSent(widget->getWindowId(), kScMaximize);
                if (!(s & (Qt::WindowMinimized | Qt::WindowMaximized)))
                    Q_EMIT clientSystemCommandSent(widget->getWindowId(), kScRestore);
            }
            return true;
        }
        return false;
    default:
        return QObject::eventFilter(object, event);
    }
}

void connectRailWindows(RailWindowsManager *manager, Rail *rail)
{
    if (!manager || !rail)
        return;
    using M = RailWindowsManager;
    QObject::connect(rail, &Rail::windowCreated, manager, &M::onWindowCreate);
    QObject::connect(rail, &Rail::windowUpdated, manager, &M::onWindowUpdate);
    QObject::connect(rail, &Rail::windowDeleted, manager, &M::onWindowDelete);
    QObject::connect(rail, &Rail::windowTitleChanged, manager, &M::onWindowTitleChange);
    QObject::connect(rail, &Rail::windowFlagsChanged, manager, &M::onWindowFlagsChange);
    QObject::connect(rail, &Rail::windowShowStateChanged, manager, &M::onWindowShowStateChange);
    QObject::connect(rail, &Rail::activeWindowIdChanged, manager, &M::onActiveWindowIdChange);
    QObject::connect(rail, &Rail::zOrderChanged, manager, &M::onZOrderChange);
    QObject::connect(rail, &Rail::localMoveSizeRecieved, manager, &M::onLocalMoveSizeRecieve);
    QObject::connect(rail, &Rail::minMaxInfoRecieved, manager, &M::onMinMaxInfoRecieve);
    QObject::connect(manager, &M::clientSystemCommandSent, rail, &Rail::sendClientSystemCommand);
    QObject::connect(manager, &M::clientActivateSent, rail, &Rail::sendClientActivate);
    QObject::connect(manager, &M::clientWindowMoveSent, rail,
                     qOverload<int, int, int, int, int>(&Rail::sendClientWindowMove));
    QObject::connect(manager, &M::clientWindowGeometrySent, rail,
                     qOverload<int, const QRect &>(&Rail::sendClientWindowMove));
}

void connectRailInput(RailWindowsManager *manager, EntryPoints *engine)
{
    if (!manager || !engine)
        return;
    // The engine is the receivers' context: the calls run queued on its thread, through
    // the same paths as the monitor windows' input (held keys tracked for the forced
    // release, Pause and AltGr handling, wheel steps of at most 255).
    qRegisterMetaType<Qt::MouseButton>("Qt::MouseButton");
    qRegisterMetaType<Qt::MouseButtons>("Qt::MouseButtons");
    using M = RailWindowsManager;
    QObject::connect(manager, &M::mouseMoved, engine, [engine](QPoint pos) { engine->sendMouseMove(pos); });
    QObject::connect(manager, &M::mousePressed, engine,
                     [engine](Qt::MouseButton button) { engine->sendMousePress(button); });
    QObject::connect(manager, &M::mouseReleased, engine,
                     [engine](Qt::MouseButton button) { engine->sendMouseRelease(button); });
    QObject::connect(manager, &M::mouseDoubleClicked, engine, [engine] { engine->sendMousePressRelease(); });
    QObject::connect(manager, &M::mouseWheelScrolled, engine,
                     [engine](int delta, bool vertical, Qt::MouseButtons buttons) {
                         engine->sendMouseWheel(delta, vertical, buttons);
                     });
    QObject::connect(manager, &M::keyPressed, engine, [engine](uint scanCode) {
        if (scanCode != 0)
            engine->keyPress(scanCode);
    });
    QObject::connect(manager, &M::keyReleased, engine, [engine](uint scanCode) {
        if (scanCode != 0)
            engine->keyRelease(scanCode);
    });
}
