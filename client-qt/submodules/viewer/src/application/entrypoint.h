#ifndef KSTV_VIEWER_ENTRYPOINT_H
#define KSTV_VIEWER_ENTRYPOINT_H

/** The whole program: options, start source, session, exit code. */
int viewerMain(int argc, char **argv);

#endif
