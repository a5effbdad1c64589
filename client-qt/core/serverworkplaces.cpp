// Server::setWorkplaces: the merge of the broker's workplace list.
#include "core/server.h"

#include "core/settings.h"
#include "core/workplace.h"
#include "core/workplaceinfo.h"

#include <QHash>
#include <QSet>

namespace {

void takeOver(Workplace *w, const WorkplaceInfo &info)
{
    const QString selectedId = w->selectedTransport() >= 0 && w->selectedTransport() < w->transports().size()
                                   ? w->transports().at(w->selectedTransport()).id()
                                   : QString();
    w->setName(info.name);
    w->setPublishedName(info.publishedName);
    w->setImgId(info.imgId);
    w->setImgUrl(info.imgUrl);
    w->setHelpUrl(info.helpUrl);
    w->setAutorun(info.autorun);
    w->setMaintenance(info.maintenance);
    w->setViewerConnected(info.viewerConnected);
    w->setInUse(info.inUse);
    w->setToBeReplaced(info.toBeReplaced);
    w->setToBeReplacedText(info.toBeReplacedText);
    w->setComments(info.comments);
    w->setAllowedShowPool(info.allowedShowPool);
    w->setTextError(info.textError);
    w->setRestartAllowed(info.restartAllowed);
    w->setApiVersion(info.apiVersion);
    w->setGroup(info.group);
    w->setTransports(info.transports);
    // The selection follows the same transport id in the new list.
    int selected = -1;
    for (int i = 0; !selectedId.isEmpty() && i < info.transports.size(); ++i) {
        if (info.transports.at(i).id() == selectedId) {
            selected = i;
            break;
        }
    }
    w->setSelectedTransport(selected);
}

} // namespace

Workplace *Server::findWorkplace(const WorkplaceInfo &info) const
{
    return findWorkplace(info.id);
}

void Server::setWorkplaces(const QList<WorkplaceInfo> &infos)
{
    // Indexed by id, so that a long list merges in linear time.
    QHash<QString, Workplace *> byId;
    for (auto it = m_workplaces.crbegin(); it != m_workplaces.crend(); ++it)
        byId.insert((*it)->id(), *it);  // the first of equal ids wins
    QSet<QString> ids;
    for (const WorkplaceInfo &info : infos) {
        ids.insert(info.id);
        if (Workplace *w = byId.value(info.id)) {
            takeOver(w, info);
            continue;
        }
        Workplace *w = new Workplace(info.id, this);
        byId.insert(info.id, w);
        takeOver(w, info);
        if (!m_temporary) {
            Settings *settings = Settings::instance();
            w->setFavorite(settings->isFavoriteWorkplace(m_id, info.id));
            w->setFavoriteTransportId(settings->favoriteTransportId(m_id, info.id));
            settings->watchWorkplace(w);
            bool found = false;
            const WorkplaceTransport favorite = w->findTransport(w->favoriteTransportId(), &found);
            if (found)
                w->setSelectedTransport(w->transports().indexOf(favorite));
        }
        Q_EMIT workplaceWillAdded(w);
        m_workplaces.append(w);
        Q_EMIT workplaceDidAdded(w);
    }
    const QList<Workplace *> current = m_workplaces;
    for (Workplace *w : current) {
        if (!ids.contains(w->id()))
            removeWorkplace(w);
    }
}
