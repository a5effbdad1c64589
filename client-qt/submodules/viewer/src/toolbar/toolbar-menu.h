#pragma once

#include "pretty-toolbar.h"

#include <QList>
#include <QMenu>
#include <QPointer>

class ToolbarButton;

/**
 * A drop-down menu that opens centred under its toolbar button. A block of "minimizable"
 * actions can be shown or hidden at once; the menu then reopens in its new size. The menu
 * does not own the actions it shows.
 */
class ToolbarMenu : public QMenu
{
    Q_OBJECT
public:
    explicit ToolbarMenu(QWidget *parent = nullptr);
    ToolbarMenu(PrettyToolbar *toolbar, QWidget *parent);

    void setButton(ToolbarButton *button);
    ToolbarButton *button() const { return m_button; }
    void setTheme(PrettyToolbar::Theme theme) { m_theme = theme; }
    PrettyToolbar::Theme theme() const { return m_theme; }
    void updateStyle();
    void addMinimizableAction(QAction *action);
    QList<QAction *> minimizableActions() const;
    void showMinimizableActions();
    void hideMinimizableActions();
    /** Global position at which the menu opens, or (-1, -1). */
    QPoint calculateHorizontalCoordinates();
    void popupMenu();

public Q_SLOTS:
    void onClickedShowMinimizableActions(bool checked);

private:
    void setMinimizableVisible(bool visible);

    QPointer<PrettyToolbar> m_toolbar;
    QPointer<ToolbarButton> m_button;
    QList<QPointer<QAction>> m_minimizable;  // not ours: the viewer's or the toolbar's actions
    PrettyToolbar::Theme m_theme = PrettyToolbar::WhiteTheme;
};
