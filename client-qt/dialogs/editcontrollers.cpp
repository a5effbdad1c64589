#include "dialogs/editcontrollers.h"

#include "core/propertytranslator.h"

#include <QAction>
#include <QKeyEvent>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QRegion>
#include <QTextBlock>
#include <QToolButton>

namespace {

QIcon themeIcon(const char *path)
{
    return QIcon(Styles::currentStyle()->fillTemplate(QString::fromLatin1(path)));
}

QToolButton *buttonOf(QLineEdit *edit, QAction *action)
{
    const auto buttons = edit->findChildren<QToolButton *>();
    for (QToolButton *b : buttons)
        if (b->defaultAction() == action)
            return b;
    return nullptr;
}

void setNoHover(QLineEdit *edit, bool on)
{
    edit->setProperty("NoHover", on);
    Styles::repolish(edit);
}

} // namespace

BlockingEditController::BlockingEditController(QLineEdit *edit) : QObject(edit), StyleInterface(nullptr), m_edit(edit)
{
    edit->setReadOnly(true);
    setNoHover(edit, true);
    edit->setFocusPolicy(Qt::NoFocus);
    edit->clearFocus();
    edit->window()->installEventFilter(this);
    connect(edit, &QLineEdit::textChanged, this, [this] { runValidation(false); });

    m_editAction = edit->addAction(QIcon(), QLineEdit::TrailingPosition);
    connect(m_editAction, &QAction::triggered, this, &BlockingEditController::startEdit);
    if (QToolButton *b = buttonOf(edit, m_editAction)) {
        b->setObjectName(QStringLiteral("bEdit"));
        b->setCursor(Qt::PointingHandCursor);
    }
    m_editToolTip = new PropertyTranslator(m_editAction, QStringLiteral("toolTip"), TranslatableText());

    m_cancelAction = edit->addAction(QIcon(), QLineEdit::TrailingPosition);
    m_cancelAction->setVisible(false);
    connect(m_cancelAction, &QAction::triggered, this, &BlockingEditController::cancelEdit);
    if (QToolButton *b = buttonOf(edit, m_cancelAction)) {
        b->setObjectName(QStringLiteral("bCancel"));
        b->setCursor(Qt::PointingHandCursor);
    }

    m_okAction = edit->addAction(QIcon(), QLineEdit::TrailingPosition);
    m_okAction->setVisible(false);
    connect(m_okAction, &QAction::triggered, this, [this] {
        if (m_editing)
            finishEdit();
    });
    if (QToolButton *b = buttonOf(edit, m_okAction)) {
        b->setObjectName(QStringLiteral("bOk"));
        b->setCursor(Qt::PointingHandCursor);
    }
    m_okToolTip = new PropertyTranslator(m_okAction, QStringLiteral("toolTip"), TranslatableText());
    updateStyle();
}

BlockingEditController::~BlockingEditController()
{
    delete m_overlay.data();
}

void BlockingEditController::updateStyle()
{
    m_editAction->setIcon(themeIcon(":/theme/{Id}/edit_black.svg"));
    m_cancelAction->setIcon(themeIcon(":/theme/{Id}/dialog_close_black.svg"));
    QIcon ok;
    const Style *style = Styles::currentStyle();
    ok.addFile(style->fillTemplate(QStringLiteral(":/theme/{Id}/dialog_ok_black.svg")), QSize(), QIcon::Normal,
               QIcon::Off);
    ok.addFile(style->fillTemplate(QStringLiteral(":/theme/{Id}/dialog_ok_grey.svg")), QSize(), QIcon::Disabled,
               QIcon::Off);
    m_okAction->setIcon(ok);
    if (m_overlay)
        buildOverlay();
}

void BlockingEditController::setEditEnabled(bool enabled)
{
    if (enabled == m_editEnabled)
        return;
    m_editEnabled = enabled;
    if (m_editing && (!m_editEnabled || !m_editVisible))
        cancelEdit();
    m_editAction->setEnabled(enabled);
}

void BlockingEditController::setEditVisible(bool visible)
{
    if (visible == m_editVisible)
        return;
    m_editVisible = visible;
    if (m_editing && (!m_editEnabled || !m_editVisible))
        cancelEdit();
    m_editAction->setVisible(visible && !m_editing);
}

