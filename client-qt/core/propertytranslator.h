#ifndef KSTV_CORE_PROPERTYTRANSLATOR_H
#define KSTV_CORE_PROPERTYTRANSLATOR_H

#include "core/localization.h"
#include "core/translatabletext.h"

#include <QObject>
#include <QString>

/** Keeps one property of @p target translated: writes the translation of the
 *  text at once and again on every language change. A child of the target. */
class PropertyTranslator : public QObject, public LocalizationInterface
{
    Q_OBJECT
public:
    PropertyTranslator(QObject *target, const QString &property, const TranslatableText &text);

    void setText(const TranslatableText &text);
    TranslatableText text() const { return m_text; }

    void retranslate() override;

private:
    QString m_property;
    TranslatableText m_text;
};

/** Keeps the standard buttons of a QDialogButtonBox translated. */
class StandardButtonsRetranslator : public QObject, public LocalizationInterface
{
    Q_OBJECT
public:
    /** A child of @p buttonBox (a QDialogButtonBox). */
    explicit StandardButtonsRetranslator(QObject *buttonBox);

    /** The translatable text of a QDialogButtonBox::StandardButton. */
    static TranslatableText buttonText(int standardButton);
    void retranslate() override;
};

#endif
