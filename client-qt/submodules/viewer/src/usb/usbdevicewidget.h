#pragma once

#include "devicestate.h"

#include <handover/threadlinks.h>

#include <QDialog>
#include <QPair>
#include <QVector>

#include <memory>

class QCheckBox;
class QListWidget;
class QListWidgetItem;
class QSettings;
class QVBoxLayout;

/**
 * The modal dialog in which the user picks the USB devices to redirect and
 * switches auto-connect. Rows come from the session's USB manager
 * (devicesStateChanged -> changeDevicesState); Select sends one (description,
 * checked) pair per row and the auto-connect state, and leaves the closing to
 * the manager (closeWidget), which keeps the dialog open when it refuses the
 * choice.
 */
class UsbDeviceWidget : public QDialog
{
    Q_OBJECT
public:
    explicit UsbDeviceWidget(QWidget *parent = nullptr);
    ~UsbDeviceWidget() override;

    void setAutoconnectChecked(bool checked);
    void setAutoconnectEnabled(bool enabled);

    QListWidget *list() const { return m_list; }
    QCheckBox *autoconnectBox() const { return m_autoconnect; }
    /** Keeps a link from the manager, which may send on another thread: it is cut before the dialog goes. */
    void keepLink(const QMetaObject::Connection &link) { m_links << link; }

Q_SIGNALS:
    void devicesStateRequested();
    void acceptState(const QVector<QPair<QString, bool>> &states);
    void autoconnectActivated(bool activated);

public Q_SLOTS:
    void changeDevicesState(const QVector<DeviceState> &states);
    void acceptClicked();
    void rejectClicked();
    void onItemPressed(QListWidgetItem *item);

private:
    std::shared_ptr<QSettings> m_settings;
    QListWidget *m_list = nullptr;
    QVBoxLayout *m_layout = nullptr;
    QCheckBox *m_autoconnect = nullptr;
    kstv::ThreadLinks m_links;
};

/**
 * Wires the dialog to a manager as the viewer core does: rows requested and
 * received, closing, and the accepted choice and auto-connect switch to the
 * given relays (the session layer's or the application's). Sets the check box
 * from the manager's flags. @p Manager is the concrete QObject type.
 */
template<typename Manager, typename Relay>
void connectUsbDeviceWidget(UsbDeviceWidget *dialog, Manager *manager, Relay *relay,
                            void (Relay::*accept)(const QVector<QPair<QString, bool>> &),
                            void (Relay::*autoConnect)(bool))
{
    QObject::connect(dialog, &UsbDeviceWidget::devicesStateRequested, manager, &Manager::requestDevicesState);
    dialog->keepLink(
        QObject::connect(manager, &Manager::devicesStateChanged, dialog, &UsbDeviceWidget::changeDevicesState));
    dialog->keepLink(QObject::connect(manager, &Manager::closeWidget, dialog, &QDialog::close));
    QObject::connect(dialog, &UsbDeviceWidget::acceptState, relay, accept);
    QObject::connect(dialog, &UsbDeviceWidget::autoconnectActivated, relay, autoConnect);
    dialog->setAutoconnectChecked(manager->getIsAutoconnectActivated());
    dialog->setAutoconnectEnabled(manager->getIsAutoconnectEnabled());
}
