// User-facing text that is translated when shown, not when made.
#ifndef KSTV_CORE_TRANSLATABLETEXT_H
#define KSTV_CORE_TRANSLATABLETEXT_H

#include <QByteArray>
#include <QList>
#include <QMetaType>
#include <QString>

/**
 * A translation context, an English source text with %1, %2 ... placeholders
 * and argument texts that are themselves translatable. `translated()` gives
 * the text in the current language (arguments included), `untranslated()` the
 * English text as the log writes it. Texts from outside (a broker's message)
 * are made with fromString() and are never translated.
 */
class TranslatableText
{
public:
    TranslatableText() = default;
    TranslatableText(const QByteArray &context, const QByteArray &sourceText,
                     const QList<TranslatableText> &arguments = QList<TranslatableText>());

    static TranslatableText fromString(const QString &text,
                                       const QList<TranslatableText> &arguments = QList<TranslatableText>());

    QString toString(bool translate) const;
    QString translated() const { return toString(true); }
    QString untranslated() const { return toString(false); }

    bool isTranslatable() const { return m_translatable; }
    QByteArray context() const { return m_context; }
    QByteArray sourceText() const { return m_sourceText; }
    QList<TranslatableText> arguments() const { return m_arguments; }
    bool isEmpty() const { return m_sourceText.isEmpty(); }

    bool operator==(const TranslatableText &other) const;
    bool operator!=(const TranslatableText &other) const { return !(*this == other); }

private:
    bool m_translatable = true;
    QByteArray m_context;
    QByteArray m_sourceText;
    QList<TranslatableText> m_arguments;
};

Q_DECLARE_METATYPE(TranslatableText)

#endif
