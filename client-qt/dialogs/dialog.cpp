#include "dialogs/dialog.h"

#include "core/propertytranslator.h"

#include <QLabel>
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

// Labels of the client's forms and the fields they name, by object name.
static const char *const kLabelledFields[][2] = {
    {"serverUrlLabel", "serverUrl"},          {"userLabel", "userLineEdit"},
    {"passwordLabel", "passwordLineEdit"},    {"passwordLabel", "passwordEdit"},
    {"themeLabel", "themeComboBox"},          {"addressLabel", "addressEdit"},
    {"commentLabel", "commentEdit"},          {"authLabel", "authCombobox"},
    {"loginLabel", "loginEdit"},              {"passTypeLabel", "passTypeCombobox"},
    {"lRefreshResSec", "sbRefreshResSec"},    {"lReconnectionAttempts", "cbReconnectionAttempts"},
    {"tokenLabel", "tokensComboBox"},         {"label_2", "usersComboBox"},
    {"label_3", "pinLineEdit"},               {"lblHeader", "editComment"},
};

void Dialog::showEvent(QShowEvent *event)
{
    for (const auto &pair : kLabelledFields) {
        auto *label = findChild<QLabel *>(QLatin1String(pair[0]));
        auto *field = findChild<QWidget *>(QLatin1String(pair[1]));
        if (label && field && !label->buddy())
            label->setBuddy(field);
    }
    QDialog::showEvent(event);
}
