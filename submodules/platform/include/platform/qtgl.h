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
 * not empty, as a user who wants one sets it), none is loaded. Qt reads the
 * variable when it makes its first window, so it stays set for the process;
 * programs it starts inherit it. */
void platform_qt_without_gl(void);

#ifdef __cplusplus
}
#endif

#endif
