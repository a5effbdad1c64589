#include "windows/monitorareaviewer.h"

#include "hidpi-helper.h"
#include "windows/monitorareawidget.h"

#include "pretty-toolbar.h"

#include <liblog/log.hpp>

#include <QApplication>
#include <QMouseEvent>
#include <QResizeEvent>
#include <QWindow>

MonitorAreaViewer::MonitorAreaViewer(MonitorAreaWidget &widget, QWidget *parent, const ViewerActionLookup *actions)
    : QWidget(parent, Qt::WindowFlags())
    , m_layout(this)
    , m_widget(widget)
{
    setMinimumSize(100, 100);
    setContentsMargins(0, 0, 0, 0);
    setWindowTitle(tr("Kestravon Viewer"));
    setWindowIcon(QIcon(QStringLiteral(":/icons/viewerDefaultTheme/scalable/apps/favicon.svg")));
    setAttribute(Qt::WA_ShowWithoutActivating);
    m_layout.setContentsMargins(0, 0, 0, 0);
    m_layout.setSpacing(0);
    m_layout.insertWidget(0, &m_widget);
    m_widget.setFocusPolicy(Qt::StrongFocus);
    m_widget.installEventFilter(this);
    setAutoFillBackground(true);
    connect(&m_widget, &MonitorAreaWidget::sizeUpdated, this, &MonitorAreaViewer::widgetSizeUpdated);

    m_toolbar = new PrettyToolbar(this, actions);
    connect(m_toolbar, &PrettyToolbar::clickedSessionOff, this, &MonitorAreaViewer::sessionOff);
    connect(m_toolbar, &PrettyToolbar::clickedTakeScreenshot, this, &MonitorAreaViewer::takeScreenshot);
    m_toolbar->raise();
    setMinimumWidth(m_toolbar->getValidWidth());
    setMinimumHeight(m_toolbar->height());
    m_toolbar->moveToCenterTop();
}

void MonitorAreaViewer::setDisplayId(int id)
{
    m_displayId = id;
    m_toolbar->setDisplayIdAndRestoreSettings(id);
}

void MonitorAreaViewer::setHostname(const QString &hostName)
{
    m_toolbar->setHostName(hostName);
}

MonitorAreaViewer::~MonitorAreaViewer()
{
    m_widget.removeEventFilter(this);
}

void MonitorAreaViewer::setMonitorArea(const QRect &geometry, int scale)
{
    m_widget.setMonitorArea(geometry);
    if (isFullScreen())
        return;
    const QSize wanted = HiDpi::mapGeometryToDPR(geometry, m_widget.screen()).size();
    if (size() == wanted)
        return;
    m_widget.actualizeSizeToSend(wanted);
    resize(wanted);
    KSTV_LOG(LOG_INFO, "MonitorAreaViewer::resizeViewer %dx%d scale(%d) normal mode\n", wanted.width(), wanted.height(),
             scale);
}

void MonitorAreaViewer::switchToWindowMode()
{
    KSTV_LOG(LOG_INFO, "MonitorAreaViewer::setFullScreen off\n");
    if (isVisible())
        showNormal();
    else
        setWindowState(Qt::WindowNoState);
}

void MonitorAreaViewer::applyWindowState(Qt::WindowStates states)
{
    states &= ~Qt::WindowActive;
    if (isVisible()) {
        setWindowState(states);
        return;
    }
    setAttribute(Qt::WA_ShowWithoutActivating);
    setWindowState(states);
    show();
}

bool MonitorAreaViewer::event(QEvent *e)
{
    if (e->type() == QEvent::Enter)
        m_pointerEntered = true;
    if (e->type() == QEvent::WindowStateChange)
        m_toolbar->setFullscreenMode(isFullScreen());
    if (e->type() == QEvent::WindowActivate && !m_activatedOnce) {
        m_activatedOnce = true;
        setAttribute(Qt::WA_ShowWithoutActivating, false);
    }
    return QWidget::event(e);
}

bool MonitorAreaViewer::eventFilter(QObject *watched, QEvent *e)
{
    if (watched == &m_widget && e->type() == QEvent::MouseMove) {
        auto *move = static_cast<QMouseEvent *>(e);
        const QPoint local = move->localPos().toPoint();
        if (m_widget.rect().contains(local))
            return false;
        // A drag that left this window goes on in the monitor window under
        // the pointer; anywhere else it is swallowed.
        auto *other = qobject_cast<MonitorAreaViewer *>(QApplication::topLevelAt(move->globalPos()));
        if (other != nullptr && other != this) {
            MonitorAreaWidget &target = other->monitorWidget();
            const QPoint there = target.mapFromGlobal(move->globalPos());
            if (target.rect().contains(there)) {
                QMouseEvent forwarded(QEvent::MouseMove, there, move->globalPos(), move->button(), move->buttons(),
                                      move->modifiers());
                QApplication::sendEvent(&target, &forwarded);
            }
        }
        return true;
    }
    if (watched == &m_widget && e->type() == QEvent::MouseButtonPress) {
        if (QWindow *window = windowHandle())
            window->setMouseGrabEnabled(false);
    }
    return QWidget::eventFilter(watched, e);
}

void MonitorAreaViewer::resizeEvent(QResizeEvent *e)
{
    if (!isFullScreen() && m_ignoreNextResize) {
        m_ignoreNextResize = false;
        e->ignore();
        resize(e->oldSize());
        return;
    }
    QWidget::resizeEvent(e);
    m_toolbar->setFullscreenMode(isFullScreen());
    if (isFullScreen())
        m_toolbar->moveToolbarForFullscreen();
    else if (!m_pointerEntered)
        m_toolbar->moveToolbarForStartUp();
    else
        m_toolbar->leaveToolbarInPlace();
}
