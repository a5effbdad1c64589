#ifndef KSTV_MAINWINDOW_WORKPLACEITEMWIDGET_H
#define KSTV_MAINWINDOW_WORKPLACEITEMWIDGET_H

#include "core/localization.h"
#include "core/styles.h"

#include <QWidget>

class QMenu;
class Workplace;
class Ui_WorkplaceItemWidget;
class WorkplaceItemWidgetPrivate;

/**
 * The tile of one workplace in the icon view: image, name, comments,
 * status and a card that shows the state, with favourite, transport,
 * restart and support buttons. Once bound it follows its workplace by
 * itself; opening a workplace is the page's business.
 */
class WorkplaceItemWidget : public QWidget, public LocalizationInterface, public StyleInterface
{
    Q_OBJECT
public:
    explicit WorkplaceItemWidget(QWidget *parent = nullptr);
    ~WorkplaceItemWidget() override;

    void setWorkplace(Workplace *workplace);
    Workplace *workplace() const;

    Ui_WorkplaceItemWidget *form() const;
    QMenu *transportMenu() const;

public Q_SLOTS:
    void retranslate() override;
    void updateStyle() override;
    void fromWorkplace();
    void updateTransports();
    void updateFavorite();
    void onRestartButtonClicked();
    void onFavoriteButtonClicked();
    void onSupportButtonClicked();

protected:
    bool eventFilter(QObject *object, QEvent *event) override;

private:
    WorkplaceItemWidgetPrivate *d;
    friend class WorkplaceItemWidgetPrivate;
};

#endif
