// The transport script of older brokers: base64 text of bzip2-compressed
// script text that names the viewer program and carries its parameter file.
#ifndef KSTV_CONNECT_LEGACYTRANSPORTSCRIPT_H
#define KSTV_CONNECT_LEGACYTRANSPORTSCRIPT_H

#include <QByteArray>
#include <QString>
#include <QStringList>

/**
 * The script is only read, never run: two expressions pick the program's
 * name and the parameter text out of it. The program is started only when
 * its name is one of the known viewers and it is found in a trusted folder.
 */
class LegacyTransportScript
{
public:
    /** Largest script accepted once decompressed. */
    static constexpr qsizetype maxScriptSize = 4 * 1024 * 1024;

    /** Base64 text (local 8-bit) to the decompressed bytes; null when either layer fails. */
    static QByteArray decode(const QString &transportScript);

    /** What the two expressions found in the decoded bytes (read as Latin-1 up to a zero byte). */
    struct Parsed {
        bool viewerMatched = false;
        bool parametersMatched = false;
        QString viewer;      ///< the quoted name of `executable = tools.findApp('...')`
        QString parameters;  ///< the text between the triple quotes of `theFile = '''...'''`
    };
    static Parsed parse(const QByteArray &decoded);

    /**
     * The program to look for when @p name is a known viewer: a bare file
     * name (no folder), compared without a trailing ".exe" and ignoring case;
     * empty when it is not on the list.
     */
    static QString allowedViewer(const QString &name);
    /** The names allowedViewer() accepts. */
    static QStringList knownViewers();
    /**
     * Where a script's program may be taken from: @p ownFolders (the client's
     * install prefix and folder) and the system's program folders; never the
     * user's PATH.
     */
    static QStringList trustedFolders(const QStringList &ownFolders);
};

#endif
