#include "mainwindow/workplacesmodel.h"

#include "core/style.h"
#include "core/styles.h"
#include "core/workplace.h"

#include <QCoreApplication>
#include <QHash>
#include <QIcon>

WorkplacesModel::WorkplacesModel(QObject *parent) : QAbstractTableModel(parent)
{
    qRegisterMetaType<QPointer<Workplace>>("QPointer<Workplace>");
}

WorkplacesModel::~WorkplacesModel()
{
    if (m_workplaces) {
        for (Workplace *w : *m_workplaces) {
            if (w)
                disconnect(w, nullptr, this, nullptr);
        }
    }
}

bool WorkplacesModel::isUsable(const Workplace *w)
{
    return w && !w->stateChanging() && !w->maintenance() && !w->toBeReplaced() && w->allowedShowPool();
}

Workplace *WorkplacesModel::workplaceAt(const QModelIndex &index)
{
    const QVariant v = index.data(WorkplaceRole);
    if (v.canConvert<QPointer<Workplace>>())
        return v.value<QPointer<Workplace>>().data();
    return qobject_cast<Workplace *>(v.value<QObject *>());
}

QString WorkplacesModel::safeHelpUrl(const QString &text)
{
    const QString checked = Workplace::checkedHelpUrl(text);
    if (checked.isEmpty())
        return QString();
    const QUrl url(checked, QUrl::TolerantMode);
    const QString scheme = url.scheme().toLower();
    if ((scheme != QLatin1String("http") && scheme != QLatin1String("https")) || url.host().isEmpty())
        return QString();
    return checked;
}

void WorkplacesModel::setWorkplaces(const QList<Workplace *> *workplaces)
{
    beginResetModel();
    if (m_workplaces) {
        for (Workplace *w : *m_workplaces) {
            if (w)
                disconnect(w, nullptr, this, nullptr);
        }
    }
    m_workplaces = workplaces;
    m_rows = m_workplaces ? m_workplaces->size() : 0;
    m_removing = false;
    if (m_workplaces) {
        for (Workplace *w : *m_workplaces) {
            if (w)
                watch(w);
        }
    }
    endResetModel();
}

void WorkplacesModel::forgetWorkplaces()
{
    beginResetModel();
    m_workplaces = nullptr;
    m_rows = 0;
    m_removing = false;
    endResetModel();
}

void WorkplacesModel::watch(Workplace *w)
{
    auto cell = [this, w](int column) { return [this, w, column] { notify(w, column); }; };
    connect(w, &Workplace::nameChanged, this, cell(Name));
    connect(w, &Workplace::publishedNameChanged, this, cell(Name));
    connect(w, &Workplace::favoriteChanged, this, cell(Favorite));
    connect(w, &Workplace::stateChangingChanged, this, cell(-1));
    connect(w, &Workplace::maintenanceChanged, this, cell(-1));
    connect(w, &Workplace::inUseChanged, this, cell(-1));
    connect(w, &Workplace::toBeReplacedChanged, this, cell(-1));
    connect(w, &Workplace::toBeReplacedTextChanged, this, cell(-1));
    connect(w, &Workplace::allowedShowPoolChanged, this, cell(-1));
    connect(w, &Workplace::textErrorChanged, this, cell(-1));
    connect(w, &Workplace::selectedTransportChanged, this, cell(Protocol));
    connect(w, &Workplace::transportsChanged, this, cell(Protocol));
    connect(w, &Workplace::helpUrlChanged, this, cell(Support));
    connect(w, &Workplace::restartAllowedChanged, this, cell(Name));
}

void WorkplacesModel::notify(Workplace *w, int column)
{
    if (!m_workplaces)
        return;
    const int row = m_workplaces->indexOf(w);
    if (row < 0 || row >= m_rows)
        return;
    if (column < 0)
        Q_EMIT dataChanged(index(row, 0), index(row, columnCount() - 1), {});
    else
        Q_EMIT dataChanged(index(row, column), index(row, column), {});
}

