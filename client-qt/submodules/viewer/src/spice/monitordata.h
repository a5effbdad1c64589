// One guest monitor as the viewer's windows describe it to the session: the
// monitor model's own record (primary flag, geometry in guest pixels, scale in
// percent, physical size in millimetres, orientation).
#ifndef VIEWER_SPICE_MONITORDATA_H
#define VIEWER_SPICE_MONITORDATA_H

#include "display-data.h"

#endif
