#ifndef KSTV_CORE_LOCALIZATION_H
#define KSTV_CORE_LOCALIZATION_H

#include <QList>
#include <QObject>
#include <QString>
#include <QTranslator>

/** The client's languages (English, Russian) and the translators in effect. */
class Localization : public QObject
{
    Q_OBJECT
public:
    struct Language {
        QString code;        ///< "en", "ru"
        QString nativeName;  ///< "English", "Русский"
        QString fileName;    ///< the translation file in the resources
    };

    static Localization *instance();

    QList<Language> languages() const { return m_languages; }
    /** The code of the language in effect; empty before the first switch. */
    QString language() const { return m_language; }
    bool hasLanguage(const QString &code) const;

    /** Switches to a registered language: sets the default locale, loads its
     *  translations and Qt's own ("qt_<code>") and emits translatorsLoaded.
     *  False, nothing changed, for a code that is not registered. */
    bool setLanguage(const QString &code);
    /** The system locale's language ("ru_RU", else "ru", else the first). */
    void setSystemLanguage();

Q_SIGNALS:
    void translatorsLoaded();

private:
    explicit Localization(QObject *parent = nullptr);

    QList<Language> m_languages;
    QString m_language;
    QTranslator m_appTranslator;
    QTranslator m_qtTranslator;
    bool m_installed = false;
};

/** Mix-in of widgets that re-translate their texts on every language change. */
class LocalizationInterface
{
public:
    LocalizationInterface();
    virtual ~LocalizationInterface();
    LocalizationInterface(const LocalizationInterface &) = delete;
    LocalizationInterface &operator=(const LocalizationInterface &) = delete;

    /** Called on every language change; the default does nothing. */
    virtual void retranslate();

private:
    QObject *m_private;
};

#endif
