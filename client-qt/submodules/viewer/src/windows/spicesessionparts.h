// The SPICE session as the application object starts it: the session wrapper
// on its GLib thread, and on the GUI thread one display model per display
// channel with a monitor window per guest monitor, wired to the display,
// cursor, inputs and main channel wrappers.
#ifndef KSTV_VIEWER_SPICESESSIONPARTS_H
#define KSTV_VIEWER_SPICESESSIONPARTS_H

#include "application/viewerparts.h"

#include <memory>

/** The session layer of this build (the application object's SPICE part). */
std::unique_ptr<SpiceSessionLayer> makeSpiceSessionLayer();

#endif
