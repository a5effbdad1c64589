#pragma once

#include <QDialog>
#include <QPair>
#include <QSharedPointer>
#include <QVector>

class QLabel;
class QListWidget;
class QPushButton;
class QSettings;
class QVBoxLayout;

/**
 * The modal dialog in which the user chooses the printers offered to the
 * guest. From printerListRequest until the list (or the failure) arrives it
 * shows that it is looking for the printers; Ok waits for the list.
 */
class VmPrintersWidget : public QDialog {
    Q_OBJECT
public:
    explicit VmPrintersWidget(bool editable, QWidget *parent = nullptr);
    ~VmPrintersWidget() override;
    QListWidget *list() const { return m_list; }

public Q_SLOTS:
    void reject() override;
    void onUpdatePrinterList(const QVector<QPair<QString, bool>> &list);
    /** The printers could not be listed: says so, with @p reason, above the buttons. */
    void onPrinterListFailed(const QString &reason);
    void acceptClicked();
    void rejectClicked();

Q_SIGNALS:
    void printerListRequest();
    void acceptState(const QVector<QPair<QString, bool>> &list);

private:
    QVector<QPair<QString, bool>> items(bool forceOff) const;
    void onListRequested();
    void setBusy(bool busy);

    QSharedPointer<QSettings> m_settings;
    QListWidget *m_list = nullptr;
    QVBoxLayout *m_layout = nullptr;
    QLabel *m_status = nullptr;
    QPushButton *m_ok = nullptr;
    bool m_editable;
    bool m_rejecting = false;
    bool m_busy = false;
};
