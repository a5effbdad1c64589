#include "mainwindow/workplaceitemwidget.h"

#include "ui_workplaceitemwidget.h"

#include "core/propertytranslator.h"
#include "core/server.h"
#include "core/serverconnection.h"
#include "core/workplace.h"
#include "mainwindow/accessibility.h"
#include "mainwindow/mainwindowhooks.h"
#include "mainwindow/networkimagescache.h"
#include "mainwindow/workplacesmodel.h"

#include <liblog/log.h>

#include <QActionGroup>
#include <QDesktopServices>
#include <QEvent>
#include <QMenu>
#include <QPainterPath>
#include <QPointer>
#include <QRegion>

// A name longer than its label ends in an ellipsis instead of being cut
// off in the middle of a letter; the whole name is the label's tool tip.
static QString elided(QLabel *label, const QString &text)
{
    label->ensurePolished();
    return label->fontMetrics().elidedText(text, Qt::ElideRight, label->width());
}

class WorkplaceItemWidgetPrivate
{
public:
    explicit WorkplaceItemWidgetPrivate(WorkplaceItemWidget *q) : q(q) {}

    void setImage(const QPixmap &pixmap);
    void setRoundedMask();
    void onImageRequestFinished(bool ok, const QUrl &url, const QString &file);
    void onTransportTriggered(int index);
    void apply(bool usable, bool restart, const QString &helpUrl, const QString &state, const QString &name,
               const QString &comment, const QPixmap &image, const QString &tileTip, const QString &stateTip,
               const QString &mode, bool enabled);

    WorkplaceItemWidget *q;
    Ui_WorkplaceItemWidget ui;
    QPointer<Workplace> workplace;
    QPointer<QMenu> menu;
    QPointer<QActionGroup> group;
    QPointer<PropertyTranslator> favoriteTip;
};

WorkplaceItemWidget::WorkplaceItemWidget(QWidget *parent)
    : QWidget(parent), LocalizationInterface(), StyleInterface(this), d(new WorkplaceItemWidgetPrivate(this))
{
    setAttribute(Qt::WA_StyledBackground);
    d->ui.setupUi(this);
    d->ui.icon->setProperty("StyleSheetTemplateORIG", d->ui.icon->property("StyleSheetTemplate"));
    d->favoriteTip = new PropertyTranslator(d->ui.favoriteButton, QStringLiteral("toolTip"), TranslatableText());
    d->menu = new QMenu;
    d->group = new QActionGroup(d->menu);
    d->ui.settingsButton->setLayoutDirection(Qt::RightToLeft);
    d->menu->setLayoutDirection(Qt::LeftToRight);
    d->ui.settingsButton->setMenu(d->menu);
    updateStyle();
    connect(d->ui.favoriteButton, &QToolButton::clicked, this, &WorkplaceItemWidget::onFavoriteButtonClicked);
    connect(d->ui.restartButton, &QToolButton::clicked, this, &WorkplaceItemWidget::onRestartButtonClicked);
    connect(d->ui.supportButton, &QToolButton::clicked, this, &WorkplaceItemWidget::onSupportButtonClicked);
    connect(NetworkImagesCache::instance(), &NetworkImagesCache::requestFinished, this,
            [this](bool ok, const QUrl &url, const QString &file) { d->onImageRequestFinished(ok, url, file); });
    d->ui.icon->installEventFilter(this);
    d->setRoundedMask();
    // A comment longer than the card is wide wraps onto the lines below it.
    d->ui.comment->setWordWrap(true);
    const char *context = "WorkplaceItemWidget";
    Accessibility::setName(d->ui.favoriteButton, context, QT_TRANSLATE_NOOP("WorkplaceItemWidget", "Favorite"));
    Accessibility::setName(d->ui.restartButton, context, QT_TRANSLATE_NOOP("WorkplaceItemWidget", "Restart"));
    Accessibility::setName(d->ui.supportButton, context, QT_TRANSLATE_NOOP("WorkplaceItemWidget", "Support"));
    Accessibility::setName(d->ui.settingsButton, context, QT_TRANSLATE_NOOP("WorkplaceItemWidget", "Protocol"));
    fromWorkplace();
}

WorkplaceItemWidget::~WorkplaceItemWidget()
{
    delete d->menu;
    delete d;
}

Ui_WorkplaceItemWidget *WorkplaceItemWidget::form() const
{
    return &d->ui;
}

