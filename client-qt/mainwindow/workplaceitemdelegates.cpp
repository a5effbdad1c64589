#include "mainwindow/workplaceitemdelegates.h"

#include "core/style.h"
#include "core/styles.h"
#include "core/workplace.h"
#include "mainwindow/workplaceitemwidget.h"
#include "mainwindow/workplacesmodel.h"

#include <liblog/log.h>

#include <QAbstractItemView>
#include <QAbstractScrollArea>
#include <QApplication>
#include <QComboBox>
#include <QDesktopServices>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>

WorkplaceItemIconDelegate::WorkplaceItemIconDelegate(QObject *parent) : QStyledItemDelegate(parent) {}

void WorkplaceItemIconDelegate::paint(QPainter *, const QStyleOptionViewItem &, const QModelIndex &) const {}

QSize WorkplaceItemIconDelegate::sizeHint(const QStyleOptionViewItem &, const QModelIndex &) const
{
    return QSize(300, 192);
}

QWidget *WorkplaceItemIconDelegate::createEditor(QWidget *parent, const QStyleOptionViewItem &option,
                                                 const QModelIndex &index) const
{
    if (index.model() && index.row() >= 0 && index.row() < index.model()->rowCount()) {
        auto *tile = new WorkplaceItemWidget(parent);
        tile->setWorkplace(WorkplacesModel::workplaceAt(index));
        return tile;
    }
    return QStyledItemDelegate::createEditor(parent, option, index);
}

WorkplaceItemListDelegate::WorkplaceItemListDelegate(QObject *parent) : QStyledItemDelegate(parent) {}

QRect WorkplaceItemListDelegate::checkBoxRect(const QRect &cell)
{
    const QPoint c = cell.center();
    return QRect(QPoint(c.x() - 11, c.y() - 11), QPoint(c.x() + 12, c.y() + 12));
}

static QColor foreground(int role)
{
    Style *style = Styles::currentStyle();
    return style ? style->color(role) : QColor(Qt::black);
}

void WorkplaceItemListDelegate::paint(QPainter *painter, const QStyleOptionViewItem &option,
                                      const QModelIndex &index) const
{
    QStyleOptionViewItem opt(option);
    initStyleOption(&opt, index);
    Workplace *w = WorkplacesModel::workplaceAt(index);
    const QColor colour = foreground(w && !WorkplacesModel::isUsable(w) ? Style::ForegroundDisabled
                                                                         : Style::Foreground);
    const QBrush brush(colour, Qt::SolidPattern);
    opt.palette.setBrush(QPalette::All, QPalette::Text, brush);
    opt.palette.setBrush(QPalette::All, QPalette::HighlightedText, brush);

    if (index.column() == WorkplacesModel::Favorite) {
        QStyle *style = opt.widget ? opt.widget->style() : QApplication::style();
        const QVariant check = index.data(Qt::CheckStateRole);
        opt.features &= ~QStyleOptionViewItem::HasCheckIndicator;
        style->drawControl(QStyle::CE_ItemViewItem, &opt, painter, opt.widget);
        QStyleOptionViewItem box(opt);
        box.rect = checkBoxRect(option.rect);
        box.state &= ~QStyle::State_HasFocus;
        box.state &= ~(QStyle::State_On | QStyle::State_NoChange | QStyle::State_Off);
        switch (Qt::CheckState(check.toInt())) {
        case Qt::Checked: box.state |= QStyle::State_On; break;
        case Qt::PartiallyChecked: box.state |= QStyle::State_NoChange; break;
        default: box.state |= QStyle::State_Off; break;
        }
        style->drawPrimitive(QStyle::PE_IndicatorItemViewItemCheck, &box, painter, opt.widget);
        return;
    }
    if (index.column() == WorkplacesModel::Protocol)
        opt.decorationPosition = QStyleOptionViewItem::Right;
    QStyledItemDelegate::paint(painter, opt, index);
}

QSize WorkplaceItemListDelegate::sizeHint(const QStyleOptionViewItem &option, const QModelIndex &index) const
{
    return QSize(QStyledItemDelegate::sizeHint(option, index).width(), 27);
}

static bool validRow(const QModelIndex &index)
{
    return index.model() && index.row() >= 0 && index.row() < index.model()->rowCount();
}

QWidget *WorkplaceItemListDelegate::createEditor(QWidget *parent, const QStyleOptionViewItem &option,
                                                 const QModelIndex &index) const
{
    if (validRow(index) && index.column() == WorkplacesModel::Protocol) {
        auto *combo = new QComboBox(parent);
        Styles::setComboBoxItemDelegate(combo);
        return combo;
    }
    return QStyledItemDelegate::createEditor(parent, option, index);
}

