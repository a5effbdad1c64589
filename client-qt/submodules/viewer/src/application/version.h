#ifndef KSTV_VIEWER_VERSION_H
#define KSTV_VIEWER_VERSION_H

/** The viewer's version, as --version prints it and the client checks it. */
#define KSTV_VIEWER_VERSION "7.0.2.26257"
#define KSTV_VIEWER_NAME "Kestravon Viewer"

#endif