void BlockingEditController::setEditToolTip(const TranslatableText &text)
{
    if (m_editToolTip)
        m_editToolTip->setText(text);
}

void BlockingEditController::runValidation(bool force)
{
    if (!m_edit || !(m_editing || force))
        return;
    bool ok = true;
    TranslatableText tooltip;
    Q_EMIT validate(m_edit->text(), ok, tooltip);
    m_okAction->setEnabled(ok);
    if (m_okToolTip)
        m_okToolTip->setText(tooltip);
}

void BlockingEditController::startEdit()
{
    if (m_editing || !m_edit)
        return;
    m_savedText = m_edit->text();
    Q_EMIT editStarting();
    runValidation(true);
    m_editAction->setVisible(false);
    m_cancelAction->setVisible(true);
    m_okAction->setVisible(true);
    m_edit->setReadOnly(false);
    setNoHover(m_edit, false);
    m_edit->setFocusPolicy(Qt::StrongFocus);
    m_edit->setFocus(Qt::OtherFocusReason);
    const auto widgets = m_edit->window()->findChildren<QWidget *>();
    for (QWidget *w : widgets) {
        if (w == m_edit || w->focusPolicy() == Qt::NoFocus)
            continue;
        m_savedPolicies.append(qMakePair(QPointer<QWidget>(w), w->focusPolicy()));
        w->setFocusPolicy(Qt::NoFocus);
    }
    buildOverlay();
    m_editing = true;
}

void BlockingEditController::buildOverlay()
{
    delete m_overlay.data();
    if (!m_edit)
        return;
    QWidget *window = m_edit->window();
    m_overlay = new QWidget(window);
    m_overlay->setObjectName(QStringLiteral("overlay"));
    m_overlay->setAttribute(Qt::WA_StyledBackground, true);
    m_overlay->setFixedSize(window->size());
    const QRect hole =
        QRect(m_edit->mapTo(window, QPoint(0, 0)), m_edit->size()).adjusted(-6, -6, 6, 6);
    m_overlay->setMask(QRegion(window->rect()).subtracted(QRegion(hole)));
    m_overlay->setStyleSheet(QStringLiteral("QWidget#overlay { background-color: #BB000000; }"));
    m_overlay->show();
    m_overlay->raise();
}

void BlockingEditController::leaveEdit()
{
    if (!m_editing)
        return;
    m_editAction->setVisible(m_editVisible);
    m_cancelAction->setVisible(false);
    m_okAction->setVisible(false);
    for (const auto &saved : qAsConst(m_savedPolicies))
        if (saved.first)
            saved.first->setFocusPolicy(saved.second);
    m_savedPolicies.clear();
    if (m_edit) {
        m_edit->setReadOnly(true);
        setNoHover(m_edit, true);
        m_edit->setFocusPolicy(Qt::NoFocus);
        m_edit->clearFocus();
    }
    delete m_overlay.data();
    m_editing = false;
}

void BlockingEditController::finishEdit()
{
    leaveEdit();
    Q_EMIT editFinished(m_edit ? m_edit->text() : QString(), m_savedText);
}

void BlockingEditController::cancelEdit()
{
    if (!m_editing)
        return;
    leaveEdit();
    if (m_edit)
        m_edit->setText(m_savedText);
    Q_EMIT editCancelled();
}

bool BlockingEditController::eventFilter(QObject *watched, QEvent *event)
{
    if (m_editing && event->type() == QEvent::KeyPress && m_edit && watched == m_edit->window()) {
        auto *key = static_cast<QKeyEvent *>(event);
        if (key->matches(QKeySequence::Cancel)) {
            cancelEdit();
            return true;
        }
        const bool enter = (key->key() == Qt::Key_Return && key->modifiers() == Qt::NoModifier)
                           || (key->key() == Qt::Key_Enter
                               && (key->modifiers() == Qt::NoModifier || key->modifiers() == Qt::KeypadModifier));
        if (enter) {
            if (m_okAction->isEnabled())
                finishEdit();
            return true;
        }
    }
    return QObject::eventFilter(watched, event);
}