QMenu *WorkplaceItemWidget::transportMenu() const
{
    return d->menu;
}

Workplace *WorkplaceItemWidget::workplace() const
{
    return d->workplace;
}

void WorkplaceItemWidget::setWorkplace(Workplace *w)
{
    if (d->workplace == w && (w || !d->workplace))
        return;
    if (d->workplace)
        disconnect(d->workplace, nullptr, this, nullptr);
    d->workplace = w;
    if (w) {
        for (auto signal : {&Workplace::nameChanged, &Workplace::publishedNameChanged, &Workplace::commentsChanged,
                            &Workplace::toBeReplacedTextChanged, &Workplace::textErrorChanged,
                            &Workplace::helpUrlChanged, &Workplace::imgUrlChanged})
            connect(w, signal, this, &WorkplaceItemWidget::fromWorkplace);
        for (auto signal : {&Workplace::stateChangingChanged, &Workplace::maintenanceChanged, &Workplace::inUseChanged,
                            &Workplace::toBeReplacedChanged, &Workplace::allowedShowPoolChanged,
                            &Workplace::restartAllowedChanged})
            connect(w, signal, this, &WorkplaceItemWidget::fromWorkplace);
        connect(w, &Workplace::selectedTransportChanged, this, &WorkplaceItemWidget::updateTransports);
        connect(w, &Workplace::transportsChanged, this, &WorkplaceItemWidget::updateTransports);
        connect(w, &Workplace::favoriteChanged, this, &WorkplaceItemWidget::updateFavorite);
    }
    fromWorkplace();
    updateTransports();
}

void WorkplaceItemWidgetPrivate::apply(bool usable, bool restart, const QString &helpUrl, const QString &state,
                                       const QString &name, const QString &comment, const QPixmap &image,
                                       const QString &tileTip, const QString &stateTip, const QString &mode,
                                       bool enabled)
{
    ui.settingsButton->setVisible(usable);
    ui.icon->setEnabled(usable);
    ui.name->setEnabled(usable);
    ui.comment->setEnabled(usable);
    ui.restartButton->setVisible(usable && restart);
    ui.supportButton->setVisible(!helpUrl.isEmpty());
    q->setEnabled(enabled);
    ui.state->setText(state);
    ui.name->setText(elided(ui.name, name));
    ui.name->setToolTip(ui.name->text() == name ? QString() : name);
    q->setAccessibleName(name);
    q->setAccessibleDescription(state);
    ui.comment->setText(comment);
    setImage(image);
    q->setToolTip(tileTip);
    ui.state->setToolTip(stateTip);
    if (q->property("mode").toString() != mode) {
        q->setProperty("mode", mode);
        Styles::repolish(q);
        q->update();
    }
}

void WorkplaceItemWidget::fromWorkplace()
{
    Workplace *w = d->workplace;
    if (!w) {
        d->apply(false, false, QString(), QString(), QString(), QString(), QPixmap(), QString(), QString(),
                 QString(), false);
        updateFavorite();
        return;
    }
    NetworkImagesCache *cache = NetworkImagesCache::instance();
    const QUrl imageUrl = w->imageUrl();
    Server *server = w->server();
    const QString token = server && server->connection() ? server->connection()->token() : QString();
    cache->request(imageUrl, token, server ? server->fullUrl() : QUrl());
    const QPixmap pixmap = cache->pixmap(imageUrl);

    const bool usable = WorkplacesModel::isUsable(w);
    QString mode;
    if (w->stateChanging() || !w->allowedShowPool() || w->maintenance())
        mode = QStringLiteral("maintenance");
    else if (w->toBeReplaced())
        mode = QStringLiteral("to_be_replaced");
    d->apply(usable, w->restartAllowed(), WorkplacesModel::safeHelpUrl(w->helpUrl()), w->statusText(),
             w->displayName(), w->comments(), pixmap, w->allowedShowPool() ? QString() : w->textError(),
             w->toBeReplaced() ? w->toBeReplacedText() : QString(), mode, true);
    updateFavorite();
}

void WorkplaceItemWidget::updateFavorite()
{
    const bool checked = d->workplace && d->workplace->favorite();
    const bool blocked = d->ui.favoriteButton->blockSignals(true);
    d->ui.favoriteButton->setChecked(checked);
    d->ui.favoriteButton->blockSignals(blocked);
    if (d->favoriteTip)
        d->favoriteTip->setText(TranslatableText("WorkplaceItemWidget",
                                                 checked ? "Remove from favorites" : "Add to favorites"));
}

