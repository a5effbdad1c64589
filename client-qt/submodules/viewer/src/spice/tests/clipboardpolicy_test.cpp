// The clipboard policy fails closed: a restriction whose filter names no
// known type (none given, malformed or unknown entries) lets nothing through, numbers that are no data kind
// never cross, and a size limit beyond the counter's range saturates.
#include "clipboardsynchronizer.h"

#include <gtest/gtest.h>

#include <climits>

TEST(ClipboardPolicy, FilterTable)
{
    using T = ClipboardSynchronizer;
    struct Case {
        const char *restrict;
        const char *filter;
        bool text, image, urls, rich;
    } cases[] = {
        {"0", "1", true, true, true, true},          // restriction off: all
        {"-1", "x", true, true, true, true},         // malformed switch: stays off
        {"1", "1", true, false, false, false},
        {"1", " 2 , 3 ", false, true, true, false},
        {"1", "4,9", false, false, false, true},     // the unknown 9 is dropped
        {"1", "0", true, true, true, true},          // "0" lifts the restriction
        {"1", "3,0,1", true, true, true, true},
        {"1", "x", false, false, false, false},      // only malformed: nothing
        {"1", "7,8", false, false, false, false},    // only unknown numbers: nothing
        {"1", ",,", false, false, false, false},
        {"1", "", false, false, false, false},       // restricted, but no type named: nothing
        {"1", "  ", false, false, false, false},
        {"", "", true, true, true, true},            // no policy at all: everything
    };
    for (const Case &c : cases) {
        ClipboardSynchronizer model;
        setClipboardFilterRestrict(model, QString::fromLatin1(c.restrict));
        setClipboardFilter(model, QString::fromLatin1(c.filter));
        const std::string name = std::string(c.restrict) + " / \"" + c.filter + "\"";
        EXPECT_EQ(model.isAllowed(T::Text), c.text) << name;
        EXPECT_EQ(model.isAllowed(T::Image), c.image) << name;
        EXPECT_EQ(model.isAllowed(T::Urls), c.urls) << name;
        EXPECT_EQ(model.isAllowed(T::RichText), c.rich) << name;
        EXPECT_FALSE(model.isAllowed(T::None)) << name;
        EXPECT_FALSE(model.isAllowed(T::Type(7))) << name << ": a number that is no data kind";
        EXPECT_FALSE(model.isAllowed(T::Type(-1))) << name;
    }

    // A later filter naming a known type opens what an empty one closed.
    ClipboardSynchronizer model;
    setClipboardFilterRestrict(model, QStringLiteral("1"));
    setClipboardFilter(model, QStringLiteral("junk"));
    EXPECT_FALSE(model.isAllowed(ClipboardSynchronizer::Text));
    setClipboardFilter(model, QStringLiteral("1"));
    EXPECT_TRUE(model.isAllowed(ClipboardSynchronizer::Text));
}

TEST(ClipboardPolicy, SizeLimitSaturates)
{
    struct Case {
        const char *text;
        bool applied;
        int limit;
    } cases[] = {
        {"2", true, 2048},
        {" 0 ", true, 0},
        {"2097151", true, 2097151 * 1024},
        {"2097152", true, INT_MAX},       // 2^31 would overflow
        {"2147483647", true, INT_MAX},
        {"-2097153", true, INT_MIN},      // still "no limit"
        {"99999999999", false, 0},        // not an int: unchanged
        {"1e3", false, 0},
        {"", false, 0},
    };
    for (const Case &c : cases) {
        ClipboardSynchronizer model;
        EXPECT_EQ(setClipboardSizeLimit(model, QString::fromLatin1(c.text)), c.applied) << c.text;
        EXPECT_EQ(model.getTextMaxLen(), c.limit) << c.text;
    }
    ClipboardSynchronizer model;
    setClipboardSizeLimit(model, QStringLiteral("2097152"));
    QString text(5000, QLatin1Char('a'));
    model.adjustText(text);
    EXPECT_EQ(text.size(), 5000) << "a saturated limit is a very large one, not a negative one";
}
