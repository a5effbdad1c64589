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
    const char *suite;  // what the suite's programs are started with
};

void PrintTo(const GlCase &c, std::ostream *os) { *os << c.name; }

const GlCase kGlCases[] = {
    {"not set", nullptr, "none", "none"},
    {"set empty", "", "none", "none"},
    {"named by the user", "xcb_egl", "xcb_egl", "xcb_egl"},
    {"GLX named by the user", "xcb_glx", "xcb_glx", "xcb_glx"},
    {"none named by the user", "none", "none", "none"},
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

// Once the application has settled its integration, the process's
// environment is the user's again (what the programs it starts inherit),
// while the suite's programs are still started with the choice.
TEST_P(QtWithoutGl, GivesTheUsersOwnValueBack)
{
    const GlCase &c = GetParam();
    if (c.given)
        setenv("QT_XCB_GL_INTEGRATION", c.given, 1);
    else
        unsetenv("QT_XCB_GL_INTEGRATION");
    platform_qt_without_gl();
    platform_qt_gl_give_back();
    const char *after = std::getenv("QT_XCB_GL_INTEGRATION");
    if (c.given) {
        ASSERT_NE(after, nullptr);
        EXPECT_EQ(std::string(after), c.given);
    } else {
        EXPECT_EQ(after, nullptr) << after;
    }
    EXPECT_EQ(std::string(platform_qt_gl_integration()), c.suite);
    // Given back twice, or after the user's programs changed nothing: the same.
    platform_qt_gl_give_back();
    EXPECT_EQ(std::getenv("QT_XCB_GL_INTEGRATION") == nullptr, c.given == nullptr);
    EXPECT_EQ(std::string(platform_qt_gl_integration()), c.suite);
}

INSTANTIATE_TEST_SUITE_P(All, QtWithoutGl, ::testing::ValuesIn(kGlCases), [](const auto &info) {
    std::string n;
    for (const char *p = info.param.name; *p; ++p)
        n += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
    return n;
});