void WorkplaceItemWidget::updateTransports()
{
    if (!d->menu)
        return;
    d->menu->clear();
    if (!d->workplace)
        return;
    const QList<WorkplaceTransport> transports = d->workplace->transports();
    const int selected = d->workplace->selectedTransport();
    for (int i = 0; i < transports.size(); ++i) {
        auto *action = new QAction(transports.at(i).name(), d->menu);
        action->setCheckable(true);
        d->group->addAction(action);
        if (i == 0 || i == selected)
            action->setChecked(true);
        d->menu->addAction(action);
        if (transports.size() > 1)
            connect(action, &QAction::triggered, this, [this, i] { d->onTransportTriggered(i); });
    }
}

void WorkplaceItemWidgetPrivate::onTransportTriggered(int index)
{
    if (!workplace)
        return;
    const QList<WorkplaceTransport> transports = workplace->transports();
    const QString id = index >= 0 && index < transports.size() ? transports.at(index).id() : QString();
    workplace->setSelectedTransport(index);
    if (workplace)
        workplace->setFavoriteTransportId(id);
}

void WorkplaceItemWidget::retranslate()
{
    d->ui.retranslateUi(this);
    if (d->workplace)
        d->ui.state->setText(d->workplace->statusText());
}

void WorkplaceItemWidget::updateStyle()
{
    Style *style = Styles::currentStyle();
    if (!style)
        return;
    if (d->menu)
        style->applyWidgetStyleSheet(d->menu);
    style->applyStyleSheetTemplates(this);
}

void WorkplaceItemWidget::onFavoriteButtonClicked()
{
    if (d->workplace)
        d->workplace->setFavorite(d->ui.favoriteButton->isChecked());
}

void WorkplaceItemWidget::onRestartButtonClicked()
{
    if (!d->workplace)
        return;
    MainWindowHooks::instance().changeWorkplaceState(d->workplace);
}

void WorkplaceItemWidget::onSupportButtonClicked()
{
    if (!d->workplace)
        return;
    const QString url = WorkplacesModel::safeHelpUrl(d->workplace->helpUrl());
    if (url.isEmpty())
        return;
    KSTV_LOG(LOG_DEBUG, "Open help URL [%s]\n", url.toUtf8().constData());
    QDesktopServices::openUrl(QUrl(url, QUrl::TolerantMode));
}

bool WorkplaceItemWidget::eventFilter(QObject *object, QEvent *event)
{
    if (object == d->ui.icon && event->type() == QEvent::Resize)
        d->setRoundedMask();
    return QObject::eventFilter(object, event);
}

void WorkplaceItemWidgetPrivate::setRoundedMask()
{
    QPainterPath path;
    path.addRoundedRect(QRectF(0, 0, ui.icon->width(), ui.icon->height()), 7, 7, Qt::AbsoluteSize);
    ui.icon->setMask(QRegion(path.toFillPolygon().toPolygon(), Qt::OddEvenFill));
}

void WorkplaceItemWidgetPrivate::setImage(const QPixmap &pixmap)
{
    if (pixmap.isNull() && ui.icon->pixmap(Qt::ReturnByValue).isNull()
        && ui.icon->property("StyleSheetTemplate") == ui.icon->property("StyleSheetTemplateORIG")
        && !ui.icon->styleSheet().isEmpty())
        return;  // the default image shows already
    ui.icon->setPixmap(pixmap);
    if (pixmap.isNull()) {
        ui.icon->setProperty("StyleSheetTemplate", ui.icon->property("StyleSheetTemplateORIG"));
        if (Style *style = Styles::currentStyle())
            style->applyStyleSheetTemplates(ui.icon);
    } else {
        ui.icon->setProperty("StyleSheetTemplate", QString());
        ui.icon->setStyleSheet(QString());
    }
}

void WorkplaceItemWidgetPrivate::onImageRequestFinished(bool ok, const QUrl &, const QString &file)
{
    if (!workplace)
        return;
    const QUrl url = workplace->imageUrl();
    if (NetworkImagesCache::instance()->fileName(url) != file)
        return;
    setImage(ok ? NetworkImagesCache::instance()->pixmap(url) : QPixmap());
}
