#ifndef KSTV_TASKS_TASKREQUESTSETTINGS_H
#define KSTV_TASKS_TASKREQUESTSETTINGS_H

#include "tasks/tasknetworkrequest.h"

#include <QUrl>

class Server;

/**
 * Reads what the broker prescribes to its clients (keeping login and
 * password, access switches, roaming and reconnect policies, refresh of the
 * workplace list, reconnection attempts, farm name...). applyTo() writes it
 * into a Server, marking the values the broker fixes.
 */
class TaskRequestSettings : public TaskNetworkRequest
{
    Q_OBJECT
public:
    struct Params {
        QString apiVersion;
        QUrl serverUrl;
    };

    explicit TaskRequestSettings(const Params &params);

    /** Writes the settings into @p server; nothing for null. Call after success. */
    void applyTo(Server *server) const;

    bool keepUserLogin() const { return m_keepUserLogin; }
    bool keepUserPassword() const { return m_keepUserPassword; }
    bool usePasswordWorkplaceAccess() const { return m_usePasswordWorkplaceAccess; }
    bool usePinWorkplaceAccess() const { return m_usePinWorkplaceAccess; }
    int userSessionLength() const { return m_userSessionLength; }
    int connectionRoaming() const { return m_connectionRoaming; }
    int connectionReconnect() const { return m_connectionReconnect; }
    int backgroundResourceListRefreshPeriod() const { return m_refreshPeriod; }
    int refreshResourceListEveryTimeAtAResourceLaunch() const { return m_refreshAtLaunch; }
    int reconnectionAttempts() const { return m_reconnectionAttempts; }
    int allowServerAddressChange() const { return m_allowServerAddressChange; }
    int useKestravonViewerForRdpConnection() const { return m_viewerForRdp; }
    QString farmName() const { return m_farmName; }

protected:
    void prepareRequest() override;
    bool parseReply() override;

private:
    Params m_params;
    QUrl m_requestUrl;
    bool m_keepUserLogin = true;
    bool m_keepUserPassword = true;
    bool m_usePasswordWorkplaceAccess = true;
    bool m_usePinWorkplaceAccess = true;
    int m_userSessionLength = 0;
    int m_connectionRoaming = -1;
    int m_connectionReconnect = -1;
    int m_refreshPeriod = -1;
    int m_refreshAtLaunch = 0;
    int m_reconnectionAttempts = -1;
    int m_allowServerAddressChange = -1;
    int m_viewerForRdp = 0;
    QString m_farmName;
};

#endif
