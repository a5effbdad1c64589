// Before a test program's main: Qt's X11 platform loads no OpenGL integration
// (nor the system's OpenGL driver) for the windows a test makes, as in the
// suite's programs, unless the environment names one. The programs a test
// starts inherit the choice; a test of the programs' own choice takes it away.
#include <platform/qtgl.h>

namespace {
[[maybe_unused]] const bool qtWithoutGl = (platform_qt_without_gl(), true);
} // namespace
