#include "core/propertytranslator.h"

#include <QDialogButtonBox>
#include <QPushButton>
#include <QVariant>

PropertyTranslator::PropertyTranslator(QObject *target, const QString &property, const TranslatableText &text)
    : QObject(target), m_property(property), m_text(text)
{
    retranslate();
}

void PropertyTranslator::setText(const TranslatableText &text)
{
    m_text = text;
    retranslate();
}

void PropertyTranslator::retranslate()
{
    if (m_property.isEmpty() || !parent())
        return;
    parent()->setProperty(m_property.toLatin1().constData(), m_text.translated());
}

StandardButtonsRetranslator::StandardButtonsRetranslator(QObject *buttonBox) : QObject(buttonBox)
{
    retranslate();
}

TranslatableText StandardButtonsRetranslator::buttonText(int standardButton)
{
    const char *text = nullptr;
    switch (standardButton) {
    case QDialogButtonBox::Ok: text = QT_TRANSLATE_NOOP("StandardButtonsRetranslator", "OK"); break;
    case QDialogButtonBox::Save: text = QT_TRANSLATE_NOOP("StandardButtonsRetranslator", "Save"); break;
    case QDialogButtonBox::SaveAll: text = QT_TRANSLATE_NOOP("StandardButtonsRetranslator", "Save All"); break;
    case QDialogButtonBox::Open: text = QT_TRANSLATE_NOOP("StandardButtonsRetranslator", "Open"); break;
    case QDialogButtonBox::Yes: text = QT_TRANSLATE_NOOP("StandardButtonsRetranslator", "&Yes"); break;
    case QDialogButtonBox::YesToAll: text = QT_TRANSLATE_NOOP("StandardButtonsRetranslator", "Yes to &All"); break;
    case QDialogButtonBox::No: text = QT_TRANSLATE_NOOP("StandardButtonsRetranslator", "&No"); break;
    case QDialogButtonBox::NoToAll: text = QT_TRANSLATE_NOOP("StandardButtonsRetranslator", "N&o to All"); break;
    case QDialogButtonBox::Abort: text = QT_TRANSLATE_NOOP("StandardButtonsRetranslator", "Abort"); break;
    case QDialogButtonBox::Retry: text = QT_TRANSLATE_NOOP("StandardButtonsRetranslator", "Retry"); break;
    case QDialogButtonBox::Ignore: text = QT_TRANSLATE_NOOP("StandardButtonsRetranslator", "Ignore"); break;
    case QDialogButtonBox::Close: text = QT_TRANSLATE_NOOP("StandardButtonsRetranslator", "Close"); break;
    case QDialogButtonBox::Cancel: text = QT_TRANSLATE_NOOP("StandardButtonsRetranslator", "Cancel"); break;
    case QDialogButtonBox::Discard: text = QT_TRANSLATE_NOOP("StandardButtonsRetranslator", "Discard"); break;
    case QDialogButtonBox::Help: text = QT_TRANSLATE_NOOP("StandardButtonsRetranslator", "Help"); break;
    case QDialogButtonBox::Apply: text = QT_TRANSLATE_NOOP("StandardButtonsRetranslator", "Apply"); break;
    default: return TranslatableText();
    }
    return TranslatableText("StandardButtonsRetranslator", text);
}

void StandardButtonsRetranslator::retranslate()
{
    auto *box = qobject_cast<QDialogButtonBox *>(parent());
    if (!box)
        return;
    for (QAbstractButton *b : box->buttons()) {
        const TranslatableText text = buttonText(box->standardButton(b));
        if (!text.isEmpty())
            b->setText(text.translated());
    }
}
