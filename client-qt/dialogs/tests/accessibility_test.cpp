// The sign-in window as a screen reader sees it: each field named by its
// label (the Label relation), in the chosen language.
#include "dialogs/otpdialog.h"
#include "dialogs/serverconnectiondialog.h"
#include "dialogs/serverinfodialog.h"
#include "dialogs/smartcarddialog.h"

#include "dialogtesting_support.h"

#include "core/localization.h"

#include <QAccessible>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>

namespace {

ServerAuth plainWithOtp()
{
    ServerAuth a(1, QStringLiteral("domain"), QStringLiteral("Domain"), QStringLiteral("LDAPAuthenticator"),
                 QStringLiteral("corp"));
    a.authMeta.use_otp = true;
    return a;
}

QObject *labelOf(QWidget *field)
{
    QAccessibleInterface *iface = QAccessible::queryAccessibleInterface(field);
    if (!iface)
        return nullptr;
    const auto relations = iface->relations(QAccessible::Label);
    return relations.isEmpty() ? nullptr : relations.first().first->object();
}

TEST(SignInAccessibility, FieldsAreNamedByTheirLabels)
{
    ServerConnectionDialog dialog;
    dialog.setAttribute(Qt::WA_DeleteOnClose, false);
    dialog.setServerVersion(QStringLiteral("7.1"));
    dialog.setAuths({plainWithOtp()}, QString());
    dialog.show();
    auto field = [&](const char *name) { return dialog.findChild<QWidget *>(QLatin1String(name)); };
    auto name = [](QWidget *w) { return QAccessible::queryAccessibleInterface(w)->text(QAccessible::Name); };

    struct Row {
        const char *field, *label, *english, *russian;
    };
    const Row rows[] = {
        {"loginEdit", "loginLabel", "Login", "Логин"},
        {"passwordEdit", "passwordLabel", "Password", "Пароль"},
        {"OTPEdit", nullptr, "OTP", "Одноразовый код"},  // its label sits in a widget of its own
        {"addressEdit", "addressLabel", "Address", nullptr},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.field);
        EXPECT_EQ(name(field(r.field)), QString::fromUtf8(r.english));
        if (r.label) {
            EXPECT_EQ(labelOf(field(r.field)), field(r.label));
        }
    }
    EXPECT_EQ(labelOf(field("authCombobox")), field("authLabel"));
    EXPECT_EQ(labelOf(field("passTypeCombobox")), field("passTypeLabel"));
    EXPECT_EQ(QAccessible::queryAccessibleInterface(field("passwordEdit"))->role(), QAccessible::EditableText);
    EXPECT_TRUE(QAccessible::queryAccessibleInterface(field("passwordEdit"))->state().passwordEdit);
    // Why OK is off reaches a screen reader as the button's description.
    EXPECT_EQ(QAccessible::queryAccessibleInterface(dialog.okButton())->text(QAccessible::Description),
              QStringLiteral("Enter the login."));

    ASSERT_TRUE(Localization::instance()->setLanguage("ru"));
    for (const Row &r : rows) {
        if (r.russian) {
            EXPECT_EQ(name(field(r.field)), QString::fromUtf8(r.russian)) << r.field;
        }
    }
    EXPECT_EQ(dialog.okHint()->text(), QString::fromUtf8("Введите логин."));
    ASSERT_TRUE(Localization::instance()->setLanguage("en"));
    dialog.hide();
}

// The other dialogs' fields are named by their labels once shown.
TEST(DialogAccessibility, LabelsNameTheirFields)
{
    struct Row {
        const char *field, *label;
    };
    auto check = [](Dialog *dialog, std::initializer_list<Row> rows) {
        dialog->setAttribute(Qt::WA_DeleteOnClose, false);
        dialog->show();
        for (const Row &r : rows) {
            auto *field = dialog->findChild<QWidget *>(QLatin1String(r.field));
            auto *label = dialog->findChild<QLabel *>(QLatin1String(r.label));
            ASSERT_TRUE(field && label) << r.field;
            EXPECT_EQ(labelOf(field), label) << r.field;
            EXPECT_EQ(QAccessible::queryAccessibleInterface(field)->text(QAccessible::Name), label->text()) << r.field;
        }
        dialog->hide();
        delete dialog;
    };
    check(new NewServerDialog, {{"serverUrl", "serverUrlLabel"}});
    check(new UserPasswordDialog, {{"userLineEdit", "userLabel"}, {"passwordLineEdit", "passwordLabel"}});
    check(new OTPDialog, {{"passwordLineEdit", "passwordLabel"}});
    check(new SmartcardDialog, {{"pinLineEdit", "label_3"}});
}

}  // namespace