PasswordEditController::PasswordEditController(QLineEdit *edit) : QObject(edit), StyleInterface(nullptr), m_edit(edit)
{
    edit->setEchoMode(QLineEdit::Password);
    m_action = edit->addAction(themeIcon(":/theme/{Id}/pass_hide_black.svg"), QLineEdit::TrailingPosition);
    m_action->setCheckable(true);
    m_button = buttonOf(edit, m_action);
    if (m_button) {
        m_button->setObjectName(QStringLiteral("showPassword"));
        m_button->setCursor(Qt::PointingHandCursor);
        connect(m_button, &QToolButton::pressed, this, &PasswordEditController::updateStyle);
        connect(m_button, &QToolButton::released, this, &PasswordEditController::updateStyle);
        connect(m_button, &QToolButton::toggled, this, &PasswordEditController::updateStyle);
    }
}

void PasswordEditController::updateStyle()
{
    if (!m_button || !m_edit)
        return;
    const bool shown = m_button->isDown() != m_button->isChecked();
    m_action->setIcon(themeIcon(shown ? ":/theme/{Id}/pass_show_black.svg" : ":/theme/{Id}/pass_hide_black.svg"));
    m_edit->setEchoMode(shown ? QLineEdit::Normal : QLineEdit::Password);
}

TextEditMaxLengthController::TextEditMaxLengthController(QPlainTextEdit *edit, int maxLength)
    : QObject(edit), m_edit(edit), m_maxLength(maxLength)
{
    edit->installEventFilter(this);
    connect(edit, &QPlainTextEdit::textChanged, this, &TextEditMaxLengthController::enforceMaxLength);
}

int TextEditMaxLengthController::textLength() const
{
    return m_edit ? m_edit->document()->characterCount() - 1 : 0;
}

bool TextEditMaxLengthController::eventFilter(QObject *watched, QEvent *event)
{
    // The type first: events of an edit being destroyed must not touch it.
    if (event->type() != QEvent::KeyPress || !m_edit || watched != static_cast<QObject *>(m_edit.data()))
        return QObject::eventFilter(watched, event);
    if (!(m_edit->textInteractionFlags() & Qt::TextEditable) || m_edit->textCursor().hasSelection())
        return QObject::eventFilter(watched, event);
    auto *key = static_cast<QKeyEvent *>(event);
    bool inserts = key->matches(QKeySequence::InsertParagraphSeparator)
                   || key->matches(QKeySequence::InsertLineSeparator);
    const QString text = key->text();
    if (!inserts && !text.isEmpty()) {
        const QChar c = text.at(0);
        if (c.category() == QChar::Other_Format) {
            inserts = true;
        } else {
            const Qt::KeyboardModifiers mods = key->modifiers();
            if (mods != Qt::ControlModifier && mods != (Qt::ControlModifier | Qt::ShiftModifier)) {
                inserts = c.isPrint() || c.category() == QChar::Other_PrivateUse || c == QLatin1Char('\t')
                          || (c.isHighSurrogate() && text.size() > 1 && text.at(1).isLowSurrogate());
            }
        }
    }
    if (!inserts)
        return QObject::eventFilter(watched, event);
    if (m_edit->overwriteMode() && !m_edit->textCursor().atBlockEnd())
        return QObject::eventFilter(watched, event);
    if (m_maxLength > 0 && m_edit->document()->characterCount() > m_maxLength) {
        event->ignore();
        return true;
    }
    return QObject::eventFilter(watched, event);
}

void TextEditMaxLengthController::enforceMaxLength()
{
    if (m_busy || !m_edit || m_maxLength <= 0)
        return;
    if (textLength() <= m_maxLength)
        return;
    m_busy = true;
    const int position = m_edit->textCursor().position();
    const QString cut = m_edit->toPlainText().left(m_maxLength);
    m_edit->undo();
    if (m_edit->toPlainText() != cut) {
        m_edit->selectAll();
        m_edit->insertPlainText(cut);
    }
    QTextCursor cursor = m_edit->textCursor();
    cursor.setPosition(qMin(m_maxLength, position));
    m_edit->setTextCursor(cursor);
    m_busy = false;
}
