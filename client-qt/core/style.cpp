#include "core/style.h"

#include "core/styles.h"

#include <QCoreApplication>
#include <QVariant>
#include <QWidget>

namespace {

const char kCommonSheet[] =
    "QWidget { color: {C_Foreground}; font-family: \"{F_Family}\"; font-size: {F_PixelSize}px; }\n"
    "QWidget:disabled { color: {C_Foreground_Disabled}; }\n";
const char kDialogSheet[] = "QDialog, QMainWindow { background-color: {C_Background}; }\n";
const char kLineEditSheet[] =
    "QLineEdit { background-color: {C_Base}; border: 1px solid {C_Frame}; border-radius: 4px; padding: 4px; "
    "selection-background-color: {C_Highlight}; selection-color: {C_HighlightedText}; }\n"
    "QLineEdit:hover { border-color: {C_Highlight}; }\n"
    "QLineEdit:focus { border-color: {C_Focus}; }\n"
    "QLineEdit[warning=true] { border-color: {C_Warning}; }\n"
    "QLineEdit[NoHover=true]:hover { border-color: {C_Foreground_Disabled}; }\n";
const char kButtonSheet[] =
    "QPushButton { background-color: {C_Highlight}; color: {C_HighlightedText}; border: none; border-radius: 4px; "
    "padding: 6px 16px; }\n"
    "QPushButton:disabled { background-color: {C_Frame}; color: {C_Foreground_Disabled}; }\n"
    "QPushButton:focus { border: 1px solid {C_Focus}; }\n";
const char kLabelSheet[] =
    "QLabel[warning=true] { color: {C_Warning}; }\n"
    "QLabel[link=true] { color: {C_Link}; }\n";
const char kComboSheet[] =
    "QComboBox { background-color: {C_Base}; border: 1px solid {C_Frame}; border-radius: 4px; padding: 4px; }\n"
    "QComboBox::down-arrow { image: url(:/theme/{Id}/drop_black.svg); }\n";

} // namespace

Style::Style()
{
    m_sheets.insert(QStringLiteral("QWidget"), QLatin1String(kCommonSheet));
    m_sheets.insert(QStringLiteral("QDialog"), QLatin1String(kDialogSheet));
    m_sheets.insert(QStringLiteral("QLineEdit"), QLatin1String(kLineEditSheet));
    m_sheets.insert(QStringLiteral("QPushButton"), QLatin1String(kButtonSheet));
    m_sheets.insert(QStringLiteral("QLabel"), QLatin1String(kLabelSheet));
    m_sheets.insert(QStringLiteral("QComboBox"), QLatin1String(kComboSheet));
    m_fontFamily = QStringLiteral("Open Sans");
}

Style::~Style() = default;

QColor Style::color(int role) const
{
    return role >= 0 && role < ColorRoleCount ? m_colors[role] : QColor();
}

QString Style::colorName(int role) const
{
    return color(role).name(QColor::HexArgb);
}

void Style::setFont(const QString &family, int pixelSize)
{
    m_fontFamily = family;
    m_fontPixelSize = pixelSize;
}

QString Style::fillTemplate(const QString &text) const
{
    static const char *const names[ColorRoleCount] = {
        "{C_Foreground}", "{C_Foreground_Disabled}", "{C_Background}", "{C_Base}",
        "{C_HighlightedText}", "{C_Highlight}", "{C_Link}", "{C_Warning}",
        "{C_WarningAlt}", "{C_Focus}", "{C_Frame}",
    };
    QString out = text;
    out.replace(QLatin1String("{Id}"), id());
    out.replace(QLatin1String("{F_Family}"), m_fontFamily);
    out.replace(QLatin1String("{F_PixelSize}"), QString::number(m_fontPixelSize));
    for (int i = 0; i < ColorRoleCount; ++i)
        out.replace(QLatin1String(names[i]), colorName(i));
    return out;
}

QString Style::styleSheet() const
{
    QString all;
    for (const QString &sheet : m_sheets)
        all += sheet;
    return fillTemplate(all);
}

QString Style::widgetStyleSheet(const QWidget *widget) const
{
    QString sheet;
    for (const QMetaObject *mo = widget->metaObject(); mo; mo = mo->superClass()) {
        const auto it = m_sheets.constFind(QLatin1String(mo->className()));
        if (it != m_sheets.constEnd())
            sheet.prepend(it.value());
    }
    return fillTemplate(sheet);
}

