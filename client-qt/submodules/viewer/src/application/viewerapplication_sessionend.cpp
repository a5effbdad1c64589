// The sessions' failures as the user sees them: the connection error box,
// the session's own messages, and the end of the viewer with the exit code
// of how the session ended, once the user has read what went wrong.
#include "application/viewerapplication.h"

#include "qspicechannel.h"

#include <liblog/log.hpp>

#include <QDialog>
#include <QThread>

void ViewerApplication::connectionFailed(int event)
{
    const QString text = tr("Connection error: ") +
                         QCoreApplication::translate("QSpiceChannel", QSpiceChannel::getEventText(event));
    showErrorMessageBox(text);
    sessionEnded(SessionEnd::Failure);
}

void ViewerApplication::sessionMessage(bool error, const QString &text)
{
    if (error)
        showErrorMessageBox(text);
    else
        showInfoMessageBox(text);
}

// SPICE and RDP alike: the user's Disconnect, Cancel of the reconnection
// or No to trying again ends the viewer with 0; a connection error, the
// gateway lost, a missing TPM or a reconnection question left unanswered
// until the session stopped waiting ends it with 1, so that the client
// tells the user's end from a failure.
void ViewerApplication::sessionEnded(SessionEnd how)
{
    endWithCode(exitCodeOf(how));
}

// A box still open (the reason the session ended, as a rule) is answered
// first: the end waits for it, the failure code winning.
void ViewerApplication::endWithCode(int exitCode)
{
    if (m_openMessageBoxes > 0) {
        m_exitAfterMessageBoxes = qMax(m_exitAfterMessageBoxes, exitCode);
        return;
    }
    m_endCode = qMax(m_endCode, exitCode);
    KSTV_LOG(LOG_INFO, "[session] the viewer ends with code %d\n", exitCode);
    forceQuit();
    // After forceQuit's quit (code 0): the last exit code set wins.
    QCoreApplication::exit(exitCode);
}

namespace {
// Each dialog and box open now is answered as cancelled: its loop ends, and a
// question the session's thread waits for (a certificate prompt) returns to it.
void rejectOpenDialogs()
{
    for (QWidget *widget : QApplication::topLevelWidgets()) {
        auto *dialog = qobject_cast<QDialog *>(widget);
        if (dialog && dialog->isVisible())
            dialog->reject();
    }
}
// How often the end waits for dialogs' loops before it goes on regardless.
constexpr int kMaxStopDeferrals = 100;
} // namespace

void ViewerApplication::stopSignalReceived(int sig)
{
    if (m_stopSignal == 0) {
        m_stopSignal = sig;
        KSTV_LOG(LOG_INFO, "[session] signal %d received: the session closes as on Disconnect\n", sig);
    }
    rejectOpenDialogs();
    QMetaObject::invokeMethod(this, &ViewerApplication::endOnStopSignal, Qt::QueuedConnection);
}

void ViewerApplication::endOnStopSignal()
{
    // Still inside a dialog's loop: it ends first, so that the session's thread
    // is not left waiting for its answer while the session is stopped.
    if (QThread::currentThread()->loopLevel() > 1 && ++m_stopDeferrals < kMaxStopDeferrals) {
        rejectOpenDialogs();
        QMetaObject::invokeMethod(this, &ViewerApplication::endOnStopSignal, Qt::QueuedConnection);
        return;
    }
    // A failure already decided or waiting for its box keeps its code.
    const int exitCode = qMax(qMax(m_exitAfterMessageBoxes, m_endCode), exitCodeOf(SessionEnd::ByUser));
    m_exitAfterMessageBoxes = -1;
    m_endCode = exitCode;
    KSTV_LOG(LOG_INFO, "[session] the viewer ends with code %d\n", exitCode);
    forceQuit();
    QCoreApplication::exit(exitCode);
}
