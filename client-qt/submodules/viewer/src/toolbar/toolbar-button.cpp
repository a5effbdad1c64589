#include "toolbar-button.h"

#include "toolbar-style.h"

#include <QtMath>

namespace {

const char *const kStyleTemplate =
    "ToolbarButton {"
    " background: {background_color}; color: {text_color}; border: 0px; spacing: 0px;"
    " padding-top: {padding_top}px; padding-bottom: {padding_bottom}px;"
    " padding-left: {padding_left}px; padding-right: {padding_right}px;"
    " margin: 0px; font-size: 8pt; }"
    " ToolbarButton:hover { background: {background_color_selected}; color: {text_color_button_selected}; }"
    " ToolbarButton:checked { background: {background_color_selected}; color: {text_color_button_selected}; }";

} // namespace

ToolbarButton::ToolbarButton(QWidget *parent)
    : QToolButton(parent)
{
}

ToolbarButton::ToolbarButton(const QString &text, const QString &imageWhite, const QString &imageDark, QWidget *parent)
    : QToolButton(parent)
    , m_white(imageWhite)
    , m_dark(imageDark)
{
    setFocusPolicy(Qt::NoFocus);
    setToolButtonStyle(Qt::ToolButtonTextUnderIcon);
    setCursor(Qt::PointingHandCursor);
    setText(text);
    m_shown = m_white;
    setIcon(QIcon(m_white));
    setIconSize(QSize(64, 64));
    updateStyle();
}

void ToolbarButton::showImage(const QString &path)
{
    m_shown = path;
    const QSize size = iconSize();
    setIcon(QIcon(path));
    setIconSize(size);
}

void ToolbarButton::setImages()
{
    if (m_theme == PrettyToolbar::DarkTheme) {
        m_current = m_dark;
        m_currentSelected = m_darkSelected;
    } else {
        m_current = m_white;
        m_currentSelected = m_whiteSelected;
    }
}

void ToolbarButton::changeImageToSelected()
{
    if (!m_currentSelected.isEmpty())
        showImage(m_currentSelected);
}

void ToolbarButton::updateStyle()
{
    setImages();
    const std::shared_ptr<IStyle> style = IStyle::forTheme(m_theme);
    QString sheet = QString::fromLatin1(kStyleTemplate);
    sheet.replace(QStringLiteral("{background_color}"), style->getBackgroundColor());
    sheet.replace(QStringLiteral("{text_color}"), style->getTextColor());
    sheet.replace(QStringLiteral("{background_color_selected}"), style->getBackgroundColorButtonSelected());
    sheet.replace(QStringLiteral("{text_color_button_selected}"), style->getTextColorButtonSelected());
    sheet.replace(QStringLiteral("{padding_top}"), QString::number(m_padTop));
    sheet.replace(QStringLiteral("{padding_bottom}"), QString::number(m_padBottom));
    sheet.replace(QStringLiteral("{padding_left}"), QString::number(m_padLeft));
    sheet.replace(QStringLiteral("{padding_right}"), QString::number(m_padRight));
    setStyleSheet(sheet);
    update();
}

void ToolbarButton::setSize(int width, int height)
{
    m_width = width;
    m_height = height;
    setFixedHeight(height);
    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
    const int side = qRound(height * 0.4);
    setIconSize(QSize(side, side));
    updateStyle();
}

void ToolbarButton::updateButtonMode(PrettyToolbar::PanelMode mode)
{
    if (mode == PrettyToolbar::Compact) {
        setToolButtonStyle(Qt::ToolButtonIconOnly);
        setFixedHeight(int(m_height * 0.9));
        m_padLeft = m_padRight = 10;
    } else {
        setToolButtonStyle(Qt::ToolButtonTextUnderIcon);
        setFixedHeight(m_height);
        setIconSize(QSize(qRound(m_width * 0.4), qRound(m_height * 0.4)));
        m_padLeft = m_padRight = 3;
    }
    m_padTop = m_padBottom = 4;
    updateStyle();
}

void ToolbarButton::enterEvent(QEvent *event)
{
    QToolButton::enterEvent(event);
    if (!m_currentSelected.isEmpty())
        showImage(m_currentSelected);
}

void ToolbarButton::leaveEvent(QEvent *event)
{
    QToolButton::leaveEvent(event);
    if (isCheckable() && isChecked())
        return;
    if (!m_current.isEmpty())
        showImage(m_current);
}

void ToolbarButton::paintEvent(QPaintEvent *event)
{
    QToolButton::paintEvent(event);
}
