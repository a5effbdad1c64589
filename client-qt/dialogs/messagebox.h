#ifndef KSTV_DIALOGS_MESSAGEBOX_H
#define KSTV_DIALOGS_MESSAGEBOX_H

#include "dialogs/dialog.h"

#include <QAbstractButton>
#include <QDialogButtonBox>
#include <QList>
#include <QPixmap>
#include <QPointer>
#include <QString>

/** One button of a message box. A button made from a standard button
 *  ends the box with that standard button's value. */
struct MessageButton
{
    Q_GADGET
public:
    MessageButton();
    MessageButton(int standardButton); // NOLINT: a standard button reads as a button

    static QDialogButtonBox::ButtonRole roleFor(int standardButton);
    /** "[text](result as 8 hex digits)<role>". */
    QString toLogString() const;

    QPointer<QAbstractButton> button; ///< created by the box when null
    TranslatableText text;
    int role = QDialogButtonBox::AcceptRole;
    int result = 0;
};

/** What a message box shows: type, texts, picture and buttons. */
struct MessageParams
{
    Q_GADGET
public:
    enum Type { Information = 1, Warning = 2, Critical = 3, Question = 4 };
    Q_ENUM(Type)

    MessageParams();
    /** One OK button. */
    MessageParams(const TranslatableText &text, const TranslatableText &informativeText, int type);
    /** Yes and No (Yes first when @p yesFirst); the same as yesNo(). */
    MessageParams(const TranslatableText &text, const TranslatableText &informativeText, int type, bool yesFirst);
    /** Yes and No (Yes first when @p yesFirst). The first button is the default one. */
    static MessageParams yesNo(const TranslatableText &text, const TranslatableText &informativeText, int type,
                               bool yesFirst);
    /** OK and Cancel (OK first when @p okFirst). */
    static MessageParams okCancel(const TranslatableText &text, const TranslatableText &informativeText, int type,
                                  bool okFirst);

    QString toLogString() const;
    MessageButton buttonForResult(int result, bool *found = nullptr) const;
    MessageButton buttonForWidget(const QAbstractButton *button, bool *found = nullptr) const;

    QString id;
    int type = Information;
    QPixmap icon;
    bool standardIcon = true;
    TranslatableText title;
    TranslatableText text;
    TranslatableText informativeText;
    QList<MessageButton> buttons;
};

namespace Ui { class MessageBox; }

/**
 * The client's message box. Ends with the clicked button's result (the
 * standard-button value for standard buttons), 0 when closed otherwise.
 * Logs "MessageBox show: ..." and "MessageBox done: ..." at INFO level.
 */
class MessageBox : public Dialog
{
    Q_OBJECT
public:
    explicit MessageBox(const MessageParams &params, QWidget *parent = nullptr,
                        Qt::WindowFlags flags = Qt::WindowFlags());
    ~MessageBox() override;

    void setText(const TranslatableText &text);
    void setInformativeText(const TranslatableText &text);
    const MessageParams &params() const { return m_params; }

public Q_SLOTS:
    void done(int result) override;
    void reject() override;
    void onButtonClicked(QAbstractButton *button);

protected:
    void showEvent(QShowEvent *event) override;

private:
    void setParams(const MessageParams &params);
    void updateIcon();
    void createButtons();

    Ui::MessageBox *m_ui;
    MessageParams m_params;
    bool m_shown = false;
    QPointer<PropertyTranslator> m_textTranslator;
    QPointer<PropertyTranslator> m_informativeTranslator;
};

#endif
