#include "mainwindow/viewerinfodialog.h"

#include "ui_viewerinfodialog.h"

#include "core/translatabletext.h"
#include "mainwindow/viewers.h"

#include <QCoreApplication>
#include <QMap>
#include <QPointer>

namespace {
QMap<Viewer *, ViewerInfoDialog *> &dialogs()
{
    static QMap<Viewer *, ViewerInfoDialog *> map;
    return map;
}

void raiseAndActivate(QWidget *w)
{
    if (!w->isVisible())
        w->show();
    w->raise();
    w->activateWindow();
}
}  // namespace

class ViewerInfoDialogPrivate
{
public:
    Ui_ViewerInfoDialog ui;
    QPointer<Viewer> viewer;
    Viewer *key = nullptr;  // the map's key, also after the viewer is gone
};

ViewerInfoDialog::ViewerInfoDialog(QWidget *parent)
    : QDialog(parent, Qt::WindowCloseButtonHint), LocalizationInterface(), StyleInterface(this),
      d(new ViewerInfoDialogPrivate)
{
    setAttribute(Qt::WA_DeleteOnClose);
    d->ui.setupUi(this);
    updateTitle();
    setFixedSize(480, 240);
    d->ui.llClientVersion->setText(QCoreApplication::applicationVersion());
    updateStyle();
    connect(d->ui.bClose, &QPushButton::clicked, this, &QDialog::close);
}

ViewerInfoDialog::~ViewerInfoDialog()
{
    setViewer(nullptr);
    delete d;
}

Ui_ViewerInfoDialog *ViewerInfoDialog::form() const
{
    return &d->ui;
}

Viewer *ViewerInfoDialog::viewer() const
{
    return d->viewer;
}

ViewerInfoDialog *ViewerInfoDialog::dialogOf(Viewer *viewer)
{
    return dialogs().value(viewer, nullptr);
}

int ViewerInfoDialog::openCount()
{
    return dialogs().size();
}

ViewerInfoDialog *ViewerInfoDialog::showFor(Viewer *viewer)
{
    if (!viewer)
        return nullptr;
    if (ViewerInfoDialog *open = dialogOf(viewer)) {
        raiseAndActivate(open);
        return open;
    }
    auto *dialog = new ViewerInfoDialog;
    dialog->setViewer(viewer);
    raiseAndActivate(dialog);
    return dialog;
}

void ViewerInfoDialog::closeFor(Viewer *viewer)
{
    if (ViewerInfoDialog *dialog = dialogOf(viewer)) {
        dialog->close();
        dialog->setViewer(nullptr);
    }
    dialogs().remove(viewer);
}

void ViewerInfoDialog::closeAll()
{
    while (!dialogs().isEmpty())
        closeFor(dialogs().firstKey());
}

void ViewerInfoDialog::updateTitle()
{
    const QString name = d->viewer ? d->viewer->getWorkplaceName() : QString();
    const QString arg = name.isEmpty() ? QString() : QStringLiteral(" - %1").arg(name);
    setWindowTitle(TranslatableText("ViewerInfoDialog", "Session statistics%1", {TranslatableText::fromString(arg)})
                       .translated());
}

void ViewerInfoDialog::setViewer(Viewer *viewer)
{
    if (d->key == viewer)
        return;
    if (d->key && dialogs().value(d->key) == this)
        dialogs().remove(d->key);
    if (Viewer *old = d->viewer)
        disconnect(old, nullptr, this, nullptr);
    d->viewer = viewer;
    d->key = viewer;
    Viewers *all = Viewers::instance();
    disconnect(all, &Viewers::viewerWillRemoved, this, nullptr);
    if (viewer) {
        all->watch(this);
        dialogs().insert(viewer, this);
        connect(viewer, &QObject::destroyed, this, [this] {
            close();
            setViewer(nullptr);
        });
        connect(all, &Viewers::viewerWillRemoved, this, [this](Viewer *v) {
            if (v == d->viewer) {
                close();
                setViewer(nullptr);
            }
        });
        connect(viewer, &Viewer::changedViewerVersion, this, [this](const QString &v) { d->ui.lViewerVersion->setText(v); });
        connect(viewer, &Viewer::changedServerUrl, this, [this] {
            if (d->viewer)
                d->ui.lConnectedToServer->setText(d->viewer->displayUrl());
        });
        connect(viewer, &Viewer::changedWorkplaceName, this, [this](const QString &v) { d->ui.lName->setText(v); });
        connect(viewer, &Viewer::changedWorkplaceIdentifier, this,
                [this](const QString &v) { d->ui.lIdentifier->setText(v); });
        connect(viewer, &Viewer::changedConnectedUser, this, [this](const QString &v) { d->ui.lUser->setText(v); });
        connect(viewer, &Viewer::changedTransportName, this, [this](const QString &v) { d->ui.lProtocol->setText(v); });
    } else {
        all->unwatch(this);
    }
    updateTitle();
    d->ui.lViewerVersion->setText(viewer ? viewer->getViewerVersion() : QString());
    d->ui.lConnectedToServer->setText(viewer ? viewer->displayUrl() : QString());
    d->ui.lName->setText(viewer ? viewer->getWorkplaceName() : QString());
    d->ui.lIdentifier->setText(viewer ? viewer->getWorkplaceIdentifier() : QString());
    d->ui.lUser->setText(viewer ? viewer->getConnectedUser() : QString());
    d->ui.lProtocol->setText(viewer ? viewer->getTransportName() : QString());
}

void ViewerInfoDialog::retranslate()
{
    d->ui.retranslateUi(this);
    updateTitle();
}
