// What the viewer's actions ask of the session's windows: the statistics
// window in its two modes, clipboard sharing and copying files in. The
// actions are joined once per session, where the session starts, and do
// nothing while the broker's policy has them switched off.
#include "application/viewerapplication.h"

#include "windows/vieweractions.h"

#include <liblog/log.hpp>

#include <QAction>
#include <QCoreApplication>

using Action = ViewerActions::Action;

namespace {

QAction *viewerAction(Action which)
{
    return ViewerActions::instance()->action(which);
}

/** A policy that forbids an action disables it; a disabled action is not obeyed. */
bool allowed(Action which, const char *what)
{
    QAction *action = viewerAction(which);
    if (action->isEnabled() && !ViewerActions::instance()->isRestricted(action))
        return true;
    KSTV_LOG(LOG_INFO, "%s: not allowed\n", what);
    return false;
}

} // namespace

void ViewerApplication::joinSessionActions()
{
    leaveSessionActions();
    QAction *statistics = viewerAction(Action::SessionStatistics);
    QAction *status = viewerAction(Action::ChannelStatus);
    m_sessionActionConnections
        << connect(statistics, &QAction::triggered, this, &ViewerApplication::stateWidgetShowStatistic)
        << connect(status, &QAction::triggered, this, &ViewerApplication::stateWidgetShowStatus)
        << connect(viewerAction(Action::Clipboard), &QAction::triggered, this,
                   [this](bool checked) { checked ? spiceConnectClipboard() : spiceDisconnectClipboard(); })
        << connect(viewerAction(Action::TransferFileTo), &QAction::triggered, this, &ViewerApplication::copyFiles);
    statistics->setEnabled(true);
    status->setEnabled(true);
}

void ViewerApplication::joinRdpSessionActions()
{
    leaveSessionActions();
    // Off until the connection's clipboard channel is up.
    onRdpClipboardChanged(false, false, false);
    m_sessionActionConnections
        << connect(viewerAction(Action::Clipboard), &QAction::triggered, this,
                   [this](bool checked) {
                       if (rdpRunning && (!checked || allowed(Action::Clipboard, "clipboard sharing")))
                           parts.rdp->setClipboardShared(checked);
                   })
        << connect(viewerAction(Action::TransferFileTo), &QAction::triggered, this, &ViewerApplication::copyFiles);
}

void ViewerApplication::onRdpClipboardChanged(bool available, bool hostToGuest, bool shared)
{
    QAction *clipboard = viewerAction(Action::Clipboard);
    QAction *fileTo = viewerAction(Action::TransferFileTo);
    clipboard->setCheckable(true);
    // Ticked only while the connection's clipboard is joined: a connection
    // made again keeps the user's choice.
    clipboard->setChecked(available && shared);
    clipboard->setEnabled(available);
    clipboard->setToolTip(available ? QString() : QCoreApplication::translate("ViewerActions", "Restricted by policy"));
    fileTo->setEnabled(available && hostToGuest);
}

void ViewerApplication::leaveSessionActions()
{
    for (const QMetaObject::Connection &c : qAsConst(m_sessionActionConnections))
        disconnect(c);
    m_sessionActionConnections.clear();
    // Only a SPICE session keeps statistics.
    viewerAction(Action::SessionStatistics)->setEnabled(false);
    viewerAction(Action::ChannelStatus)->setEnabled(false);
}

void ViewerApplication::applyClipboardAction()
{
    // A new main channel shares the clipboard as the action now says.
    QAction *clipboard = viewerAction(Action::Clipboard);
    if (clipboard->isChecked())
        spiceConnectClipboard();
    else
        spiceDisconnectClipboard();
}

void ViewerApplication::stateWidgetShowStatus()
{
    if (spiceRunning)
        parts.spice->showStateWindow(0);
}

void ViewerApplication::stateWidgetShowStatistic()
{
    if (spiceRunning)
        parts.spice->showStateWindow(1);
}

void ViewerApplication::spiceConnectClipboard()
{
    if (!spiceRunning || !allowed(Action::Clipboard, "clipboard sharing"))
        return;
    parts.spice->setClipboardShared(true);
}

void ViewerApplication::spiceDisconnectClipboard()
{
    if (spiceRunning)
        parts.spice->setClipboardShared(false);
}

void ViewerApplication::copyFiles()
{
    if ((!spiceRunning && !rdpRunning) || !allowed(Action::TransferFileTo, "file transfer to the guest"))
        return;
    if (spiceRunning)
        parts.spice->copyFilesToGuest();
    else
        parts.rdp->copyFilesToGuest();
}
