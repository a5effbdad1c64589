#ifndef KSTV_CORE_COMMANDLINEURL_H
#define KSTV_CORE_COMMANDLINEURL_H

#include "core/translatabletext.h"

#include <QMetaType>
#include <QString>
#include <QUrl>

/** A server or launch URL given at start, parsed, with the reason it was
 *  refused. Copyable record; a default one has error -1 and empty texts. */
class CommandLineUrl
{
public:
    enum Error {
        NotParsed = -1,
        Valid = 0,
        InvalidFormat = 1,      ///< "Invalid format."
        SchemeNotSet = 2,       ///< "Scheme is not set."
        UnsupportedScheme = 3,  ///< "Unsupported scheme \"%1\"."
        HostNotSet = 4,         ///< "Host is not set."
    };

    CommandLineUrl() = default;

    /** Parses @p text as a broker address (http or https). */
    static CommandLineUrl parseServerUrl(const QString &text);
    /** Parses @p text as a launch URL (daas or daass, see launchSchemes()). */
    static CommandLineUrl parseLaunchUrl(const QString &text);
    /** The schemes of a launch URL that carries a connection ticket. */
    static QStringList launchSchemes();

    QString source() const { return m_source; }
    QUrl url() const { return m_url; }
    int error() const { return m_error; }
    bool isValid() const { return m_error == Valid; }
    bool isEmpty() const { return m_source.isEmpty(); }
    /** The reason, translated at display time (context "CommandLineUrl"). */
    TranslatableText errorText() const { return m_errorText; }
    /** The source text as untranslatable text, for messages. */
    TranslatableText sourceText() const { return m_sourceText; }

    /** For a launch URL: http for daas, https for daass. */
    QString launchHttpScheme() const;

    bool operator==(const CommandLineUrl &o) const;

private:
    static CommandLineUrl parse(const QString &text, const QStringList &schemes);
    void fail(int error, const TranslatableText &text);

    QString m_source;
    QUrl m_url;
    int m_error = NotParsed;
    TranslatableText m_errorText;
    TranslatableText m_sourceText;
};

Q_DECLARE_METATYPE(CommandLineUrl)

#endif
