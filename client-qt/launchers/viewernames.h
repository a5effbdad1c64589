// The file names of the viewer programs the launchers start.
#ifndef KSTV_LAUNCHERS_VIEWERNAMES_H
#define KSTV_LAUNCHERS_VIEWERNAMES_H

#include <QString>

namespace ViewerNames {
/** The suite's own viewer. */
inline QString ownViewer() { return QStringLiteral("pane-viewer"); }
/** The proxy program that tunnels a viewer's connections over WebSockets. */
inline QString proxy() { return QStringLiteral("pane-proxy"); }
/** Microsoft's Remote Desktop client (Windows only; its file is still written). */
inline QString mstsc() { return QStringLiteral("mstsc.exe"); }
/** The Loudplay streaming client (Windows only; its file is still written). */
inline QString loudplay() { return QStringLiteral("streaming.exe"); }
} // namespace ViewerNames

#endif