void Style::applyWidgetStyleSheet(QWidget *widget) const
{
    if (widget)
        widget->setStyleSheet(widgetStyleSheet(widget));
}

void Style::applyWidgetStyleSheets(QWidget *widget, const QList<QWidget *> &excluded) const
{
    if (!widget)
        return;
    QList<QWidget *> tree{widget};
    tree << widget->findChildren<QWidget *>();
    for (QWidget *w : tree) {
        if (!excluded.contains(w))
            applyWidgetStyleSheet(w);
    }
}

void Style::applyStyleSheetTemplate(QWidget *widget) const
{
    if (!widget)
        return;
    const QString tmpl = widget->property("StyleSheetTemplate").toString();
    if (tmpl.isEmpty())
        return;
    widget->setStyleSheet(fillTemplate(tmpl));
    Styles::repolish(widget);
}

void Style::applyStyleSheetTemplates(QWidget *widget, const QList<QWidget *> &skip) const
{
    if (!widget)
        return;
    QList<QWidget *> tree{widget};
    tree << widget->findChildren<QWidget *>();
    for (QWidget *w : tree) {
        if (!skip.contains(w))
            applyStyleSheetTemplate(w);
    }
}

StyleLight::StyleLight()
{
    setColor(Foreground, QColor(0x1f, 0x23, 0x28));
    setColor(ForegroundDisabled, QColor(0x9a, 0xa0, 0xa6));
    setColor(Background, QColor(0xf5, 0xf6, 0xf8));
    setColor(Base, QColor(0xff, 0xff, 0xff));
    setColor(HighlightedText, QColor(0xff, 0xff, 0xff));
    setColor(Highlight, QColor(0x1e, 0x6f, 0xd9));
    setColor(Link, QColor(0x15, 0x5b, 0xb5));
    setColor(Warning, QColor(0xd9, 0x3f, 0x2b));
    setColor(WarningAlt, QColor(0xe8, 0x9a, 0x1b));
    setColor(Focus, QColor(0x4a, 0x90, 0xe2));
    setColor(Frame, QColor(0xc9, 0xcd, 0xd2));
    m_gradientStart = QColor(0x2a, 0x7d, 0xe1);
    m_gradientStop = QColor(0x1a, 0x4f, 0x9c);
    m_gradientForeground = QColor(0xff, 0xff, 0xff);
}

QString StyleLight::title() const
{
    return QCoreApplication::translate("Style", "Light");
}

QString StyleLight::fillTemplate(const QString &text) const
{
    QString out = Style::fillTemplate(text);
    out.replace(QLatin1String("{DC_GradientStart}"), m_gradientStart.name(QColor::HexArgb));
    out.replace(QLatin1String("{DC_GradientStop}"), m_gradientStop.name(QColor::HexArgb));
    out.replace(QLatin1String("{DC_GradientForeground}"), m_gradientForeground.name(QColor::HexArgb));
    return out;
}

StyleDark::StyleDark()
{
    setColor(Foreground, QColor(0xe8, 0xea, 0xed));
    setColor(ForegroundDisabled, QColor(0x7a, 0x80, 0x87));
    setColor(Background, QColor(0x20, 0x22, 0x25));
    setColor(Base, QColor(0x2b, 0x2e, 0x32));
    setColor(HighlightedText, QColor(0xff, 0xff, 0xff));
    setColor(Highlight, QColor(0x3b, 0x82, 0xe6));
    setColor(Link, QColor(0x8a, 0xb4, 0xf8));
    setColor(Warning, QColor(0xf2, 0x8b, 0x82));
    setColor(WarningAlt, QColor(0xfd, 0xd6, 0x63));
    setColor(Focus, QColor(0x8a, 0xb4, 0xf8));
    setColor(Frame, QColor(0x46, 0x4a, 0x50));
    m_gradientStart = QColor(0x30, 0x36, 0x3d);
    m_gradientStop = QColor(0x1b, 0x1e, 0x22);
    m_gradientForeground = QColor(0xe8, 0xea, 0xed);
}

QString StyleDark::title() const
{
    return QCoreApplication::translate("Style", "Dark");
}

ProxyStyle::ProxyStyle(QStyle *base) : QProxyStyle(base) {}

int ProxyStyle::styleHint(StyleHint hint, const QStyleOption *option, const QWidget *widget,
                          QStyleHintReturn *returnData) const
{
    if (hint == QStyle::SH_ToolTip_WakeUpDelay)
        return toolTipWakeUpDelay;
    return QProxyStyle::styleHint(hint, option, widget, returnData);
}
