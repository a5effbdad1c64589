#include "dialogs/messagebox.h"

#include "core/propertytranslator.h"
#include "ui_messagebox.h"

#include <QPushButton>
#include <QStyle>
#include <QUuid>

#include <liblog/log.hpp>

namespace {

QString hex8(int value)
{
    return QStringLiteral("%1").arg(static_cast<uint>(value), 8, 16, QLatin1Char('0'));
}

} // namespace

MessageButton::MessageButton() : text(StandardButtonsRetranslator::buttonText(QDialogButtonBox::Ok)) {}

MessageButton::MessageButton(int standardButton)
    : text(StandardButtonsRetranslator::buttonText(standardButton)), role(roleFor(standardButton)),
      result(standardButton)
{
}

QDialogButtonBox::ButtonRole MessageButton::roleFor(int standardButton)
{
    switch (standardButton) {
    case QDialogButtonBox::Ok:
    case QDialogButtonBox::Save:
    case QDialogButtonBox::SaveAll:
    case QDialogButtonBox::Open:
    case QDialogButtonBox::Retry:
    case QDialogButtonBox::Ignore:
        return QDialogButtonBox::AcceptRole;
    case QDialogButtonBox::Cancel:
    case QDialogButtonBox::Close:
    case QDialogButtonBox::Abort:
        return QDialogButtonBox::RejectRole;
    case QDialogButtonBox::Discard:
        return QDialogButtonBox::DestructiveRole;
    case QDialogButtonBox::Help:
        return QDialogButtonBox::HelpRole;
    case QDialogButtonBox::Yes:
    case QDialogButtonBox::YesToAll:
        return QDialogButtonBox::YesRole;
    case QDialogButtonBox::No:
    case QDialogButtonBox::NoToAll:
        return QDialogButtonBox::NoRole;
    case QDialogButtonBox::Reset:
    case QDialogButtonBox::RestoreDefaults:
        return QDialogButtonBox::ResetRole;
    case QDialogButtonBox::Apply:
        return QDialogButtonBox::ApplyRole;
    default:
        return QDialogButtonBox::InvalidRole;
    }
}

QString MessageButton::toLogString() const
{
    return QStringLiteral("[%1](%2)<%3>").arg(text.translated(), hex8(result), QString::number(role));
}

MessageParams::MessageParams() : id(QUuid::createUuid().toString(QUuid::WithoutBraces)) {}

MessageParams::MessageParams(const TranslatableText &text_, const TranslatableText &informativeText_, int type_)
    : MessageParams()
{
    type = type_;
    text = text_;
    informativeText = informativeText_;
    buttons << MessageButton(QDialogButtonBox::Ok);
}

MessageParams::MessageParams(const TranslatableText &text_, const TranslatableText &informativeText_, int type_,
                             bool yesFirst)
    : MessageParams(yesNo(text_, informativeText_, type_, yesFirst))
{
}

MessageParams MessageParams::yesNo(const TranslatableText &text, const TranslatableText &informativeText, int type,
                                   bool yesFirst)
{
    MessageParams p;
    p.type = type;
    p.text = text;
    p.informativeText = informativeText;
    p.buttons << MessageButton(QDialogButtonBox::Yes);
    if (yesFirst)
        p.buttons.append(MessageButton(QDialogButtonBox::No));
    else
        p.buttons.prepend(MessageButton(QDialogButtonBox::No));
    return p;
}

MessageParams MessageParams::okCancel(const TranslatableText &text, const TranslatableText &informativeText,
                                      int type, bool okFirst)
{
    MessageParams p;
    p.type = type;
    p.text = text;
    p.informativeText = informativeText;
    p.buttons << MessageButton(QDialogButtonBox::Ok);
    if (okFirst)
        p.buttons.append(MessageButton(QDialogButtonBox::Cancel));
    else
        p.buttons.prepend(MessageButton(QDialogButtonBox::Cancel));
    return p;
}

QString MessageParams::toLogString() const
{
    QString out = QStringLiteral("id=%1").arg(id);
    const auto add = [&out](const char *name, const TranslatableText &t) {
        const QString s = t.translated();
        if (!s.isEmpty())
            out += QStringLiteral(", %1[%2]").arg(QLatin1String(name), s);
    };
    add("title", title);
    add("text", text);
    add("informativeText", informativeText);
    if (!buttons.isEmpty()) {
        QStringList parts;
        for (const MessageButton &b : buttons)
            parts << b.toLogString();
        out += QStringLiteral(", {%1}").arg(parts.join(QStringLiteral(", ")));
    }
    return out;
}

MessageButton MessageParams::buttonForResult(int result, bool *found) const
{
    for (const MessageButton &b : buttons) {
        if (b.result == result) {
            if (found)
                *found = true;
            return b;
        }
    }
    if (found)
        *found = false;
    return MessageButton();
}

