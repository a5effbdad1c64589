#ifndef KSTV_DIALOGS_EDITCONTROLLERS_H
#define KSTV_DIALOGS_EDITCONTROLLERS_H

#include "core/styles.h"
#include "core/translatabletext.h"

#include <QList>
#include <QPair>
#include <QObject>
#include <QPointer>

class PropertyTranslator;
class QAction;
class QLineEdit;
class QPlainTextEdit;
class QToolButton;

/**
 * Turns a read-only line edit into an edit-on-demand field: its edit button
 * starts editing, the rest of the window is dimmed and cannot take the
 * focus, and OK/Enter or Cancel/Escape end the edit. A child of the edit.
 */
class BlockingEditController : public QObject, public StyleInterface
{
    Q_OBJECT
public:
    explicit BlockingEditController(QLineEdit *edit);
    ~BlockingEditController() override;

    void setEditEnabled(bool enabled);
    void setEditVisible(bool visible);
    void setEditToolTip(const TranslatableText &text);
    bool isEditEnabled() const { return m_editEnabled; }
    bool isEditVisible() const { return m_editVisible; }
    bool isEditing() const { return m_editing; }
    QWidget *overlay() const { return m_overlay; }

    bool eventFilter(QObject *watched, QEvent *event) override;

public Q_SLOTS:
    void startEdit();
    void cancelEdit();
    void updateStyle() override;

Q_SIGNALS:
    void editStarting();
    void editFinished(const QString &newText, const QString &originalText);
    void editCancelled();
    /** Connect in the same thread: @p ok and @p tooltip are read back at once. */
    void validate(const QString &text, bool &ok, TranslatableText &tooltip);

private:
    void runValidation(bool force);
    void leaveEdit();
    void finishEdit();
    void buildOverlay();

    QPointer<QLineEdit> m_edit;
    QAction *m_editAction;
    QAction *m_cancelAction;
    QAction *m_okAction;
    QPointer<PropertyTranslator> m_editToolTip;
    QPointer<PropertyTranslator> m_okToolTip;
    QPointer<QWidget> m_overlay;
    QList<QPair<QPointer<QWidget>, Qt::FocusPolicy>> m_savedPolicies;
    bool m_editVisible = true;
    bool m_editEnabled = true;
    bool m_editing = false;
    QString m_savedText;
};

/** An eye button on a password field: shown while held down or toggled on. */
class PasswordEditController : public QObject, public StyleInterface
{
    Q_OBJECT
public:
    explicit PasswordEditController(QLineEdit *edit);

public Q_SLOTS:
    void updateStyle() override;

private:
    QPointer<QLineEdit> m_edit;
    QAction *m_action;
    QPointer<QToolButton> m_button;
};

/** Keeps a plain-text edit within a number of characters (0 or less: no limit). */
class TextEditMaxLengthController : public QObject
{
    Q_OBJECT
public:
    TextEditMaxLengthController(QPlainTextEdit *edit, int maxLength);

    int maxLength() const { return m_maxLength; }
    void setMaxLength(int maxLength) { m_maxLength = maxLength; }
    int textLength() const;

    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    void enforceMaxLength();

    QPointer<QPlainTextEdit> m_edit;
    int m_maxLength;
    bool m_busy = false;
};

#endif
