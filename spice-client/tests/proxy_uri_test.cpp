// Proxy addresses as the session reads them from its "proxy" property.
#include <gtest/gtest.h>

extern "C" {
#include "spice-uri-priv.h"
#include "spice-option.h"
}

#include <string>

namespace {

struct UriCase {
    const char *text;
    bool ok;
    const char *scheme;
    const char *host;
    unsigned port;
    const char *user;
    const char *password;
    const char *error;  // message on failure
};

const char *orNull(const char *s) { return s ? s : "<null>"; }

class ProxyUri : public ::testing::TestWithParam<UriCase> {};

TEST_P(ProxyUri, ParsesAsExpected)
{
    const UriCase &c = GetParam();
    SpiceURI *uri = spice_uri_new();
    GError *error = nullptr;
    gboolean ok = spice_uri_parse(uri, c.text, &error);
    EXPECT_EQ(bool(ok), c.ok) << c.text;
    if (c.ok) {
        EXPECT_EQ(error, nullptr);
        EXPECT_STREQ(orNull(spice_uri_get_scheme(uri)), orNull(c.scheme));
        EXPECT_STREQ(orNull(spice_uri_get_hostname(uri)), orNull(c.host));
        EXPECT_EQ(spice_uri_get_port(uri), c.port);
        EXPECT_STREQ(orNull(spice_uri_get_user(uri)), orNull(c.user));
        EXPECT_STREQ(orNull(spice_uri_get_password(uri)), orNull(c.password));
    } else {
        ASSERT_NE(error, nullptr) << c.text;
        EXPECT_EQ(error->domain, SPICE_CLIENT_ERROR);
        EXPECT_EQ(error->code, 0);
        EXPECT_STREQ(error->message, c.error);
        g_error_free(error);
    }
    g_object_unref(uri);
}

INSTANTIATE_TEST_SUITE_P(Table, ProxyUri, ::testing::Values(
    UriCase{"10.0.0.1:8080", true, "http", "10.0.0.1", 8080, nullptr, nullptr, nullptr},
    UriCase{"proxy:8080", false, nullptr, nullptr, 0, nullptr, nullptr, "Invalid uri scheme for proxy: proxy"},
    UriCase{"http://proxy", true, "http", "proxy", 3128, nullptr, nullptr, nullptr},
    UriCase{"https://proxy", true, "https", "proxy", 3129, nullptr, nullptr, nullptr},
    UriCase{"HTTPS://proxy", true, "HTTPS", "proxy", 3129, nullptr, nullptr, nullptr},
    UriCase{"socks://proxy:1080", false, nullptr, nullptr, 0, nullptr, nullptr, "Invalid uri scheme for proxy: socks"},
    UriCase{"http://joe:secret@proxy:3000", true, "http", "proxy", 3000, "joe", "secret", nullptr},
    UriCase{"http://joe@proxy:3000", true, "http", "proxy", 3000, "joe", nullptr, nullptr},
    UriCase{"http://@proxy:3000", true, "http", "proxy", 3000, "proxy", "3000", nullptr},
    UriCase{"http://[::1]:3000", true, "http", "::1", 3000, nullptr, nullptr, nullptr},
    UriCase{"http://[fe80::1]", true, "http", "fe80::1", 3128, nullptr, nullptr, nullptr},
    UriCase{"http://[::1]x", false, nullptr, nullptr, 0, nullptr, nullptr, "Invalid uri address"},
    UriCase{"http://[::1", false, nullptr, nullptr, 0, nullptr, nullptr, "Missing ']' in ipv6 uri"},
    UriCase{"http://proxy:0", false, nullptr, nullptr, 0, nullptr, nullptr, "Port out of range"},
    UriCase{"http://proxy:65536", false, nullptr, nullptr, 0, nullptr, nullptr, "Port out of range"},
    UriCase{"http://proxy:65535", true, "http", "proxy", 65535, nullptr, nullptr, nullptr},
    UriCase{"http://proxy:12ab", false, nullptr, nullptr, 0, nullptr, nullptr, "Invalid uri port: 12ab"},
    UriCase{"http://proxy:", false, nullptr, nullptr, 0, nullptr, nullptr, "Missing uri port"},
    UriCase{"http://proxy:3000///", true, "http", "proxy", 3000, nullptr, nullptr, nullptr},
    UriCase{"http://", false, nullptr, nullptr, 0, nullptr, nullptr, "Invalid hostname in uri address"},
    UriCase{"http:", false, nullptr, nullptr, 0, nullptr, nullptr, "Invalid hostname in uri address"},
    UriCase{"", false, nullptr, nullptr, 0, nullptr, nullptr, "Invalid hostname in uri address"}));

TEST(ProxyUriPrint, PrintsWithAndWithoutCredentials)
{
    SpiceURI *uri = spice_uri_new();
    ASSERT_TRUE(spice_uri_parse(uri, "http://proxy:3000", nullptr));
    gchar *s = spice_uri_to_string(uri);
    EXPECT_STREQ(s, "http://proxy:3000");
    g_free(s);

    ASSERT_TRUE(spice_uri_parse(uri, "https://joe:pw@10.1.1.1", nullptr));
    s = spice_uri_to_string(uri);
    EXPECT_STREQ(s, "https://joe:pw@10.1.1.1:3129");
    g_free(s);

    ASSERT_TRUE(spice_uri_parse(uri, "http://joe@h:1", nullptr));
    s = spice_uri_to_string(uri);
    EXPECT_STREQ(s, "http://joe:(null)@h:1");
    g_free(s);

    // A failed parse leaves what it stored before failing, and no scheme means no text.
    spice_uri_set_scheme(uri, nullptr);
    EXPECT_EQ(spice_uri_to_string(uri), nullptr);
    g_object_unref(uri);
}

TEST(ProxyUriPrint, PropertiesFollowAccessorsAndNotify)
{
    SpiceURI *uri = spice_uri_new();
    int notified = 0;
    g_signal_connect_swapped(uri, "notify::port", G_CALLBACK(+[](int *n) { ++*n; }), &notified);
    g_object_set(uri, "port", 8080u, "hostname", "h", "scheme", "http", nullptr);
    EXPECT_EQ(notified, 1);
    EXPECT_EQ(spice_uri_get_port(uri), 8080u);
    gchar *host = nullptr;
    g_object_get(uri, "hostname", &host, nullptr);
    EXPECT_STREQ(host, "h");
    g_free(host);
    g_object_unref(uri);
}

} // namespace
