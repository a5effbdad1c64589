#ifndef KSTV_DIALOGS_DIALOG_H
#define KSTV_DIALOGS_DIALOG_H

#include "core/localization.h"
#include "core/styles.h"
#include "core/translatabletext.h"

#include <QDialog>

class PropertyTranslator;

/**
 * The base of every client dialog: follows the language and the style,
 * shows no context-help button, deletes itself when closed and keeps its
 * title as a TranslatableText. Owners keep only guarded pointers.
 */
class Dialog : public QDialog, public LocalizationInterface, public StyleInterface
{
    Q_OBJECT
public:
    /** Fixed width of the message box, the operation dialog and the small dialogs. */
    static constexpr int standardWidth = 440;

    explicit Dialog(QWidget *parent = nullptr, Qt::WindowFlags flags = Qt::WindowFlags());
    ~Dialog() override;

    void setTitle(const TranslatableText &title);
    TranslatableText title() const;

    /** heightForWidth when the widget has one, else its minimum size hint's
     *  height, else its current height. */
    static int fittingHeight(QWidget *widget, int width);
    /** Fixes @p dialog at the standard width and the height it needs there. */
    static void adjustFixedSize(QWidget *dialog);
    /** Activates every layout below @p widget, then adjustFixedSize. */
    static void refit(QWidget *widget);

public Q_SLOTS:
    /** open() (window-modal) with a parent object, else show(). */
    void openOrShow();
    /** openOrShow() when hidden, then raise and activate. */
    void raiseAndActivate();

protected:
    /** Links the forms' labels to the fields they name (see dialog.cpp), so
     *  that a screen reader reads each field with its label. */
    void showEvent(QShowEvent *event) override;

private:
    PropertyTranslator *m_titleTranslator;
};

#endif
