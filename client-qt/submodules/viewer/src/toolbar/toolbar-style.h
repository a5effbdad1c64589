#pragma once

#include <QString>

#include <memory>

/** The colours and check-box pictures of one look of the toolbar. */
class IStyle
{
public:
    virtual ~IStyle() = default;
    virtual QString getBackgroundColor() const = 0;
    virtual QString getTextColor() const = 0;
    virtual QString getBackgroundColorButtonSelected() const = 0;
    virtual QString getTextColorButtonSelected() const = 0;
    virtual QString getTextColorMenu() const = 0;
    virtual QString getTextColorDisabledItemMenu() const = 0;
    virtual QString getBackgroundColorItemSelectedMenu() const = 0;
    virtual QString getColorSeparator() const = 0;
    virtual QString getPathToIconChecboxSelected() const = 0;
    virtual QString getPathToIconChecboxNotSelected() const = 0;

    /** A fresh look for a toolbar theme value: dark for 1, white for anything else. */
    static std::shared_ptr<IStyle> forTheme(int theme);
};

/** Fills the ten values; the two looks differ only in them. */
class FixedStyle : public IStyle
{
public:
    QString getBackgroundColor() const override { return m_values[0]; }
    QString getTextColor() const override { return m_values[1]; }
    QString getBackgroundColorButtonSelected() const override { return m_values[2]; }
    QString getTextColorButtonSelected() const override { return m_values[3]; }
    QString getTextColorMenu() const override { return m_values[4]; }
    QString getTextColorDisabledItemMenu() const override { return m_values[5]; }
    QString getBackgroundColorItemSelectedMenu() const override { return m_values[6]; }
    QString getColorSeparator() const override { return m_values[7]; }
    QString getPathToIconChecboxSelected() const override { return m_values[8]; }
    QString getPathToIconChecboxNotSelected() const override { return m_values[9]; }

protected:
    QString m_values[10];
};

class StyleWhiteTheme : public FixedStyle
{
public:
    StyleWhiteTheme();
};

class StyleDarkTheme : public FixedStyle
{
public:
    StyleDarkTheme();
};
