// The binding of the outside WinNet library, which reads a user's domain
// password from a Touch Memory device, and the check for the outside
// VitaminFreeRDP channel plug-in.
#ifndef KSTV_AUTH_WINNETLIBRARY_H
#define KSTV_AUTH_WINNETLIBRARY_H

#include <QByteArray>
#include <QString>

struct platform_library;

/**
 * Loads the WinNet library through the platform layer (on Linux
 * "libaccnetsb.so" in platform_system_library_dir(); none is installed, so
 * the binding reports "not loaded") and binds its "ReadDomainPassword2"
 * entry:
 *
 *     int ReadDomainPassword2(char *domain, char *user, char *keyboard, char *out);
 *
 * domain and user in zero-filled buffers of length + 1 bytes, the keyboard
 * part in one of max(length, 13) + 1 bytes (or null when omitted), out a
 * zero-filled 14-byte buffer. Both checks run once, in the constructor.
 * Result codes are ints and nothing throws.
 */
class WinNetLibrary
{
public:
    /** Empty folders mean the platform's (library folder, system INI folder). */
    explicit WinNetLibrary(const QString &libraryDir = QString(), const QString &configDir = QString());
    ~WinNetLibrary();
    WinNetLibrary(const WinNetLibrary &) = delete;
    WinNetLibrary &operator=(const WinNetLibrary &) = delete;

    bool isLoaded() const { return m_loaded; }
    bool isVitaminInstalled() const { return m_vitaminInstalled; }
    QString libraryPath() const { return m_libraryPath; }

    /**
     * Reads the domain password; 0 on success, else a WinNet result code.
     * @p password receives whatever the library left in its output buffer,
     * also on failure; it is untouched when the library is not loaded (11).
     */
    int readDomainPassword(const QByteArray &userName, const QByteArray &domainName,
                           const QByteArray &keyboardPassword, QByteArray &password, bool omitKeyboard);
    /** Always 9: not available on this system. */
    int setPassword();
    void unload();

    static QByteArray errorText(int code);
    static int resultFromRaw(int raw);

private:
    void load();
    bool checkVitaminInstalled();
    static bool checkLibraryFile(const QString &path, const char *what);
    static QByteArray libraryVersion(const QString &path);

    typedef int (*ReadDomainPassword2)(char *, char *, char *, char *);

    QString m_libraryDir;
    QString m_configDir;
    QString m_libraryPath;
    bool m_loaded = false;
    bool m_vitaminInstalled = false;
    platform_library *m_module = nullptr;
    ReadDomainPassword2 m_readDomainPassword2 = nullptr;
};

#endif
