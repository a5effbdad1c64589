// The password types of a server and the process's one WinNet binding.
#ifndef KSTV_AUTH_PASSTYPEWRAPPER_H
#define KSTV_AUTH_PASSTYPEWRAPPER_H

#include "auth/winnetlibrary.h"
#include "core/translatabletext.h"

#include <QObject>
#include <QString>
#include <QStringList>

/**
 * A server takes the password typed (Keyboard), read from a Touch Memory
 * device (TMOnly) or read from the device with a typed part (TMCombo).
 * The settings keep a type by its key text ("Keyboard", "TMOnly", ...);
 * the dialogs list the display names passTypeNames() gives for a server
 * version, and the position in that list is the type's value.
 */
class PassTypeWrapper : public QObject
{
    Q_OBJECT
public:
    enum PassType { Keyboard = 0, TMOnly = 1, TMCombo = 2, Undefined = 3 };
    Q_ENUM(PassType)

    /** The one instance; the WinNet library is looked for on the first call. */
    static PassTypeWrapper *instance();

    bool isWinNetLoaded() const { return m_library.isLoaded(); }
    bool isVitaminChannelInstalled() const { return m_library.isVitaminInstalled(); }

    static bool isValidPassType(int value) { return static_cast<unsigned>(value) < 3; }
    static int defaultPassType() { return Keyboard; }
    static QString passTypeToKey(int value);
    static int passTypeFromKey(const QString &key);
    /** The display names, untranslated, in PassType order. */
    static QList<TranslatableText> passTypeDisplayNames();

    /** The translated names of the types allowed for @p serverVersion. */
    QStringList passTypeNames(const QString &serverVersion) const;
    /**
     * The password to send: the typed one for Keyboard; otherwise read by
     * the WinNet library (an empty keyboard part for TMOnly). 0 on success,
     * else a WinNet result code (11: the library is not loaded).
     */
    int processPassword(const QString &login, const QString &domain, const QString &typedPassword, int passType,
                        QString &password);

    /** A wrapper with its own binding (tests); the instance uses the platform's folders. */
    PassTypeWrapper(const QString &libraryDir, const QString &configDir);

private:
    PassTypeWrapper();
    WinNetLibrary m_library;
};

#endif
