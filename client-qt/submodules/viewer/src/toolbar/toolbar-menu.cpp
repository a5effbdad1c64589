#include "toolbar-menu.h"

#include "toolbar-button.h"
#include "toolbar-style.h"

namespace {

const char *const kStyleTemplate =
    "ToolbarMenu { color: {text_color}; background-color: {background}; }"
    " ToolbarMenu:disabled { color: {text_color_disabled_item}; }"
    " ToolbarMenu::item { padding: 6px 24px 6px 10px; border: 1px solid transparent; }"
    " ToolbarMenu::item:selected { background-color: {background_color_item_selected}; }"
    " ToolbarMenu::item:disabled:selected { background-color: transparent; }"
    " ToolbarMenu::separator { height: 1px; background: {color_separator}; margin-left: 10px; margin-right: 10px; }"
    " ToolbarMenu::indicator { width: 16px; height: 16px; padding-left: 4px; }"
    " ToolbarMenu::indicator:disabled:non-exclusive:unchecked { image: none; }"
    " ToolbarMenu::indicator:disabled:non-exclusive:unchecked:selected { image: none; }"
    " ToolbarMenu::indicator:disabled:non-exclusive:unchecked:pressed { image: none; }"
    " ToolbarMenu::indicator:disabled:non-exclusive:checked { image: none; }"
    " ToolbarMenu::indicator:disabled:non-exclusive:checked:selected { image: none; }"
    " ToolbarMenu::indicator:disabled:non-exclusive:checked:pressed { image: none; }"
    " ToolbarMenu::indicator:non-exclusive:unchecked { image: url({checkbox_not_selected}); }"
    " ToolbarMenu::indicator:non-exclusive:unchecked:selected { image: url({checkbox_not_selected}); }"
    " ToolbarMenu::indicator:non-exclusive:unchecked:pressed { image: url({checkbox_not_selected}); }"
    " ToolbarMenu::indicator:non-exclusive:checked { image: url({checkbox_selected}); }"
    " ToolbarMenu::indicator:non-exclusive:checked:selected { image: url({checkbox_selected}); }"
    " ToolbarMenu::indicator:non-exclusive:checked:pressed { image: url({checkbox_selected}); }";

} // namespace

ToolbarMenu::ToolbarMenu(QWidget *parent)
    : QMenu(parent)
{
}

ToolbarMenu::ToolbarMenu(PrettyToolbar *toolbar, QWidget *parent)
    : QMenu(parent)
    , m_toolbar(toolbar)
{
    setFocusPolicy(Qt::NoFocus);
    updateStyle();
}

void ToolbarMenu::setButton(ToolbarButton *button)
{
    m_button = button;
}

void ToolbarMenu::updateStyle()
{
    const std::shared_ptr<IStyle> style = IStyle::forTheme(m_theme);
    QString sheet = QString::fromLatin1(kStyleTemplate);
    sheet.replace(QStringLiteral("{background}"), style->getBackgroundColor());
    sheet.replace(QStringLiteral("{text_color}"), style->getTextColorMenu());
    sheet.replace(QStringLiteral("{text_color_disabled_item}"), style->getTextColorDisabledItemMenu());
    sheet.replace(QStringLiteral("{background_color_item_selected}"), style->getBackgroundColorItemSelectedMenu());
    sheet.replace(QStringLiteral("{color_separator}"), style->getColorSeparator());
    sheet.replace(QStringLiteral("{checkbox_not_selected}"), style->getPathToIconChecboxNotSelected());
    sheet.replace(QStringLiteral("{checkbox_selected}"), style->getPathToIconChecboxSelected());
    setStyleSheet(sheet);
    setToolTipsVisible(true);
    update();
}

void ToolbarMenu::addMinimizableAction(QAction *action)
{
    if (action == nullptr)
        return;
    action->setVisible(false);
    m_minimizable.append(action);
}

QList<QAction *> ToolbarMenu::minimizableActions() const
{
    QList<QAction *> out;
    for (const QPointer<QAction> &action : m_minimizable)
        out.append(action.data());
    return out;
}

void ToolbarMenu::showMinimizableActions()
{
    setMinimizableVisible(true);
}

void ToolbarMenu::hideMinimizableActions()
{
    setMinimizableVisible(false);
}

void ToolbarMenu::setMinimizableVisible(bool visible)
{
    if (m_minimizable.isEmpty())
        return;
    hide();
    for (const QPointer<QAction> &action : m_minimizable) {
        if (action)
            action->setVisible(visible);
    }
    update();
    adjustSize();
    popupMenu();
}

void ToolbarMenu::onClickedShowMinimizableActions(bool checked)
{
    if (checked)
        showMinimizableActions();
    else
        hideMinimizableActions();
}

QPoint ToolbarMenu::calculateHorizontalCoordinates()
{
    QWidget *window = parentWidget();
    if (window == nullptr || m_toolbar.isNull() || m_button.isNull())
        return QPoint(-1, -1);
    const int centre = m_toolbar->getCenterButtonX(m_button);
    if (centre == -1)
        return QPoint(-1, -1);
    const QRect frame = m_toolbar->frameGeometry();
    const QPoint point(frame.left() + centre - sizeHint().width() / 2, frame.bottom());
    return window->mapToGlobal(point);
}

void ToolbarMenu::popupMenu()
{
    const QPoint at = calculateHorizontalCoordinates();
    if (at.x() == -1 || at.y() == -1)
        return;
    move(at);
    exec();
}