int WorkplacesModel::rowCount(const QModelIndex &parent) const
{
    if (parent.isValid() || !m_workplaces)
        return 0;
    return m_rows;
}

int WorkplacesModel::columnCount(const QModelIndex &parent) const
{
    return parent.isValid() ? 0 : ColumnCount;
}

QVariant WorkplacesModel::headerData(int section, Qt::Orientation orientation, int role) const
{
    if (orientation != Qt::Horizontal || role != Qt::DisplayRole)
        return QVariant();
    switch (section) {
    case Name: return QCoreApplication::translate("WorkplacesModel", "Name");
    case Favorite: return QCoreApplication::translate("WorkplacesModel", "Favorite");
    case Status: return QCoreApplication::translate("WorkplacesModel", "Status");
    case Protocol: return QCoreApplication::translate("WorkplacesModel", "Protocol");
    case Group: return QCoreApplication::translate("WorkplacesModel", "Group");
    case Support: return QCoreApplication::translate("WorkplacesModel", "Support");
    default: return QVariant();
    }
}

static QString transportName(const Workplace *w)
{
    const QList<WorkplaceTransport> transports = w->transports();
    const int n = w->selectedTransport();
    return n >= 0 && n < transports.size() ? transports.at(n).name() : QString();
}

// Icons are loaded once per style and path: a list asks for them per cell.
static QIcon themeIcon(const QString &path)
{
    Style *style = Styles::currentStyle();
    static QHash<QPair<const Style *, QString>, QIcon> icons;
    const auto key = qMakePair(static_cast<const Style *>(style), path);
    auto it = icons.constFind(key);
    if (it == icons.constEnd())
        it = icons.insert(key, QIcon(style ? style->fillTemplate(path) : path));
    return it.value();
}

QVariant WorkplacesModel::data(const QModelIndex &index, int role) const
{
    if (!index.isValid() || !m_workplaces || index.row() < 0 || index.row() >= m_rows
        || index.row() >= m_workplaces->size())
        return QVariant();
    Workplace *w = m_workplaces->at(index.row());
    if (!w)
        return QVariant();
    if (role == WorkplaceRole)
        return QVariant::fromValue(QPointer<Workplace>(w));
    const int column = index.column();
    switch (role) {
    case Qt::DisplayRole:
        switch (column) {
        case Name: return w->displayName();
        case Status: return w->statusText();
        case Protocol: return transportName(w);
        case Group: return w->group().name();
        default: return QVariant();
        }
    case SortRole:
        switch (column) {
        case Name: return w->displayName();
        case Favorite: return w->favorite() ? QStringLiteral("1") : QStringLiteral("0");
        case Status: return w->statusText();
        case Protocol: return transportName(w);
        case Group: return w->group().name();
        case Support: return safeHelpUrl(w->helpUrl());
        default: return QVariant();
        }
    case Qt::DecorationRole:
        if (column == Protocol && w->transports().size() >= 2)
            return themeIcon(isUsable(w) ? QStringLiteral(":/theme/{Id}/drop_black.svg")
                                         : QStringLiteral(":/theme/{Id}/drop_grey.svg"));
        if (column == Support && !safeHelpUrl(w->helpUrl()).isEmpty())
            return themeIcon(QStringLiteral(":/theme/{Id}/icons/support.svg"));
        return QVariant();
    case Qt::ToolTipRole:
        if (column == Name)
            return w->allowedShowPool() ? QString() : w->textError();
        if (column == Status)
            return w->toBeReplaced() ? w->toBeReplacedText() : QString();
        return QVariant();
    case Qt::CheckStateRole:
        if (column == Favorite)
            return w->favorite() ? Qt::Checked : Qt::Unchecked;
        return QVariant();
    default:
        return QVariant();
    }
}

