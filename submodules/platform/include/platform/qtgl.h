/* The suite's Qt programs draw with QPainter alone and use no OpenGL. Qt's X11
 * platform would still load its GLX integration for every window it makes,
 * and with it the system's OpenGL driver (Mesa: its software rasteriser and
 * LLVM, some 50 MB), which also keeps a block past its own unloading that the
 * leak checker reports. The Windows build never loaded OpenGL either. */
#ifndef KSTV_PLATFORM_QTGL_H
#define KSTV_PLATFORM_QTGL_H

#ifdef __cplusplus
extern "C" {
#endif

/* Call before the Qt application object is made: unless the environment names
 * an OpenGL integration for Qt's X11 platform (QT_XCB_GL_INTEGRATION set and
 * not empty, as a user who wants one sets it), none is loaded. The user's own
 * value (or its absence) is kept for platform_qt_gl_give_back(). */
void platform_qt_without_gl(void);

/* The integration the suite's Qt programs are started with, as the value of
 * QT_XCB_GL_INTEGRATION in their environment: the one the user named, else
 * "none". Valid for the life of the process. */
const char *platform_qt_gl_integration(void);

/* Call once the application object has settled its OpenGL integration (Qt's
 * X11 platform reads the variable once, when it first asks for it: asking
 * QOpenGLContext::supportsThreadedOpenGL() settles it). The process's
 * environment holds the user's own QT_XCB_GL_INTEGRATION again, unset when
 * the user had none, so that the programs it starts that are not the suite's
 * (the user's browser, a URL handler) see the user's environment; the suite's
 * own programs get platform_qt_gl_integration() in the environment they are
 * started with. Call before other threads read the environment. */
void platform_qt_gl_give_back(void);

#ifdef __cplusplus
}
#endif

#endif
