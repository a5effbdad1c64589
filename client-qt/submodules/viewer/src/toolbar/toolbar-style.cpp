#include "toolbar-style.h"

namespace {

QString picture(const char *name)
{
    return QStringLiteral(":/icons/viewerDefaultTheme/scalable/recentToolbar/") + QLatin1String(name);
}

} // namespace

StyleWhiteTheme::StyleWhiteTheme()
{
    m_values[0] = QStringLiteral("white");
    m_values[1] = QStringLiteral("black");
    m_values[2] = QStringLiteral("#cee7f4");
    m_values[3] = QStringLiteral("black");
    m_values[4] = QStringLiteral("black");
    m_values[5] = QStringLiteral("#a3a3a3");
    m_values[6] = QStringLiteral("#cee7f4");
    m_values[7] = QStringLiteral("black");
    m_values[8] = picture("icon_checkbox_selected_white_theme.svg");
    m_values[9] = picture("icon_checkbox_not_selected_white_theme.svg");
}

StyleDarkTheme::StyleDarkTheme()
{
    m_values[0] = QStringLiteral("#152941");
    m_values[1] = QStringLiteral("#858585");
    m_values[2] = QStringLiteral("#123c5d");
    m_values[3] = QStringLiteral("white");
    m_values[4] = QStringLiteral("#6d9eba");
    m_values[5] = QStringLiteral("#696b6e");
    m_values[6] = QStringLiteral("#123c5d");
    m_values[7] = QStringLiteral("#696b6e");
    m_values[8] = picture("icon_checkbox_selected_dark_theme.svg");
    m_values[9] = picture("icon_checkbox_not_selected_dark_theme.svg");
}

std::shared_ptr<IStyle> IStyle::forTheme(int theme)
{
    if (theme == 1)
        return std::make_shared<StyleDarkTheme>();
    return std::make_shared<StyleWhiteTheme>();
}
