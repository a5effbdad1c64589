#ifndef KSTV_DIALOGS_OPERATIONDIALOG_H
#define KSTV_DIALOGS_OPERATIONDIALOG_H

#include "dialogs/dialog.h"

#include <QPointer>

#include "mainwindow/waitingspinnerwidget.h"
namespace Ui { class OperationDialog; }

/**
 * The waiting window: a spinner (running exactly while the dialog is
 * visible), a wrapping text and Cancel. Cancel, Escape and the close button
 * all end in reject(); callers listen to rejected() to abandon their work
 * and close the dialog when the work ends.
 */
class OperationDialog : public Dialog
{
    Q_OBJECT
public:
    explicit OperationDialog(QWidget *parent = nullptr, Qt::WindowFlags flags = Qt::WindowFlags());
    ~OperationDialog() override;

    void setText(const TranslatableText &text);
    void setText(const QString &text);

    WaitingSpinnerWidget *spinner() const { return m_spinner; }

public Q_SLOTS:
    void updateStyle() override;

protected:
    void showEvent(QShowEvent *event) override;
    void hideEvent(QHideEvent *event) override;
    void closeEvent(QCloseEvent *event) override;

private:
    void syncSpinner();

    Ui::OperationDialog *m_ui;
    QPointer<WaitingSpinnerWidget> m_spinner;
    PropertyTranslator *m_textTranslator;
};

#endif
