#ifndef KSTV_CORE_STYLE_H
#define KSTV_CORE_STYLE_H

#include <QColor>
#include <QList>
#include <QMap>
#include <QMetaType>
#include <QProxyStyle>
#include <QString>

class QWidget;

/**
 * A colour theme: named colours, a font and style sheets per widget class,
 * written as templates with placeholders ("{C_Foreground}", "{Id}", ...)
 * that fillTemplate() replaces.
 */
class Style
{
public:
    enum ColorRole {
        Foreground = 0,
        ForegroundDisabled = 1,
        Background = 2,
        Base = 3,
        HighlightedText = 4,
        Highlight = 5,
        Link = 6,
        Warning = 7,
        WarningAlt = 8,
        Focus = 9,
        Frame = 10,
        ColorRoleCount
    };

    virtual ~Style();

    /** "light", "dark": fills {Id} and names the theme folder of resources. */
    virtual QString id() const = 0;
    /** Display title, translated in the context "Style". */
    virtual QString title() const = 0;

    QColor color(int role) const;
    /** The colour as "#AARRGGBB". */
    QString colorName(int role) const;
    QString fontFamily() const { return m_fontFamily; }
    int fontPixelSize() const { return m_fontPixelSize; }
    void setFont(const QString &family, int pixelSize);

    virtual QString fillTemplate(const QString &text) const;

    /** Every widget class's sheet joined, filled. */
    QString styleSheet() const;
    /** The filled sheet for the widget's class (and its base classes). */
    QString widgetStyleSheet(const QWidget *widget) const;
    void applyWidgetStyleSheet(QWidget *widget) const;
    void applyWidgetStyleSheets(QWidget *widget, const QList<QWidget *> &excluded = {}) const;
    void applyStyleSheetTemplate(QWidget *widget) const;
    void applyStyleSheetTemplates(QWidget *widget, const QList<QWidget *> &skip = {}) const;

protected:
    Style();
    void setColor(int role, const QColor &color) { m_colors[role] = color; }
    /** Class name -> sheet template. */
    QMap<QString, QString> m_sheets;
    QString m_fontFamily;
    int m_fontPixelSize = 14;

private:
    QColor m_colors[ColorRoleCount];
};

Q_DECLARE_METATYPE(Style *)

/** The default, light theme. */
class StyleLight : public Style
{
public:
    StyleLight();
    QString id() const override { return QStringLiteral("light"); }
    QString title() const override;
    QString fillTemplate(const QString &text) const override;

protected:
    QColor m_gradientStart, m_gradientStop, m_gradientForeground;
};

/** The dark theme. */
class StyleDark : public StyleLight
{
public:
    StyleDark();
    QString id() const override { return QStringLiteral("dark"); }
    QString title() const override;
};

/** Qt's style with the client's tool-tip delay. */
class ProxyStyle : public QProxyStyle
{
    Q_OBJECT
public:
    explicit ProxyStyle(QStyle *base = nullptr);
    int styleHint(StyleHint hint, const QStyleOption *option = nullptr, const QWidget *widget = nullptr,
                  QStyleHintReturn *returnData = nullptr) const override;
    int toolTipWakeUpDelay = 700; ///< ms
};

#endif
