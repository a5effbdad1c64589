#include "gerrortranslator.h"

#include <QCoreApplication>
#include <QRegExp>
#include <QSet>
#include <QStringList>
#include <QVector>

#include <glib.h>

namespace {
const char *const kExact[] = {
    QT_TRANSLATE_NOOP("GErrorTranslator", "Invalid filename of transferred file"),
    QT_TRANSLATE_NOOP("GErrorTranslator", "The spice agent cancelled the file transfer"),
    QT_TRANSLATE_NOOP("GErrorTranslator", "The spice agent reported an error during the file transfer"),
    QT_TRANSLATE_NOOP("GErrorTranslator", "File transfer failed due to lack of free space on remote machine"),
    QT_TRANSLATE_NOOP("GErrorTranslator",
                      "User's session is locked and cannot transfer files, unlock it and try again."),
    QT_TRANSLATE_NOOP("GErrorTranslator", "Session agent not connected."),
    QT_TRANSLATE_NOOP("GErrorTranslator", "Agent connection closed"),
    QT_TRANSLATE_NOOP("GErrorTranslator", "File transfer is disabled."),
    QT_TRANSLATE_NOOP("GErrorTranslator", "The agent is not connected"),
    QT_TRANSLATE_NOOP("GErrorTranslator", "The file transfer is disabled"),
};

const char *const kPatterns[] = {
    QT_TRANSLATE_NOOP("GErrorTranslator", "Transferring %1 files: %2 succeed, %3 cancelled, %4 failed"),
    QT_TRANSLATE_NOOP("GErrorTranslator",
                      "File transfer failed due to lack of free space on remote machine (%1 free, %2 to transfer)"),
    QT_TRANSLATE_NOOP("GErrorTranslator", "unhandled status type: %1"),
};

const QSet<QString> &errorMessageSet()
{
    static const QSet<QString> set = [] {
        QSet<QString> s;
        for (const char *text : kExact)
            s.insert(QString::fromUtf8(text));
        return s;
    }();
    return set;
}
} // namespace

QString GErrorTranslator::translate(const QString &message)
{
    if (errorMessageSet().contains(message))
        return QCoreApplication::translate("GErrorTranslator", message.toUtf8().constData());
    for (const char *pattern : kPatterns) {
        QString expression = QString::fromUtf8(pattern);
        expression.replace(QLatin1String("("), QLatin1String("\\("));
        expression.replace(QLatin1String(")"), QLatin1String("\\)"));
        expression.replace(QRegExp(QStringLiteral("%\\d+")), QStringLiteral("(.+)"));
        QRegExp rx(expression);
        if (!rx.exactMatch(message))
            continue;
        QString result = QCoreApplication::translate("GErrorTranslator", pattern);
        const QStringList captured = rx.capturedTexts();
        for (int i = 1; i < captured.size(); i++)
            result = result.arg(captured.at(i));
        return result;
    }
    return QString();
}

QString GErrorTranslator::translate(const GError *error)
{
    if (error == nullptr || error->message == nullptr)
        return QString();
    return translate(QString::fromUtf8(error->message));
}
