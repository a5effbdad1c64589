#ifndef KSTV_CORE_EXECUTABLEFINDER_H
#define KSTV_CORE_EXECUTABLEFINDER_H

#include <QMetaType>
#include <QObject>
#include <QString>
#include <QStringList>

/**
 * Looks for one executable: in the first folders, next to the client program,
 * on PATH, in extra folders, then below the folders named by ProgramFiles(x86), PROGRAMFILES
 * and PROGRAMW6432. search() may run on a worker thread; an interruption
 * request of that thread ends the walk.
 */
class ExecutableFinder : public QObject
{
    Q_OBJECT
public:
    struct Query {
        QString name;
        QStringList extraFolders;
        /** Take the version from the file without running it (the version
         *  section of the suite's programs, platform/fileversion.h). */
        bool readFileVersion = false;
        /** When the file gives none, run the program with these and read
         *  its first output line. */
        QStringList versionArguments;
        /** Look only next to the client program and in extraFolders: no
         *  PATH, no program-files walk, so nothing else is ever run. */
        bool ownFoldersOnly = false;
        /** Looked in before everything else (the install prefix, a test's folder). */
        QStringList firstFolders;
    };
    typedef Query Params;

    struct Info {
        bool interrupted = false;
        QString name;
        QString path;    ///< empty when not found
        QString version;
    };

    explicit ExecutableFinder(const QString &name, QObject *parent = nullptr);
    explicit ExecutableFinder(const Query &query, QObject *parent = nullptr);

    /** Milliseconds a version run may take; 8000. */
    static constexpr int versionTimeoutMs = 8000;

public Q_SLOTS:
    Info search();

Q_SIGNALS:
    void finished(ExecutableFinder::Info info);

private:
    QString findIn(const QString &folder) const;
    QString findBelow(const QString &root, bool *interrupted) const;
    static QString fileVersion(const QString &path);
    QString runForVersion(const QString &path) const;

    Query m_query;
};

Q_DECLARE_METATYPE(ExecutableFinder::Info)

#endif
