#include "core/translatabletext.h"

#include <QCoreApplication>

TranslatableText::TranslatableText(const QByteArray &context, const QByteArray &sourceText,
                                   const QList<TranslatableText> &arguments)
    : m_context(context), m_sourceText(sourceText), m_arguments(arguments)
{
}

TranslatableText TranslatableText::fromString(const QString &text, const QList<TranslatableText> &arguments)
{
    TranslatableText t(QByteArray(), text.toUtf8(), arguments);
    t.m_translatable = false;
    return t;
}

QString TranslatableText::toString(bool translate) const
{
    QString text;
    if (translate && m_translatable)
        text = QCoreApplication::translate(m_context.constData(), m_sourceText.constData());
    else if (!m_sourceText.isNull())
        text = QString::fromUtf8(m_sourceText);
    for (const TranslatableText &argument : m_arguments)
        text = text.arg(argument.toString(translate));
    return text;
}

bool TranslatableText::operator==(const TranslatableText &other) const
{
    // QList compares element-wise with this same operator.
    return m_translatable == other.m_translatable && m_context == other.m_context
        && m_sourceText == other.m_sourceText && m_arguments == other.m_arguments;
}
