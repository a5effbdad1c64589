// What assistive technology (a screen reader over AT-SPI) and the keyboard
// get from the main window's lists: translated accessible names, tiles that
// are items of their list, and Enter that opens the current item.
#ifndef KSTV_MAINWINDOW_ACCESSIBILITY_H
#define KSTV_MAINWINDOW_ACCESSIBILITY_H

#include <QModelIndex>

#include <functional>

class QAbstractItemView;
class QWidget;

namespace Accessibility {

/** Gives @p widget the accessible name @p text (translated in @p context, mark
 *  it with QT_TRANSLATE_NOOP), again after every language change. */
void setName(QWidget *widget, const char *context, const char *text);

/** Enter or Return in @p view calls @p open with the view's current index,
 *  when it has one; other keys keep their meaning. */
void openOnEnter(QAbstractItemView *view, std::function<void(const QModelIndex &)> open);

/** The widgets that @p view shows over its items (persistent editors: the
 *  tiles) become the view's accessible children, in row order, with their
 *  buttons below them; without this an item view hides them. */
void exposeItemWidgets(QAbstractItemView *view);

}  // namespace Accessibility

#endif
