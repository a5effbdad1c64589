#ifndef KSTV_MAINWINDOW_WORKPLACESWIDGET_H
#define KSTV_MAINWINDOW_WORKPLACESWIDGET_H

#include "core/localization.h"
#include "core/styles.h"

#include <QModelIndex>
#include <QStringList>
#include <QWidget>

class Server;
class Workplace;
class Ui_WorkplacesWidget;
class WorkplacesWidgetPrivate;
class WorkplacesModel;
class WorkplacesSortFilterProxyModel;
class WaitingSpinnerWidget;
class QMenu;
class QTimeLine;

/**
 * The main window's second page: one server's workplaces as tiles or as a
 * list, with the reload indicator, the server address, the group filter,
 * the view switch, the sort menu, the user and the disconnect button; and
 * the actions on them (open, restart, refresh, logout, server information).
 */
class WorkplacesWidget : public QWidget, public LocalizationInterface, public StyleInterface
{
    Q_OBJECT
public:
    enum ViewMode { ListMode = 0, IconMode = 1 };

    explicit WorkplacesWidget(QWidget *parent = nullptr);
    ~WorkplacesWidget() override;

    void setServer(Server *server);
    Server *server() const;

    bool eventFilter(QObject *object, QEvent *event) override;
    void retranslate() override;

    // For the window's tests and the application.
    Ui_WorkplacesWidget *form() const;
    WorkplacesModel *model() const;
    WorkplacesSortFilterProxyModel *proxy() const;
    QMenu *sortMenu() const;
    QMenu *contextMenu() const;
    QTimeLine *reloadAnimation() const;
    WaitingSpinnerWidget *spinner() const;

    /** Why @p workplace cannot be opened, in a fixed order; empty when it can. */
    static QStringList unavailableReasons(Workplace *workplace);
    /** Opens @p workplace with the roaming ones its server names. */
    void openWorkplace(Workplace *workplace);
    /** Builds (and keeps) the context menu of @p workplace; null when it has none. */
    QMenu *createContextMenu(Workplace *workplace, QWidget *parent);

public Q_SLOTS:
    void updateStyle() override;
    void updateGroups();
    void updateGroupsForServer(bool newServer);
    void setViewMode(WorkplacesWidget::ViewMode mode);
    WorkplacesWidget::ViewMode getViewMode();
    void onGroupFilterChanged(int index);
    void updateSelectionModel();
    void onDoubleClicked(const QModelIndex &index);
    void logout();
    void updateInfoButton();
    void updateServerUrl();
    void updateWorkplaces();
    void updateReloadState();
    void onSessionExpired();
    void onLogouting();

private:
    WorkplacesWidgetPrivate *d;
    friend class WorkplacesWidgetPrivate;
};

#endif
