#include "dialogs/dialog.h"

#include "core/propertytranslator.h"

#include <QLayout>

static void initDialogResources()
{
    static const bool done = [] {
        Q_INIT_RESOURCE(kstv_theme);
        return true;
    }();
    Q_UNUSED(done);
}

Dialog::Dialog(QWidget *parent, Qt::WindowFlags flags)
    : QDialog(parent, flags), LocalizationInterface(), StyleInterface(this)
{
    initDialogResources();
    setWindowFlags(windowFlags() & ~Qt::WindowContextHelpButtonHint);
    setAttribute(Qt::WA_DeleteOnClose);
    m_titleTranslator = new PropertyTranslator(this, QStringLiteral("windowTitle"), TranslatableText());
}

Dialog::~Dialog() = default;

void Dialog::setTitle(const TranslatableText &title)
{
    m_titleTranslator->setText(title);
}

TranslatableText Dialog::title() const
{
    return m_titleTranslator->text();
}

int Dialog::fittingHeight(QWidget *widget, int width)
{
    if (widget->hasHeightForWidth())
        return widget->heightForWidth(width);
    const int hint = widget->minimumSizeHint().height();
    if (hint >= 0)
        return hint;
    return widget->height();
}

void Dialog::adjustFixedSize(QWidget *dialog)
{
    dialog->setFixedSize(standardWidth, fittingHeight(dialog, standardWidth));
}

void Dialog::refit(QWidget *widget)
{
    const auto layouts = widget->findChildren<QLayout *>();
    for (QLayout *layout : layouts)
        layout->activate();
    if (widget->layout())
        widget->layout()->activate();
    adjustFixedSize(widget);
}

void Dialog::openOrShow()
{
    if (parent())
        open();
    else
        show();
}

void Dialog::raiseAndActivate()
{
    if (!isVisible())
        openOrShow();
    raise();
    activateWindow();
}
