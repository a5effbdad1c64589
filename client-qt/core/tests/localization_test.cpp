#include "core/commandlineurl.h"
#include "core/localization.h"
#include "core/propertytranslator.h"
#include "core/styles.h"

#include <QCoreApplication>
#include <QDialogButtonBox>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <gtest/gtest.h>

namespace {

QString tr(const char *context, const char *text)
{
    return QCoreApplication::translate(context, text);
}

struct Sample {
    const char *context, *source, *russian;
};
const Sample kSamples[] = {
    {"ClientMainWindow", "Your session has ended.", "Ваш сеанс завершился."},
    {"ServerItemWidget", "Connect", "Подключиться"},
    {"ServerAddItemWidget", "Add Server", "Добавить сервер"},
    {"SystemTrayIcon", "Connection Center", "Центр подключений"},
    {"SystemTrayIcon", "Quit", "Выйти"},
    {"WorkplacesWidget", "Job group", "Группа рабочих мест"},
    {"WorkplacesWidget", "Refreshing", "Обновляется"},
    {"CommandLineUrl", "Host is not set.", "Не указан хост."},
    {"Style", "Dark", "Тёмная"},
};

class LocalizationTest : public ::testing::Test {
protected:
    void TearDown() override { Localization::instance()->setLanguage(QStringLiteral("en")); }
};

TEST_F(LocalizationTest, RussianCatalogueTranslatesTheQuotedTexts)
{
    EXPECT_TRUE(QFile::exists(QStringLiteral(":/translations/client-qt_ru.qm")));
    EXPECT_TRUE(QFile::exists(QStringLiteral(":/translations/client-qt_en.qm")));
    Localization *l = Localization::instance();
    ASSERT_TRUE(l->setLanguage(QStringLiteral("ru")));
    EXPECT_EQ(l->language(), QStringLiteral("ru"));
    for (const Sample &s : kSamples)
        EXPECT_EQ(tr(s.context, s.source), QString::fromUtf8(s.russian)) << s.source;
    const CommandLineUrl bad = CommandLineUrl::parseServerUrl(QStringLiteral("ftp://x"));
    EXPECT_EQ(bad.errorText().translated(), QString::fromUtf8("Неподдерживаемая схема \"ftp\"."));
    EXPECT_EQ(bad.errorText().untranslated(), QStringLiteral("Unsupported scheme \"ftp\"."));

    ASSERT_TRUE(l->setLanguage(QStringLiteral("en")));
    for (const Sample &s : kSamples)
        EXPECT_EQ(tr(s.context, s.source), QString::fromUtf8(s.source));
}

TEST_F(LocalizationTest, UnknownLanguageChangesNothing)
{
    Localization *l = Localization::instance();
    l->setLanguage(QStringLiteral("ru"));
    EXPECT_FALSE(l->setLanguage(QStringLiteral("de")));
    EXPECT_EQ(l->language(), QStringLiteral("ru"));
    EXPECT_TRUE(l->hasLanguage(QStringLiteral("en")));
    EXPECT_FALSE(l->hasLanguage(QStringLiteral("ru_RU")));
    ASSERT_EQ(l->languages().size(), 2);
    EXPECT_EQ(l->languages().at(0).code, QStringLiteral("en"));
}

TEST_F(LocalizationTest, PropertyTranslatorFollowsTheLanguage)
{
    QLabel label;
    auto *t = new PropertyTranslator(&label, QStringLiteral("text"), TranslatableText("ServerItemWidget", "Connect"));
    EXPECT_EQ(label.text(), QStringLiteral("Connect"));
    Localization::instance()->setLanguage(QStringLiteral("ru"));
    EXPECT_EQ(label.text(), QString::fromUtf8("Подключиться"));
    t->setText(TranslatableText("SystemTrayIcon", "Quit"));
    EXPECT_EQ(label.text(), QString::fromUtf8("Выйти"));

    QDialogButtonBox box(QDialogButtonBox::Ok | QDialogButtonBox::Cancel);
    new StandardButtonsRetranslator(&box);
    EXPECT_EQ(box.button(QDialogButtonBox::Cancel)->text(), QString::fromUtf8("Отмена"));
    Localization::instance()->setLanguage(QStringLiteral("en"));
    EXPECT_EQ(box.button(QDialogButtonBox::Cancel)->text(), QStringLiteral("Cancel"));
    EXPECT_EQ(StandardButtonsRetranslator::buttonText(QDialogButtonBox::Yes).sourceText(), QByteArray("&Yes"));
}

TEST(Styles, LightThenDarkWithFilledTemplates)
{
    Styles *styles = Styles::instance();
    ASSERT_EQ(styles->styles().size(), 2);
    EXPECT_EQ(styles->styles().at(0)->id(), QStringLiteral("light"));
    EXPECT_EQ(styles->styles().at(1)->id(), QStringLiteral("dark"));
    EXPECT_EQ(Styles::currentStyle()->id(), QStringLiteral("light"));

    Style *light = styles->styles().at(0);
    const QString filled = light->fillTemplate(QStringLiteral(":/theme/{Id}/edit_black.svg {C_Foreground} {C_Link} {DC_GradientStart}"));
    EXPECT_TRUE(filled.startsWith(QStringLiteral(":/theme/light/edit_black.svg #ff")));
    EXPECT_FALSE(filled.contains(QLatin1Char('{')));
    EXPECT_EQ(light->colorName(6), light->color(6).name(QColor::HexArgb));
    EXPECT_TRUE(light->styleSheet().contains(QStringLiteral("QLineEdit[NoHover=true]:hover { border-color: #")));
    for (const char *f : {"kestravon.svg", "drop_black.svg", "drop_wite.svg", "drop_blue.svg", "edit_black.svg",
                          "icons/favorite_on.svg", "images/workplace_card.svg"}) {
        EXPECT_TRUE(QFile::exists(QStringLiteral(":/theme/light/") + QLatin1String(f))) << f;
        EXPECT_TRUE(QFile::exists(QStringLiteral(":/theme/dark/") + QLatin1String(f))) << f;
    }
    EXPECT_TRUE(QFile::exists(QStringLiteral(":/empty.svg")));

    struct Themed : QWidget, StyleInterface {
        Themed() : StyleInterface(this) {}
        void updateStyle() override { ++updates; StyleInterface::updateStyle(); }
        int updates = 0;
    } widget;
    auto *edit = new QLineEdit(&widget);
    edit->setProperty("StyleSheetTemplate", QStringLiteral("QLineEdit { color: {C_Warning}; }"));
    ASSERT_TRUE(styles->setStyle(QStringLiteral("dark")));
    EXPECT_EQ(widget.updates, 1);
    EXPECT_EQ(edit->styleSheet(), QStringLiteral("QLineEdit { color: %1; }").arg(styles->style()->colorName(Style::Warning)));
    EXPECT_TRUE(styles->setStyle(QStringLiteral("no-such"), true));
    EXPECT_EQ(Styles::currentStyle()->id(), QStringLiteral("light"));
    EXPECT_FALSE(styles->setStyle(QStringLiteral("no-such"), false));
}

TEST(Styles, ProxyStyleToolTipDelay)
{
    ProxyStyle style;
    EXPECT_EQ(style.styleHint(QStyle::SH_ToolTip_WakeUpDelay), 700);
    style.toolTipWakeUpDelay = 50;
    EXPECT_EQ(style.styleHint(QStyle::SH_ToolTip_WakeUpDelay), 50);
}

} // namespace
