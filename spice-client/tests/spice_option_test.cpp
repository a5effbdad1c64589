// The "spice" option group through a real GOptionContext, and the error domain.
#include <gtest/gtest.h>
#include <testkit/testkit.h>

extern "C" {
#include "spice-option.h"
#include "spice-session.h"
}

#include <string>
#include <vector>

namespace {

bool parse(std::vector<std::string> args, std::string *error = nullptr)
{
    args.insert(args.begin(), "prog");
    std::vector<char *> argv;
    for (auto &a : args)
        argv.push_back(a.data());
    int argc = (int)argv.size();
    char **p = argv.data();
    GOptionContext *ctx = g_option_context_new(nullptr);
    g_option_context_add_group(ctx, spice_get_option_group());
    GError *err = nullptr;
    bool ok = g_option_context_parse(ctx, &argc, &p, &err);
    if (err && error)
        *error = err->message;
    g_clear_error(&err);
    g_option_context_free(ctx);
    return ok;
}

TEST(SpiceOption, ErrorDomain)
{
    EXPECT_EQ(spice_client_error_quark(), g_quark_from_string("spice-client-error-quark"));
    EXPECT_EQ(SPICE_CLIENT_ERROR, spice_client_error_quark());
}

TEST(SpiceOption, GroupHelpNamesEveryVisibleOption)
{
    GOptionContext *ctx = g_option_context_new(nullptr);
    GOptionGroup *group = spice_get_option_group();
    g_option_context_add_group(ctx, group);
    gchar *help = g_option_context_get_help(ctx, FALSE, group);
    std::string h = help;
    g_free(help);
    g_option_context_free(ctx);
    EXPECT_NE(h.find("Spice Options:"), std::string::npos);
    for (const char *opt : {"--spice-secure-channels", "--spice-disable-effects", "--spice-ca-file",
                            "--spice-host-subject", "--spice-share-cd", "--spice-preferred-compression",
                            "--spice-debug", "--quillet-version"})
        EXPECT_NE(h.find(opt), std::string::npos) << opt;
    EXPECT_EQ(h.find("--spice-color-depth"), std::string::npos);  // hidden
}

struct BadCase {
    std::vector<std::string> args;
    const char *message;
};

TEST(SpiceOption, RefusesBadValues)
{
    const BadCase cases[] = {
        {{"--spice-secure-channels=main,bogus"}, "invalid channel name (bogus), valid names: all, main, display"},
        {{"--spice-disable-effects=wallpaper,blur"},
         "invalid effect name (blur), must be 'wallpaper', 'font-smooth', 'animation' or 'all'"},
        {{"--spice-preferred-compression=LZ"}, "Image compression algorithm LZ not supported"},
    };
    for (const auto &c : cases) {
        std::string error;
        EXPECT_FALSE(parse(c.args, &error)) << c.args[0];
        EXPECT_NE(error.find(c.message), std::string::npos) << error;
    }
}

TEST(SpiceOption, AppliesParsedValuesToASession)
{
    testkit::TempDir home("orva-home");
    g_setenv("HOME", home.path().c_str(), TRUE);
    ASSERT_TRUE(parse({"--spice-secure-channels=main,all", "--spice-disable-effects=wallpaper,animation",
                       "--spice-preferred-compression=lz", "--spice-cache-size=1000", "--spice-color-depth=16",
                       "--spice-host-subject=CN=x", "--spice-disable-audio", "--spice-glz-window-size=0"}));
    SpiceSession *session = spice_session_new();
    spice_set_session_option(session);

    gchar **secure = nullptr, **effects = nullptr;
    gchar *subject = nullptr, *ca = nullptr;
    int compression = 0, cache = 0, glz = -1;
    gboolean audio = TRUE;
    g_object_get(session, "secure-channels", &secure, "disable-effects", &effects, "cert-subject", &subject,
                 "ca-file", &ca, "preferred-compression", &compression, "cache-size", &cache,
                 "glz-window-size", &glz, "enable-audio", &audio, nullptr);
    ASSERT_NE(secure, nullptr);
    EXPECT_STREQ(secure[0], "main");
    EXPECT_STREQ(secure[1], "all");
    ASSERT_NE(effects, nullptr);
    EXPECT_STREQ(effects[1], "animation");
    EXPECT_STREQ(subject, "CN=x");
    EXPECT_EQ(ca, nullptr);  // no truststore in the home folder
    EXPECT_EQ(compression, 6);
    EXPECT_EQ(cache, 1000);
    EXPECT_EQ(glz, 0);  // zero leaves the session's default
    EXPECT_FALSE(audio);
    g_strfreev(secure);
    g_strfreev(effects);
    g_free(subject);
    g_free(ca);
    g_object_unref(session);
}

TEST(SpiceOption, DefaultTruststoreFromHome)
{
    testkit::TempDir home("orva-home");
    g_mkdir_with_parents((home.path() + "/.spicec").c_str(), 0700);
    testkit::writeFile(home.path() + "/.spicec/spice_truststore.pem", "x");
    g_setenv("HOME", home.path().c_str(), TRUE);
    SpiceSession *session = spice_session_new();
    spice_set_session_option(session);
    gchar *ca = nullptr;
    g_object_get(session, "ca-file", &ca, nullptr);
    EXPECT_EQ(std::string(ca ? ca : ""), home.path() + "/.spicec/spice_truststore.pem");
    g_free(ca);
    g_object_unref(session);
}

TEST(SpiceOptionDeathTest, VersionPrintsAndExits)
{
    EXPECT_EXIT(parse({"--quillet-version", "--spice-preferred-compression=bogus"}), ::testing::ExitedWithCode(0), "");
}

} // namespace
