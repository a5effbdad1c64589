// The SPICE session's failures as the user sees them: the connection error
// box, the session's own messages, and the end of the viewer once the user
// has read what went wrong.
#include "application/viewerapplication.h"

#include "qspicechannel.h"

#include <liblog/log.hpp>

void ViewerApplication::connectionFailed(int event)
{
    const QString text = tr("Connection error: ") +
                         QCoreApplication::translate("QSpiceChannel", QSpiceChannel::getEventText(event));
    showErrorMessageBox(text);
    sessionEnded(1);
}

void ViewerApplication::sessionMessage(bool error, const QString &text)
{
    if (error)
        showErrorMessageBox(text);
    else
        showInfoMessageBox(text);
}

// A box still open (the reason the session ended, as a rule) is answered
// first: the end waits for it, the failure code winning.
void ViewerApplication::sessionEnded(int exitCode)
{
    if (m_openMessageBoxes > 0) {
        m_exitAfterMessageBoxes = qMax(m_exitAfterMessageBoxes, exitCode);
        return;
    }
    KSTV_LOG(LOG_INFO, "[spice session] the viewer ends with code %d\n", exitCode);
    forceQuit();
    if (exitCode != 0)
        QCoreApplication::exit(exitCode);
}
