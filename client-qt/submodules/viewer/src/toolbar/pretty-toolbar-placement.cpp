// Where the toolbar sits inside its window: centred at the top by default and in full
// screen, anchored to the quarter it was left in otherwise, always inside the window.
#include "pretty-toolbar.h"

#include "toolbar-button.h"
#include "toolbar-main-button.h"

#include <liblog/log.hpp>

#include <QAction>
#include <QScreen>
#include <QtMath>
#include <QSignalBlocker>

namespace {

/** The top-left corner that keeps a tbW x tbH toolbar inside a pW x pH parent. */
QPoint clamped(QPoint p, const QSize &parent, const QSize &toolbar)
{
    if (p.x() < 0)
        p.setX(0);
    else if (p.x() + toolbar.width() > parent.width())
        p.setX(parent.width() - toolbar.width());
    if (p.y() < 0)
        p.setY(0);
    else if (p.y() + toolbar.height() > parent.height())
        p.setY(parent.height() - toolbar.height());
    return p;
}

void logNoParent()
{
    KSTV_LOG(LOG_ERROR, "[toolbar] parentWidget is nullptr. \n");
}

} // namespace

void PrettyToolbar::moveToCenterTop()
{
    QWidget *window = parentWindow();
    if (window == nullptr) {
        logNoParent();
        return;
    }
    setGeometry(window->width() / 2 - width() / 2, 0, width(), height());
}

void PrettyToolbar::moveToolbarForFullscreen()
{
    moveToCenterTop();
    m_fullscreenPlacement = true;
}

void PrettyToolbar::moveToolbarForNormalFromFullscreen()
{
    moveToCenterTop();
    memorizePosition();
}

void PrettyToolbar::moveToolbar(QPoint &delta)
{
    QWidget *window = parentWindow();
    if (window == nullptr) {
        logNoParent();
        return;
    }
    move(clamped(pos() + delta, window->size(), size()));
}

void PrettyToolbar::memorizePosition()
{
    if (!m_mainButton) {
        KSTV_LOG(LOG_ERROR, "[toolbar] mainButton is nullptr. \n");
        return;
    }
    QWidget *window = parentWindow();
    if (window == nullptr) {
        logNoParent();
        return;
    }
    const int pW = window->width(), pH = window->height();
    const int x = pos().x(), y = pos().y();
    const bool left = x + width() / 2 < pW / 2;
    const bool top = y + height() / 2 < pH / 2;
    if (left && top) {
        m_quarter = FirstQuasrter;
        m_offsetX = x;
        m_offsetY = y;
    } else if (!left && top) {
        m_quarter = SecondQuarter;
        m_offsetX = pW - x;
        m_offsetY = y;
    } else if (left) {
        m_quarter = ThirdQuarter;
        m_offsetX = x;
        m_offsetY = pH - y;
    } else {
        m_quarter = FourthQuarter;
        m_offsetX = pW - x;
        m_offsetY = pH - y;
    }
    // On its way to another screen the minimum never raises the window: Qt may still reckon its size
    // in the pixels of another screen than the one it has it on, and a resize carries the place Qt
    // has for the window, maybe one on the screen it is leaving. The minimum applies once it is there.
    QSize minimum = windowMinimumSize();
    if (!m_headingTo.isNull())
        minimum = minimum.boundedTo(window->size());
    window->setMinimumSize(minimum);
}

void PrettyToolbar::setAnchor(WindowQuarter quarter, const QPoint &offset)
{
    m_quarter = quarter;
    m_offsetX = offset.x();
    m_offsetY = offset.y();
}

void PrettyToolbar::leaveToolbarInPlace()
{
    if (m_fullscreenPlacement) {
        m_fullscreenPlacement = false;
        moveToCenterTop();
        memorizePosition();
        return;
    }
    QWidget *window = parentWindow();
    if (window == nullptr) {
        logNoParent();
        return;
    }
    const int pW = window->width(), pH = window->height();
    QPoint target;
    switch (m_quarter) {
    case FirstQuasrter: target = QPoint(m_offsetX, m_offsetY); break;
    case SecondQuarter: target = QPoint(pW - m_offsetX, m_offsetY); break;
    case ThirdQuarter: target = QPoint(m_offsetX, pH - m_offsetY); break;
    case FourthQuarter: target = QPoint(pW - m_offsetX, pH - m_offsetY); break;
    default:
        KSTV_LOG(LOG_ERROR, "[toolbar] unknown quarterNumber. \n");
        return;
    }
    move(clamped(target, window->size(), size()));
}

void PrettyToolbar::moveToolbarForStartUp()
{
    if (m_startUpX < 0 || m_startUpY < 0)
        moveToCenterTop();
    else
        move(m_startUpX, m_startUpY);
    memorizePosition();
}

void PrettyToolbar::checkPositionAndMoveToolbar(int dx, int dy)
{
    QWidget *window = parentWindow();
    if (window == nullptr) {
        logNoParent();
        return;
    }
    QPoint target = pos();
    if (target.x() + width() > window->width())
        target.setX(window->width() - width() - dx);
    if (target.y() + height() > window->height())
        target.setY(window->height() - height() - dy);
    if (target != pos())
        move(target);
    memorizePosition();
}

