// The Qt programs' OpenGL choice: none unless the environment names one.
#include <platform/qtgl.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

namespace {

struct GlCase {
    const char *name;
    const char *given;  // null: not set
    const char *after;
};

void PrintTo(const GlCase &c, std::ostream *os) { *os << c.name; }

const GlCase kGlCases[] = {
    {"not set", nullptr, "none"},
    {"set empty", "", "none"},
    {"named by the user", "xcb_egl", "xcb_egl"},
    {"GLX named by the user", "xcb_glx", "xcb_glx"},
    {"none named by the user", "none", "none"},
};

class QtWithoutGl : public ::testing::TestWithParam<GlCase> {};

} // namespace

TEST_P(QtWithoutGl, LeavesOnlyTheUsersChoice)
{
    const GlCase &c = GetParam();
    if (c.given)
        setenv("QT_XCB_GL_INTEGRATION", c.given, 1);
    else
        unsetenv("QT_XCB_GL_INTEGRATION");
    platform_qt_without_gl();
    const char *after = std::getenv("QT_XCB_GL_INTEGRATION");
    ASSERT_NE(after, nullptr);
    EXPECT_EQ(std::string(after), c.after);
}

INSTANTIATE_TEST_SUITE_P(All, QtWithoutGl, ::testing::ValuesIn(kGlCases), [](const auto &info) {
    std::string n;
    for (const char *p = info.param.name; *p; ++p)
        n += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
    return n;
});
