// The sessions' failures as the user sees them: the connection error box,
// the session's own messages, and the end of the viewer with the exit code
// of how the session ended, once the user has read what went wrong.
#include "application/viewerapplication.h"

#include "qspicechannel.h"

#include <liblog/log.hpp>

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
    KSTV_LOG(LOG_INFO, "[session] the viewer ends with code %d\n", exitCode);
    forceQuit();
    // After forceQuit's quit (code 0): the last exit code set wins.
    QCoreApplication::exit(exitCode);
}

void ViewerApplication::stopSignalReceived(int sig)
{
    KSTV_LOG(LOG_INFO, "[session] signal %d received: the session closes as on Disconnect\n", sig);
    // A failure waiting for its box to be read keeps its code; the boxes close with the loops.
    const int exitCode = qMax(m_exitAfterMessageBoxes, exitCodeOf(SessionEnd::ByUser));
    m_exitAfterMessageBoxes = -1;
    if (m_sessionOffBox)
        m_sessionOffBox->close();
    KSTV_LOG(LOG_INFO, "[session] the viewer ends with code %d\n", exitCode);
    forceQuit();
    // Every event loop running now ends, a box's or a dialog's too, with this code.
    QCoreApplication::exit(exitCode);
}
