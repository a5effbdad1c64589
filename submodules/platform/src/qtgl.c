#include "platform/qtgl.h"

#include <stdlib.h>
#include <string.h>

static const char kVariable[] = "QT_XCB_GL_INTEGRATION";

/* What the user's environment held when the choice was made: whether the
 * variable was set, and its value (a copy; NULL when not set). */
static int g_recorded;
static char *g_user_value;
/* The integration the suite's programs take: the user's named one, or "none". */
static char *g_choice;

static char *copy_of(const char *text)
{
    if (text == NULL)
        return NULL;
    const size_t n = strlen(text) + 1;
    char *copy = malloc(n);
    if (copy != NULL)
        memcpy(copy, text, n);
    return copy;
}

void platform_qt_without_gl(void)
{
    const char *named = getenv(kVariable);
    free(g_user_value);
    free(g_choice);
    g_user_value = copy_of(named);
    g_choice = copy_of(named != NULL && named[0] != '\0' ? named : "none");
    g_recorded = 1;
    if (named == NULL || named[0] == '\0')
        setenv(kVariable, "none", 1);
}

const char *platform_qt_gl_integration(void)
{
    if (g_recorded && g_choice != NULL)
        return g_choice;
    const char *named = getenv(kVariable);
    return named != NULL && named[0] != '\0' ? named : "none";
}

void platform_qt_gl_give_back(void)
{
    if (!g_recorded)
        return;
    if (g_user_value == NULL)
        unsetenv(kVariable);
    else
        setenv(kVariable, g_user_value, 1);
}
