#include "core/localization.h"

#include <QCoreApplication>
#include <QLibraryInfo>
#include <QLocale>

#include <liblog/log.hpp>

static void initTranslationResources()
{
    Q_INIT_RESOURCE(kstv_translations);
}

Localization::Localization(QObject *parent) : QObject(parent)
{
    initTranslationResources();
    m_languages << Language{QStringLiteral("en"), QStringLiteral("English"),
                            QStringLiteral(":/translations/client-qt_en.qm")}
                << Language{QStringLiteral("ru"), QStringLiteral("Русский"),
                            QStringLiteral(":/translations/client-qt_ru.qm")};
}

Localization *Localization::instance()
{
    static Localization localization;
    return &localization;
}

bool Localization::hasLanguage(const QString &code) const
{
    for (const Language &l : m_languages) {
        if (l.code == code)
            return true;
    }
    return false;
}

bool Localization::setLanguage(const QString &code)
{
    const Language *chosen = nullptr;
    for (const Language &l : m_languages) {
        if (l.code == code)
            chosen = &l;
    }
    if (!chosen)
        return false;
    QLocale::setDefault(QLocale(code));
    if (m_installed) {
        QCoreApplication::removeTranslator(&m_appTranslator);
        QCoreApplication::removeTranslator(&m_qtTranslator);
    }
    if (!m_appTranslator.load(chosen->fileName))
        KSTV_LOGT(LOG_WARNING, QStringLiteral("Cannot load translation %1").arg(chosen->fileName));
    if (!m_qtTranslator.load(QStringLiteral("qt_%1").arg(code), QLibraryInfo::location(QLibraryInfo::TranslationsPath)))
        KSTV_LOGT(LOG_DEBUG, QStringLiteral("No Qt translation for %1").arg(code));
    QCoreApplication::installTranslator(&m_qtTranslator);
    QCoreApplication::installTranslator(&m_appTranslator);
    m_installed = true;
    m_language = code;
    KSTV_LOGT(LOG_INFO, QStringLiteral("Language set to %1").arg(code));
    Q_EMIT translatorsLoaded();
    return true;
}

void Localization::setSystemLanguage()
{
    if (m_languages.isEmpty())
        return;
    const QString name = QLocale::system().name();
    QString code = name;
    if (!hasLanguage(code))
        code = name.section(QLatin1Char('_'), 0, 0);
    if (!hasLanguage(code))
        code = m_languages.first().code;
    setLanguage(code);
}

namespace {

class LocalizationInterfacePrivate : public QObject
{
public:
    explicit LocalizationInterfacePrivate(LocalizationInterface *q) : q(q)
    {
        connect(Localization::instance(), &Localization::translatorsLoaded, this, [this]() { this->q->retranslate(); });
    }
    LocalizationInterface *q;
};

} // namespace

LocalizationInterface::LocalizationInterface() : m_private(new LocalizationInterfacePrivate(this)) {}

LocalizationInterface::~LocalizationInterface()
{
    delete m_private;
}

void LocalizationInterface::retranslate() {}
