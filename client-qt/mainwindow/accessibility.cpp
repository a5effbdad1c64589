#include "mainwindow/accessibility.h"

#include "core/propertytranslator.h"

#include <QAbstractItemView>
#include <QAccessible>
#include <QAccessibleWidget>
#include <QItemSelectionModel>
#include <QKeyEvent>
#include <QPointer>

namespace {

const char kExposed[] = "kstvAccessibleItemWidgets";

QList<QWidget *> itemWidgets(const QAbstractItemView *view)
{
    QList<QWidget *> items;
    const QAbstractItemModel *model = view->model();
    if (!model)
        return items;
    const QModelIndex root = view->rootIndex();
    for (int row = 0; row < model->rowCount(root); ++row) {
        QWidget *item = view->indexWidget(model->index(row, 0, root));
        if (item && !item->isHidden())
            items << item;
    }
    return items;
}

// The view as a list whose children are its tiles, in row order.
class ItemWidgetList : public QAccessibleWidget
{
public:
    explicit ItemWidgetList(QAbstractItemView *view) : QAccessibleWidget(view, QAccessible::List) {}

    int childCount() const override { return itemWidgets(view()).size(); }
    QAccessibleInterface *child(int index) const override
    {
        const QList<QWidget *> items = itemWidgets(view());
        return index >= 0 && index < items.size() ? QAccessible::queryAccessibleInterface(items.at(index)) : nullptr;
    }
    int indexOfChild(const QAccessibleInterface *child) const override
    {
        return child ? itemWidgets(view()).indexOf(qobject_cast<QWidget *>(child->object())) : -1;
    }
    QAccessibleInterface *childAt(int x, int y) const override
    {
        for (QWidget *item : itemWidgets(view())) {
            if (QRect(item->mapToGlobal(QPoint(0, 0)), item->size()).contains(x, y))
                return QAccessible::queryAccessibleInterface(item);
        }
        return nullptr;
    }

private:
    QAbstractItemView *view() const { return static_cast<QAbstractItemView *>(widget()); }
};

// A tile: an item of the list, whose own widgets (its buttons) are its children.
class ItemWidget : public QAccessibleWidget
{
public:
    ItemWidget(QWidget *item, QAbstractItemView *view) : QAccessibleWidget(item, QAccessible::ListItem), m_view(view) {}

    QAccessibleInterface *parent() const override
    {
        return m_view ? QAccessible::queryAccessibleInterface(m_view.data()) : QAccessibleWidget::parent();
    }

    // Selected and current as the view's row is, which the tile itself does not know.
    QAccessible::State state() const override
    {
        QAccessible::State state = QAccessibleWidget::state();
        if (!m_view || !m_view->model() || !m_view->selectionModel())
            return state;
        state.selectable = true;
        const QModelIndex root = m_view->rootIndex();
        for (int row = 0; row < m_view->model()->rowCount(root); ++row) {
            const QModelIndex index = m_view->model()->index(row, 0, root);
            if (m_view->indexWidget(index) != widget())
                continue;
            state.selected = m_view->selectionModel()->isSelected(index);
            state.focused = m_view->hasFocus() && m_view->currentIndex() == index;
            break;
        }
        return state;
    }

private:
    QPointer<QAbstractItemView> m_view;
};

QAccessibleInterface *itemWidgetsFactory(const QString &, QObject *object)
{
    auto *widget = qobject_cast<QWidget *>(object);
    if (!widget)
        return nullptr;
    if (auto *view = qobject_cast<QAbstractItemView *>(widget)) {
        if (view->property(kExposed).toBool())
            return new ItemWidgetList(view);
    }
    QWidget *viewport = widget->parentWidget();
    auto *view = viewport ? qobject_cast<QAbstractItemView *>(viewport->parentWidget()) : nullptr;
    if (view && view->viewport() == viewport && view->property(kExposed).toBool())
        return new ItemWidget(widget, view);
    return nullptr;
}

class EnterOpens : public QObject
{
public:
    EnterOpens(QAbstractItemView *view, std::function<void(const QModelIndex &)> open)
        : QObject(view), m_open(std::move(open))
    {
    }

    bool eventFilter(QObject *object, QEvent *event) override
    {
        if (event->type() != QEvent::KeyPress)
            return false;
        auto *key = static_cast<QKeyEvent *>(event);
        if ((key->key() != Qt::Key_Return && key->key() != Qt::Key_Enter)
            || (key->modifiers() & ~Qt::KeypadModifier) != Qt::NoModifier)
            return false;
        // An open editor (the list's protocol choice) has the focus and its
        // delegate takes Enter first; what reaches the view is the view's.
        auto *view = static_cast<QAbstractItemView *>(object);
        QModelIndex index = view->currentIndex();
        if (!index.isValid() && view->selectionModel() && view->selectionModel()->hasSelection())
            index = view->selectionModel()->selectedIndexes().value(0);
        if (!index.isValid())
            return false;
        m_open(index);
        return true;
    }

private:
    std::function<void(const QModelIndex &)> m_open;
};

}  // namespace

namespace Accessibility {

void setName(QWidget *widget, const char *context, const char *text)
{
    new PropertyTranslator(widget, QStringLiteral("accessibleName"), TranslatableText(context, text));
}

void openOnEnter(QAbstractItemView *view, std::function<void(const QModelIndex &)> open)
{
    view->installEventFilter(new EnterOpens(view, std::move(open)));
}

void exposeItemWidgets(QAbstractItemView *view)
{
    static const bool installed = (QAccessible::installFactory(itemWidgetsFactory), true);
    Q_UNUSED(installed);
    view->setProperty(kExposed, true);
}

}  // namespace Accessibility
