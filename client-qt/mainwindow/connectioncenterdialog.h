#ifndef KSTV_MAINWINDOW_CONNECTIONCENTERDIALOG_H
#define KSTV_MAINWINDOW_CONNECTIONCENTERDIALOG_H

#include "core/localization.h"
#include "core/styles.h"

#include <QDialog>

class Viewer;
class ViewersModel;
class Ui_ConnectionCenterDialog;
class ConnectionCenterDialogPrivate;
class QSortFilterProxyModel;
class QItemSelectionModel;

/** The running viewers of the session, with disconnect, full-screen,
 *  window and properties buttons for the current one. At most one exists;
 *  while it does, it watches Viewers. */
class ConnectionCenterDialog : public QDialog, public LocalizationInterface, public StyleInterface
{
    Q_OBJECT
public:
    explicit ConnectionCenterDialog(QWidget *parent = nullptr);
    ~ConnectionCenterDialog() override;

    static ConnectionCenterDialog *instance();
    /** Brings the existing dialog to the front or opens a new one. */
    static ConnectionCenterDialog *showDialog();

    Ui_ConnectionCenterDialog *form() const;
    ViewersModel *model() const;
    QSortFilterProxyModel *proxy() const;
    QItemSelectionModel *selectionModel() const;
    Viewer *currentViewer() const;

public Q_SLOTS:
    void retranslate() override;

private:
    void setCurrentViewer(Viewer *viewer);
    Viewer *selectedViewer() const;
    ConnectionCenterDialogPrivate *d;
};

#endif