void PrettyToolbar::checkAndChangePosition(QPoint &point, QWidget *widget)
{
    if (widget == nullptr) {
        KSTV_LOG(LOG_ERROR, "[toolbar] parentWidget is nullptr.\n");
        return;
    }
    point = clamped(point, widget->size(), size());
}

int PrettyToolbar::getValidWidth() const
{
    const int w = width() + 7;
    return w - w % 8;
}

namespace {

// The longest side, in device-independent pixels, whose device pixels fit within a screen side
// that Qt gives as @p logical at @p ratio. Qt rounds the screen's side (640 pixels at 1.5 are
// 427) and the window system gets the window's side times the ratio rounded (427 are 641): the
// screen's own length is not known here, only that it rounds to @p logical, so the side has to
// fit the shortest such screen. At ratio 1 it is @p logical.
int sideWithinScreen(int logical, qreal ratio)
{
    if (ratio == 1.0 || logical <= 0)
        return logical;
    int screen = qFloor((logical - 0.5) * ratio);
    while (qRound(screen / ratio) < logical)
        ++screen;
    int side = qFloor(screen / ratio) + 1;
    while (side > 0 && qRound(side * ratio) > screen)
        --side;
    return side;
}

} // namespace

QSize PrettyToolbar::windowMinimumSize() const
{
    const QWidget *window = parentWindow();
    if (!m_headingTo.isNull()) {
        // Until Qt has the window on that screen, it reckons the minimum in the pixels of the screen
        // it has the window on: no more device pixels there than on the screen ahead, lest the
        // minimum raise the window on its way (a resize then carries the place Qt has for it).
        const QSize there = windowMinimumSize(m_headingTo.data());
        const QScreen *now = window != nullptr ? window->screen() : nullptr;
        if (now == nullptr || now == m_headingTo.data())
            return there;
        const qreal factor = m_headingTo->devicePixelRatio() / now->devicePixelRatio();
        return there.boundedTo(QSize(int(std::ceil(there.width() * factor)), int(std::ceil(there.height() * factor))));
    }
    return windowMinimumSize(window != nullptr ? window->screen() : nullptr);
}

QSize PrettyToolbar::windowMinimumSize(const QScreen *screen) const
{
    const QSize wanted(getValidWidth(), height());
    if (screen == nullptr)
        return wanted;
    const QSize logical = screen->geometry().size();
    const qreal ratio = screen->devicePixelRatio();
    return wanted.boundedTo(QSize(sideWithinScreen(logical.width(), ratio), sideWithinScreen(logical.height(), ratio)));
}

void PrettyToolbar::fitIntoWindow()
{
    QWidget *window = parentWindow();
    if (window == nullptr) {
        logNoParent();
        return;
    }
    const int room = window->width();
    if (m_narrowMinimized && room >= (m_panelMode == Compact ? m_compactWidth : m_normalWidth)) {
        m_narrowMinimized = false;
        m_minimized = false;
        expandToolbar();
    }
    if (m_narrowCompact && !m_minimized && room >= m_normalWidth) {
        m_narrowCompact = false;
        setPanelMode(Normal);
        if (m_compactModeAction) {
            const QSignalBlocker quiet(m_compactModeAction.data());
            m_compactModeAction->setChecked(false);
        }
    }
    if (width() > room && !m_minimized && m_panelMode == Normal) {
        m_narrowCompact = true;
        setPanelMode(Compact);
        if (m_compactModeAction) {
            const QSignalBlocker quiet(m_compactModeAction.data());
            m_compactModeAction->setChecked(true);
        }
    }
    if (width() > room && !m_minimized) {
        m_narrowMinimized = true;
        m_minimized = true;
        minimizeToolbar();
    }
    if (m_narrowCompact || m_narrowMinimized)
        KSTV_LOG(LOG_DEBUG, "[toolbar] display %d: %s in a window %d wide\n", m_displayId,
                 m_minimized ? "minimised" : "compact", room);
}

int PrettyToolbar::getCenterButtonX(ToolbarButton *button) const
{
    if (button == nullptr)
        return -1;
    int sum = 0;
    for (QObject *child : children()) {
        if (!child->isWidgetType())
            continue;
        if (child == button)
            return sum + button->width() / 2;
        if (qobject_cast<ToolbarMainButton *>(child) != nullptr || qobject_cast<ToolbarButton *>(child) != nullptr)
            sum += static_cast<QWidget *>(child)->width();
    }
    return sum;
}

void PrettyToolbar::applySavedPosition(const QPoint &saved)
{
    QWidget *window = parentWindow();
    if (window == nullptr) {
        logNoParent();
    } else if (saved != pos() && saved.x() + width() <= window->width() - 1
               && saved.y() + height() <= window->height() - 1) {
        m_startUpX = saved.x();
        m_startUpY = saved.y();
    }
    if (m_startUpX < 0 || m_startUpY < 0)
        moveToCenterTop();
    else
        move(m_startUpX, m_startUpY);
    memorizePosition();
}
