#ifndef KSTV_MAINWINDOW_WORKPLACEITEMDELEGATES_H
#define KSTV_MAINWINDOW_WORKPLACEITEMDELEGATES_H

#include <QStyledItemDelegate>

/** The icon view's delegate: paints nothing and gives every row a
 *  WorkplaceItemWidget tile as its (persistent) editor. */
class WorkplaceItemIconDelegate : public QStyledItemDelegate
{
    Q_OBJECT
public:
    explicit WorkplaceItemIconDelegate(QObject *parent = nullptr);

    void paint(QPainter *painter, const QStyleOptionViewItem &option, const QModelIndex &index) const override;
    QSize sizeHint(const QStyleOptionViewItem &option, const QModelIndex &index) const override;
    QWidget *createEditor(QWidget *parent, const QStyleOptionViewItem &option, const QModelIndex &index) const override;
};

/** The list view's delegate: dims unusable workplaces, centres the
 *  favourite check box, edits the transport in a combo box and turns the
 *  support icon into a link. */
class WorkplaceItemListDelegate : public QStyledItemDelegate
{
    Q_OBJECT
public:
    explicit WorkplaceItemListDelegate(QObject *parent = nullptr);

    void paint(QPainter *painter, const QStyleOptionViewItem &option, const QModelIndex &index) const override;
    QSize sizeHint(const QStyleOptionViewItem &option, const QModelIndex &index) const override;
    QWidget *createEditor(QWidget *parent, const QStyleOptionViewItem &option, const QModelIndex &index) const override;
    void setEditorData(QWidget *editor, const QModelIndex &index) const override;
    void setModelData(QWidget *editor, QAbstractItemModel *model, const QModelIndex &index) const override;
    void updateEditorGeometry(QWidget *editor, const QStyleOptionViewItem &option,
                              const QModelIndex &index) const override;

    /** The 24 x 24 check box around the cell's centre. */
    static QRect checkBoxRect(const QRect &cell);
    /** The support icon's rectangle in a cell. */
    QRect decorationRect(const QStyleOptionViewItem &option, const QModelIndex &index) const;

    bool editorEvent(QEvent *event, QAbstractItemModel *model, const QStyleOptionViewItem &option,
                     const QModelIndex &index) override;
};

#endif
