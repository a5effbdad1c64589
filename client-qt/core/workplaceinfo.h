#ifndef KSTV_CORE_WORKPLACEINFO_H
#define KSTV_CORE_WORKPLACEINFO_H

#include "core/workplacegroup.h"
#include "core/workplacetransport.h"

#include <QList>
#include <QMetaType>
#include <QString>

/**
 * One workplace as the broker lists it, handed from the workplace list
 * request to the data model (Server::setWorkplaces). A plain value.
 *
 * Brokers before API 4.3 do not send publishedName, viewerConnected,
 * allowedShowPool, textError, restartAllowed and apiVersion; those keep the
 * defaults below.
 */
struct WorkplaceInfo {
    QString id;                   ///< "id"
    QString name;                 ///< "name"
    QString publishedName;        ///< "published_name"
    QString imgId;                ///< "img_id"
    QString imgUrl;               ///< "img_url"
    QString helpUrl;              ///< "help_url", as received (not checked)
    bool autorun = false;         ///< "autorun"
    bool maintenance = false;     ///< "maintenance"
    bool viewerConnected = false; ///< "viewer_connected"
    bool inUse = false;           ///< "in_use"
    bool toBeReplaced = false;    ///< "to_be_replaced"
    QString toBeReplacedText;     ///< "to_be_replaced_text"
    QString comments;             ///< "comments"
    bool allowedShowPool = true;  ///< "allowed_show_pool"
    QString textError;            ///< "text_error"
    bool restartAllowed = false;  ///< "workplace_restart_allowed"
    QString apiVersion;           ///< "api_version"
    WorkplaceGroup group;         ///< "group"
    QList<WorkplaceTransport> transports; ///< "transports", in the broker's order

    bool operator==(const WorkplaceInfo &o) const
    {
        return id == o.id && name == o.name && publishedName == o.publishedName && imgId == o.imgId
               && imgUrl == o.imgUrl && helpUrl == o.helpUrl && autorun == o.autorun
               && maintenance == o.maintenance && viewerConnected == o.viewerConnected && inUse == o.inUse
               && toBeReplaced == o.toBeReplaced && toBeReplacedText == o.toBeReplacedText
               && comments == o.comments && allowedShowPool == o.allowedShowPool && textError == o.textError
               && restartAllowed == o.restartAllowed && apiVersion == o.apiVersion && group == o.group
               && transports == o.transports;
    }
    bool operator!=(const WorkplaceInfo &o) const { return !(*this == o); }
};

Q_DECLARE_METATYPE(WorkplaceInfo)

#endif
