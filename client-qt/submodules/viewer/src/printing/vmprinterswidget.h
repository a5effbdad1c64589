#pragma once

#include <QDialog>
#include <QPair>
#include <QSharedPointer>
#include <QVector>

class QListWidget;
class QSettings;
class QVBoxLayout;

/** The modal dialog in which the user chooses the printers offered to the guest. */
class VmPrintersWidget : public QDialog {
    Q_OBJECT
public:
    explicit VmPrintersWidget(bool editable, QWidget *parent = nullptr);
    ~VmPrintersWidget() override;
    QListWidget *list() const { return m_list; }

public Q_SLOTS:
    void reject() override;
    void onUpdatePrinterList(const QVector<QPair<QString, bool>> &list);
    void acceptClicked();
    void rejectClicked();

Q_SIGNALS:
    void printerListRequest();
    void acceptState(const QVector<QPair<QString, bool>> &list);

private:
    QVector<QPair<QString, bool>> items(bool forceOff) const;

    QSharedPointer<QSettings> m_settings;
    QListWidget *m_list = nullptr;
    QVBoxLayout *m_layout = nullptr;
    bool m_editable;
    bool m_rejecting = false;
};