MessageButton MessageParams::buttonForWidget(const QAbstractButton *button, bool *found) const
{
    for (const MessageButton &b : buttons) {
        if (b.button.data() == button) {
            if (found)
                *found = true;
            return b;
        }
    }
    if (found)
        *found = false;
    return MessageButton();
}

MessageBox::MessageBox(const MessageParams &params, QWidget *parent, Qt::WindowFlags flags)
    : Dialog(parent, flags), m_ui(new Ui::MessageBox)
{
    m_ui->setupUi(this);
    m_textTranslator = new PropertyTranslator(m_ui->text, QStringLiteral("text"), TranslatableText());
    m_informativeTranslator =
        new PropertyTranslator(m_ui->informativeText, QStringLiteral("text"), TranslatableText());
    setParams(params);
    updateStyle();
    retranslate();
    connect(m_ui->buttonBox, &QDialogButtonBox::clicked, this, &MessageBox::onButtonClicked);
}

MessageBox::~MessageBox()
{
    delete m_ui;
}

void MessageBox::setText(const TranslatableText &text)
{
    if (m_textTranslator)
        m_textTranslator->setText(text);
}

void MessageBox::setInformativeText(const TranslatableText &text)
{
    if (m_informativeTranslator)
        m_informativeTranslator->setText(text);
    m_ui->informativeText->setVisible(!text.translated().isEmpty());
}

void MessageBox::setParams(const MessageParams &params)
{
    m_params = params;
    setTitle(m_params.title);
    setText(m_params.text);
    setInformativeText(m_params.informativeText);
    updateIcon();
    createButtons();
    updateStyle();
    if (layout())
        layout()->activate();
    setFixedSize(standardWidth, qMax(148, fittingHeight(this, standardWidth)));
}

void MessageBox::updateIcon()
{
    QPixmap picture = m_params.icon;
    if (picture.isNull() && m_params.standardIcon) {
        QStyle::StandardPixmap which;
        bool known = true;
        switch (m_params.type) {
        case MessageParams::Information: which = QStyle::SP_MessageBoxInformation; break;
        case MessageParams::Warning: which = QStyle::SP_MessageBoxWarning; break;
        case MessageParams::Critical: which = QStyle::SP_MessageBoxCritical; break;
        case MessageParams::Question: which = QStyle::SP_MessageBoxQuestion; break;
        default: known = false; which = QStyle::SP_CustomBase; break;
        }
        if (known) {
            QStyle *s = style();
            const int size = s->pixelMetric(QStyle::PM_MessageBoxIconSize, nullptr, this);
            const QIcon icon = s->standardIcon(which, nullptr, this);
            if (!icon.isNull())
                picture = icon.pixmap(QSize(size, size), QIcon::Normal, QIcon::Off);
        }
    }
    m_ui->icon->setPixmap(picture);
    m_ui->icon->setFixedSize(picture.isNull() ? QSize(1, 1) : picture.size() / picture.devicePixelRatio());
    m_ui->iconPlaceholder->setVisible(!picture.isNull());
}

void MessageBox::createButtons()
{
    for (int i = 0; i < m_params.buttons.size(); ++i) {
        MessageButton &entry = m_params.buttons[i];
        if (!entry.button)
            entry.button = new QPushButton;
        new PropertyTranslator(entry.button, QStringLiteral("text"), entry.text);
        m_ui->buttonBox->addButton(entry.button, static_cast<QDialogButtonBox::ButtonRole>(entry.role));
        if (i == 0) {
            if (auto *push = qobject_cast<QPushButton *>(entry.button.data()))
                push->setDefault(true);
            entry.button->setFocus(Qt::OtherFocusReason);
        }
    }
}

void MessageBox::onButtonClicked(QAbstractButton *button)
{
    bool found = false;
    const MessageButton entry = m_params.buttonForWidget(button, &found);
    done(found ? entry.result : 0);
}

void MessageBox::reject()
{
    done(0);
}

void MessageBox::done(int result)
{
    QString resultText = hex8(result);
    bool found = false;
    const MessageButton entry = m_params.buttonForResult(result, &found);
    if (found)
        resultText = entry.toLogString();
    m_shown = false;
    KSTV_LOGT(LOG_INFO, QStringLiteral("MessageBox done: id=%1, result=%2").arg(m_params.id, resultText));
    QDialog::done(result);
}

void MessageBox::showEvent(QShowEvent *event)
{
    if (!m_shown) {
        m_shown = true;
        KSTV_LOGT(LOG_INFO, QStringLiteral("MessageBox show: %1").arg(m_params.toLogString()));
    }
    QDialog::showEvent(event);
}
