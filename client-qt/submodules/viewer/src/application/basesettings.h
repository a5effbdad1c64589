// The viewer's settings stores in the client program's INI file.
#ifndef KSTV_VIEWER_BASESETTINGS_H
#define KSTV_VIEWER_BASESETTINGS_H

#include <QString>

#include <memory>

class QSettings;

/**
 * A store over one QSettings object. The three group names (server,
 * workplace, protocol) are process-wide: the application object sets them
 * when it starts a session, before any store is used, on the GUI thread;
 * afterwards they are only read. A store object is used by the thread that
 * made it and is short-lived: each construction reads the file anew.
 */
class BaseSettings
{
public:
    BaseSettings();

    /** A new settings object (INI, user scope) replaces the held one. */
    void initialize(const QString &organization, const QString &application);

    static QString serverGroupName();
    static QString workplaceGroupName();
    static QString protocolGroupName();
    /** An empty name keeps the current value; the value is normalised to one key segment. */
    static void setServerGroupName(const QString &name);
    static void setWorkplaceGroupName(const QString &name);
    static void setProtocolGroupName(const QString &name);
    /** Blanks simplified, then "/", "\" and " " each replaced by "-". */
    static QString normalizeGroupName(const QString &name);

    /** Whether the file holds the group Servers/<server group>. */
    bool isServerExists() const;

    QSettings *settings() const { return m_settings.get(); }

protected:
    std::shared_ptr<QSettings> m_settings;
};

/** The client program's own file ("Kestravon Client"), whatever this program's name. */
class ClientSettings : public BaseSettings
{
public:
    ClientSettings();
};

#endif
