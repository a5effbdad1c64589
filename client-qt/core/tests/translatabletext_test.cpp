// Texts translated at display time, with translated arguments.
#include "core/translatabletext.h"

#include <QCoreApplication>
#include <QTranslator>

#include <gtest/gtest.h>

#include <ostream>

inline void PrintTo(const QString &s, std::ostream *os) { *os << '"' << s.toStdString() << '"'; }

namespace {

// A translator that knows a few fixed texts and records every look-up.
class FakeTranslator : public QTranslator
{
public:
    QString translate(const char *context, const char *sourceText, const char *, int) const override
    {
        ++lookups;
        const QByteArray key = QByteArray(context) + '|' + sourceText;
        if (key == "Greeter|Hello %1")
            return QStringLiteral("Privet %1");
        if (key == "Greeter|world")
            return QStringLiteral("mir");
        if (key == "|Broker says %1")
            return QStringLiteral("TRANSLATED ANYWAY");
        return QString();
    }
    bool isEmpty() const override { return false; }
    mutable int lookups = 0;
};

class TranslatableTextTest : public ::testing::Test
{
protected:
    static void SetUpTestSuite()
    {
        static int argc = 1;
        static char name[] = "translatabletext_test";
        static char *argv[] = {name, nullptr};
        if (!QCoreApplication::instance())
            new QCoreApplication(argc, argv);
    }
    void SetUp() override { QCoreApplication::installTranslator(&translator); }
    void TearDown() override { QCoreApplication::removeTranslator(&translator); }

    FakeTranslator translator;
};

TEST_F(TranslatableTextTest, NestedArgumentsAreTranslatedToo)
{
    const TranslatableText text("Greeter", "Hello %1", {TranslatableText("Greeter", "world")});
    EXPECT_EQ(text.translated(), QStringLiteral("Privet mir"));
    EXPECT_EQ(text.untranslated(), QStringLiteral("Hello world"));
}

TEST_F(TranslatableTextTest, TextFromOutsideIsNeverTranslated)
{
    const TranslatableText text = TranslatableText::fromString(
        QStringLiteral("Broker says %1"), {TranslatableText::fromString(QStringLiteral("Hello %1"))});
    translator.lookups = 0;
    EXPECT_EQ(text.translated(), QStringLiteral("Broker says Hello %1"));
    EXPECT_EQ(text.untranslated(), text.translated());
    EXPECT_EQ(translator.lookups, 0);
    EXPECT_FALSE(text.isTranslatable());
    EXPECT_TRUE(text.context().isEmpty());
}

TEST_F(TranslatableTextTest, WithoutTranslationTheSourceTextIsShown)
{
    const TranslatableText text("Nobody", "Untranslated %1 and %2",
                                {TranslatableText::fromString(QStringLiteral("a")),
                                 TranslatableText::fromString(QStringLiteral("b"))});
    EXPECT_EQ(text.translated(), QStringLiteral("Untranslated a and b"));
}

TEST_F(TranslatableTextTest, Utf8SourceText)
{
    const TranslatableText text("Nobody", "Ошибка %1", {TranslatableText::fromString(QStringLiteral("42"))});
    EXPECT_EQ(text.untranslated(), QString::fromUtf8("Ошибка 42"));
}

TEST(TranslatableText, DefaultIsTranslatableAndEmpty)
{
    const TranslatableText text;
    EXPECT_TRUE(text.isTranslatable());
    EXPECT_TRUE(text.isEmpty());
    EXPECT_TRUE(text.untranslated().isNull());
}

TEST(TranslatableText, Equality)
{
    const TranslatableText a("C", "x %1", {TranslatableText("C", "y")});
    EXPECT_EQ(a, TranslatableText("C", "x %1", {TranslatableText("C", "y")}));
    EXPECT_NE(a, TranslatableText("C", "x %1", {TranslatableText("D", "y")}));
    EXPECT_NE(a, TranslatableText("C", "x %1"));
    // Only the flag differs.
    EXPECT_NE(TranslatableText(QByteArray(), "x"), TranslatableText::fromString(QStringLiteral("x")));
}

TEST(TranslatableText, CopiesAreIndependent)
{
    TranslatableText a("C", "x %1", {TranslatableText("C", "y")});
    TranslatableText b = a;
    a = TranslatableText("C", "changed");
    EXPECT_EQ(b.untranslated(), QStringLiteral("x y"));
}

} // namespace
