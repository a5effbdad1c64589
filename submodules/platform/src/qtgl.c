#include "platform/qtgl.h"

#include <stdlib.h>

void platform_qt_without_gl(void)
{
    const char *named = getenv("QT_XCB_GL_INTEGRATION");
    if (named == NULL || named[0] == '\0')
        setenv("QT_XCB_GL_INTEGRATION", "none", 1);
}
