// Merging 1,000 and 5,000 workplaces into a server shown on the workplaces
// page (list view, its delegate, the group filter proxy), then switching the
// filter to favourites and back, against the same rows put into a
// QStandardItemModel behind a QSortFilterProxyModel in a plain QListView
// whose delegate only paints the name. Both run on the offscreen platform
// and lay out and paint their views once per step.
#include "core/server.h"
#include "core/servers.h"
#include "core/workplaceinfo.h"
#include "mainwindow/workplaceswidget.h"
#include "mainwindow/workplacesmodel.h"


#include <QApplication>
#include <QComboBox>
#include <QListView>
#include <QPainter>
#include <QSortFilterProxyModel>
#include <QStandardItemModel>
#include <QStyledItemDelegate>
#include <QTemporaryDir>

#include <bench_ratio.h>

#include <cstdlib>

namespace {

QList<WorkplaceInfo> workplaces(int count)
{
    QList<WorkplaceInfo> list;
    list.reserve(count);
    WorkplaceGroup group;
    group.setId(QStringLiteral("g-1"));
    group.setName(QStringLiteral("Office"));
    for (int i = 0; i < count; ++i) {
        WorkplaceInfo w;
        w.id = QStringLiteral("wp-%1").arg(i);
        w.name = QStringLiteral("Workplace %1").arg(i);
        w.publishedName = QStringLiteral("Desk %1").arg(i);
        w.inUse = i % 3 == 0;
        w.group = group;
        w.transports << WorkplaceTransport(QStringLiteral("t-%1-1").arg(i), QStringLiteral("RDP"),
                                           QStringLiteral("RDPTransport"))
                     << WorkplaceTransport(QStringLiteral("t-%1-2").arg(i), QStringLiteral("SPICE"),
                                           QStringLiteral("KSTVSPICETransport"));
        list << w;
    }
    return list;
}

const QList<WorkplaceInfo> &input(int count)
{
    static const QList<WorkplaceInfo> small = workplaces(1000);
    static const QList<WorkplaceInfo> large = workplaces(5000);
    return count == 1000 ? small : large;
}

void settle()
{
    QCoreApplication::processEvents();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

void BM_Ours(benchmark::State &state)
{
    const QList<WorkplaceInfo> &list = input(int(state.range(0)));
    Servers::instance()->clear();
    Server *server = Servers::instance()->addServer(QStringLiteral("bench"), QStringLiteral("https://broker"), false);
    WorkplacesWidget page;
    page.setViewMode(WorkplacesWidget::ListMode);
    page.resize(1000, 700);
    page.show();
    page.setServer(server);
    QComboBox *filter = page.findChild<QComboBox *>(QStringLiteral("workGroupCombobox"));
    settle();
    for (auto _ : state) {
        server->setWorkplaces(list);
        settle();
        filter->setCurrentIndex(1);
        settle();
        filter->setCurrentIndex(0);
        settle();
        if (page.proxy()->rowCount() != list.size())
            state.SkipWithError("rows missing");
        state.PauseTiming();
        server->clearWorkplaces();
        settle();
        state.ResumeTiming();
    }
    page.setServer(nullptr);
    Servers::instance()->clear();
}

class NameDelegate : public QStyledItemDelegate
{
public:
    void paint(QPainter *painter, const QStyleOptionViewItem &option, const QModelIndex &index) const override
    {
        painter->drawText(option.rect, Qt::AlignVCenter, index.data().toString());
    }
};

void BM_Ref(benchmark::State &state)
{
    const QList<WorkplaceInfo> &list = input(int(state.range(0)));
    QStandardItemModel model;
    QSortFilterProxyModel proxy;
    proxy.setSourceModel(&model);
    proxy.setFilterRole(Qt::UserRole + 1);
    proxy.setDynamicSortFilter(true);
    proxy.sort(0);
    QListView view;
    NameDelegate delegate;
    view.setItemDelegate(&delegate);
    view.setModel(&proxy);
    view.resize(1000, 700);
    view.show();
    settle();
    for (auto _ : state) {
        for (const WorkplaceInfo &w : list) {
            auto *item = new QStandardItem(w.publishedName.isEmpty() ? w.name : w.publishedName);
            item->setData(QStringLiteral("0"), Qt::UserRole + 1);
            model.appendRow(item);
        }
        settle();
        proxy.setFilterFixedString(QStringLiteral("1"));
        settle();
        proxy.setFilterFixedString(QString());
        settle();
        if (proxy.rowCount() != list.size())
            state.SkipWithError("rows missing");
        state.PauseTiming();
        model.clear();
        settle();
        state.ResumeTiming();
    }
}

BENCHMARK(BM_Ours)->Arg(1000)->Arg(5000)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_Ref)->Arg(1000)->Arg(5000)->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace

int main(int argc, char **argv)
{
    setenv("QT_QPA_PLATFORM", "offscreen", 0);
    QTemporaryDir home;  // the page writes its view mode to the settings
    setenv("XDG_CONFIG_HOME", qPrintable(home.path()), 1);
    QApplication app(argc, argv);
    return kstv_bench::runWithRatios(argc, argv, {{"BM_Ours/1000/min_time:2.000", "BM_Ref/1000/min_time:2.000"},
                                                  {"BM_Ours/5000/min_time:2.000", "BM_Ref/5000/min_time:2.000"}});
}
