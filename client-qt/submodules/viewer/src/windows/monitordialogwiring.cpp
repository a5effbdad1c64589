#include "windows/monitordialogwiring.h"

#include "windows/vmdisplaywidget.h"

#include "monitor-manager.h"

#include <QPointer>
#include <QTimer>

QList<QMetaObject::Connection> connectMonitorDialog(MonitorManager *model, VmDisplayWidget *dialog)
{
    QList<QMetaObject::Connection> c;
    if (model == nullptr || dialog == nullptr)
        return c;
    c << QObject::connect(model, &MonitorManager::displayCreated, dialog,
                          [dialog](int id) { dialog->createDisplay(id); });
    c << QObject::connect(model, &MonitorManager::displayMonitorsMaxUpdated, dialog,
                          &VmDisplayWidget::updateDisplayMonitorsMax);
    c << QObject::connect(model, &MonitorManager::displayPrimaryImageUpdated, dialog,
                          [dialog](int id, const QImage &image) {
                              dialog->updateDisplayPrimarySize(id, image.width(), image.height());
                          });
    c << QObject::connect(model, &MonitorManager::displayDestroyed, dialog, &VmDisplayWidget::destroyDisplay);
    c << QObject::connect(model, &MonitorManager::monitorsUpdated, dialog, &VmDisplayWidget::resetDisplayMonitors);
    c << QObject::connect(model, &MonitorManager::monitorCreated, dialog, &VmDisplayWidget::createMonitor);
    c << QObject::connect(model, &MonitorManager::monitorGeometryUpdated, dialog,
                          &VmDisplayWidget::updateMonitorGeometry);
    c << QObject::connect(model, &MonitorManager::monitorIsPrimaryUpdated, dialog,
                          &VmDisplayWidget::updateMonitorIsPrimary);
    c << QObject::connect(model, &MonitorManager::monitorDestroyed, dialog, &VmDisplayWidget::destroyMonitor);
    c << QObject::connect(dialog, &VmDisplayWidget::monitorsSettingsUpdated, model,
                          [model, dialog](QMap<int, QMap<int, MonitorData>> settings) {
                              // Another editor (a window resize, a restore) holds the model: ignored.
                              if (!model->beginEditing(dialog))
                                  return;
                              model->updateDisplays(dialog, settings);
                              model->endEditing(dialog, kMonitorDialogEditHoldMs);
                          });
    return c;
}

void showMonitorDialog(VmDisplayWidget *dialog, const QMap<int, int> &currentMapping)
{
    if (dialog == nullptr)
        return;
    dialog->setCurrentMonitorMapping(currentMapping);
    QPointer<VmDisplayWidget> guarded(dialog);
    QTimer::singleShot(0, dialog, [guarded] {
        if (guarded)
            guarded->show();
    });
}