void WorkplaceItemListDelegate::setEditorData(QWidget *editor, const QModelIndex &index) const
{
    auto *combo = qobject_cast<QComboBox *>(editor);
    Workplace *w = WorkplacesModel::workplaceAt(index);
    if (index.column() != WorkplacesModel::Protocol || !combo || !w) {
        QStyledItemDelegate::setEditorData(editor, index);
        return;
    }
    combo->clear();
    const QList<WorkplaceTransport> transports = w->transports();
    for (const WorkplaceTransport &t : transports)
        combo->addItem(t.name());
    combo->view()->setMinimumWidth(combo->view()->sizeHintForColumn(0));
    const int selected = w->selectedTransport();
    if (selected >= 0 && selected < transports.size())
        combo->setCurrentIndex(selected);
}

void WorkplaceItemListDelegate::setModelData(QWidget *editor, QAbstractItemModel *model,
                                             const QModelIndex &index) const
{
    auto *combo = qobject_cast<QComboBox *>(editor);
    if (index.column() != WorkplacesModel::Protocol || !combo) {
        QStyledItemDelegate::setModelData(editor, model, index);
        return;
    }
    model->setData(index, combo->currentIndex(), Qt::EditRole);
    combo->view()->setMinimumWidth(combo->view()->sizeHintForColumn(0));
}

void WorkplaceItemListDelegate::updateEditorGeometry(QWidget *editor, const QStyleOptionViewItem &option,
                                                     const QModelIndex &index) const
{
    QStyledItemDelegate::updateEditorGeometry(editor, option, index);
    editor->setGeometry(option.rect);
}

QRect WorkplaceItemListDelegate::decorationRect(const QStyleOptionViewItem &option, const QModelIndex &index) const
{
    QStyleOptionViewItem opt(option);
    initStyleOption(&opt, index);
    QStyle *style = opt.widget ? opt.widget->style() : QApplication::style();
    return style->subElementRect(QStyle::SE_ItemViewItemDecoration, &opt, opt.widget);
}

bool WorkplaceItemListDelegate::editorEvent(QEvent *event, QAbstractItemModel *model,
                                            const QStyleOptionViewItem &option, const QModelIndex &index)
{
    const QEvent::Type type = event->type();
    const bool mouse = type == QEvent::MouseButtonPress || type == QEvent::MouseButtonRelease
                       || type == QEvent::MouseButtonDblClick || type == QEvent::MouseMove;
    if (mouse) {
        if (auto *area = qobject_cast<const QAbstractScrollArea *>(option.widget)) {
            const QPoint pos = static_cast<QMouseEvent *>(event)->pos();
            QWidget *viewport = area->viewport();
            if (index.column() == WorkplacesModel::Support && decorationRect(option, index).contains(pos)) {
                if (viewport->cursor().shape() != Qt::PointingHandCursor)
                    viewport->setCursor(Qt::PointingHandCursor);
            } else if (viewport->cursor().shape() == Qt::PointingHandCursor) {
                viewport->unsetCursor();
            }
        }
    }

    if (index.column() == WorkplacesModel::Support) {
        Workplace *w = WorkplacesModel::workplaceAt(index);
        const QString url = w ? WorkplacesModel::safeHelpUrl(w->helpUrl()) : QString();
        if (!url.isEmpty() && type == QEvent::MouseButtonRelease) {
            auto *me = static_cast<QMouseEvent *>(event);
            if (me->button() == Qt::LeftButton && decorationRect(option, index).contains(me->pos())) {
                KSTV_LOG(LOG_DEBUG, "Open help URL [%s]\n", url.toUtf8().constData());
                QDesktopServices::openUrl(QUrl(url, QUrl::TolerantMode));
                return false;
            }
        }
        return QStyledItemDelegate::editorEvent(event, model, option, index);
    }

    if (index.column() == WorkplacesModel::Favorite) {
        const Qt::ItemFlags flags = model->flags(index);
        if (!(flags & Qt::ItemIsUserCheckable) || !(flags & Qt::ItemIsEnabled)
            || !(option.state & QStyle::State_Enabled))
            return false;
        const QVariant value = index.data(Qt::CheckStateRole);
        if (!value.isValid())
            return false;
        if (type == QEvent::MouseButtonPress || type == QEvent::MouseButtonRelease
            || type == QEvent::MouseButtonDblClick) {
            auto *me = static_cast<QMouseEvent *>(event);
            if (me->button() != Qt::LeftButton || !checkBoxRect(option.rect).contains(me->pos()))
                return false;
            if (type == QEvent::MouseButtonPress || type == QEvent::MouseButtonDblClick)
                return true;
        } else if (type == QEvent::KeyPress) {
            const int key = static_cast<QKeyEvent *>(event)->key();
            if (key != Qt::Key_Space && key != Qt::Key_Select)
                return false;
        } else {
            return false;
        }
        Qt::CheckState state = Qt::CheckState(value.toInt());
        if (flags & Qt::ItemIsUserTristate)
            state = Qt::CheckState((state + 1) % 3);
        else
            state = state == Qt::Checked ? Qt::Unchecked : Qt::Checked;
        return model->setData(index, state, Qt::CheckStateRole);
    }
    return QStyledItemDelegate::editorEvent(event, model, option, index);
}