Qt::ItemFlags WorkplacesModel::flags(const QModelIndex &index) const
{
    if (index.row() < 0 || index.column() < 0 || !index.model())
        return Qt::NoItemFlags;
    if (index.column() == Favorite)
        return Qt::ItemIsSelectable | Qt::ItemIsUserCheckable | Qt::ItemIsEnabled;
    if (index.column() == Protocol) {
        Workplace *w = workplaceAt(index);
        if (w && isUsable(w) && w->transports().size() > 1)
            return Qt::ItemIsSelectable | Qt::ItemIsEditable | Qt::ItemIsEnabled;
    }
    return Qt::ItemIsSelectable | Qt::ItemIsEnabled;
}

bool WorkplacesModel::setData(const QModelIndex &index, const QVariant &value, int role)
{
    if (!m_workplaces || !index.isValid() || index.row() < 0 || index.row() >= m_rows
        || index.row() >= m_workplaces->size())
        return false;
    if (data(index, role) == value)
        return false;
    Workplace *w = m_workplaces->at(index.row());
    if (!w)
        return false;
    if (index.column() == Favorite && role == Qt::CheckStateRole) {
        w->setFavorite(value.toInt() == Qt::Checked);
    } else if (index.column() == Protocol) {
        const int n = value.toInt();
        const QList<WorkplaceTransport> transports = w->transports();
        const QString id = n >= 0 && n < transports.size() ? transports.at(n).id() : QString();
        w->setSelectedTransport(n);
        w->setFavoriteTransportId(id);
    } else {
        return false;
    }
    Q_EMIT dataChanged(index, index, {role});
    return true;
}

void WorkplacesModel::onWorkplaceAdded(Workplace *workplace)
{
    if (!m_workplaces || !workplace)
        return;
    const int row = m_workplaces->indexOf(workplace);
    if (row < 0 || row != m_rows)
        return;
    beginInsertRows(QModelIndex(), row, row);
    ++m_rows;
    endInsertRows();
    watch(workplace);
}

void WorkplacesModel::onWorkplaceWillRemoved(Workplace *workplace)
{
    if (!m_workplaces || !workplace)
        return;
    const int row = m_workplaces->indexOf(workplace);
    if (row < 0 || row >= m_rows)
        return;
    beginRemoveRows(QModelIndex(), row, row);
    m_removing = true;
    disconnect(workplace, nullptr, this, nullptr);
}

void WorkplacesModel::onWorkplaceDidRemoved(Workplace *)
{
    if (!m_removing)
        return;
    m_removing = false;
    --m_rows;
    endRemoveRows();
}

class WorkplacesSortFilterProxyModelPrivate
{
public:
    void reset()
    {
        showAll = favoritesOnly = groupOnly = false;
        group = WorkplaceGroup();
    }
    bool showAll = false;
    bool favoritesOnly = false;
    bool groupOnly = false;
    WorkplaceGroup group;
};

WorkplacesSortFilterProxyModel::WorkplacesSortFilterProxyModel(QObject *parent)
    : QSortFilterProxyModel(parent), d(new WorkplacesSortFilterProxyModelPrivate)
{
}

WorkplacesSortFilterProxyModel::~WorkplacesSortFilterProxyModel()
{
    delete d;
}

void WorkplacesSortFilterProxyModel::showAllWorkplaces()
{
    d->reset();
    d->showAll = true;
    invalidateFilter();
}

void WorkplacesSortFilterProxyModel::showFavoritesOnly()
{
    d->reset();
    d->favoritesOnly = true;
    invalidateFilter();
}

void WorkplacesSortFilterProxyModel::showGroupOnly(const WorkplaceGroup &group)
{
    d->reset();
    d->groupOnly = true;
    d->group = group;
    invalidateFilter();
}

bool WorkplacesSortFilterProxyModel::filterAcceptsRow(int sourceRow, const QModelIndex &sourceParent) const
{
    if (d->showAll)
        return true;
    if (sourceModel()) {
        if (Workplace *w = WorkplacesModel::workplaceAt(sourceModel()->index(sourceRow, 0, sourceParent))) {
            if (d->favoritesOnly)
                return w->favorite();
            if (d->groupOnly)
                return w->group() == d->group;
        }
    }
    return QSortFilterProxyModel::filterAcceptsRow(sourceRow, sourceParent);
}
