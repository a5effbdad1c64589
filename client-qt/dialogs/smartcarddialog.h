#ifndef KSTV_DIALOGS_SMARTCARDDIALOG_H
#define KSTV_DIALOGS_SMARTCARDDIALOG_H

#include "dialogs/dialog.h"

#include <QByteArrayList>
#include <QPointer>

#include <QPushButton>
namespace Ui { class SmartcardDialog; }

/**
 * The smart-card sign-in window: an insert-token page and a PIN page.
 * OK does not close it: on the insert-token page it emits tokenPluggedIn(),
 * on the PIN page userPin(pin as typed, certificate row). The sign-in code
 * closes the dialog when it is done; Cancel rejects it.
 */
class SmartcardDialog : public Dialog
{
    Q_OBJECT
public:
    explicit SmartcardDialog(QWidget *parent = nullptr);
    ~SmartcardDialog() override;

    void setServerName(const QString &name);
    void showInsertTokenPage();
    void showPinPage();
    /** UTF-8 names; the token row is shown only for more than one. */
    void setTokens(const QByteArrayList &names);
    /** UTF-8 names, one per certificate; an empty list disables the input. */
    void setUsers(const QByteArrayList &names);
    void setInputEnabled(bool enabled);
    void setErrorText(const TranslatableText &text);

    QPushButton *okButton() const { return m_ok; }

Q_SIGNALS:
    void smartcardChanged(int num);
    void userPin(const QString &pin, int certNumber);
    void tokenPluggedIn();

public Q_SLOTS:
    void retranslate() override;
    void updateStyle() override;

private:
    Ui::SmartcardDialog *m_ui;
    QPointer<QPushButton> m_ok;
    QPointer<QPushButton> m_cancel;
    QString m_serverName;
    PropertyTranslator *m_errorTr;
};

#endif
