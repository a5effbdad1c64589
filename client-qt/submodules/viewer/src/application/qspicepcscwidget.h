// The smart-card reader dialog: the local readers the PC/SC library sees, at
// most three of them checked (slots 0, 1 and 2); Select binds the choice and
// remembers it for this server and workplace.
#ifndef KSTV_VIEWER_QSPICEPCSCWIDGET_H
#define KSTV_VIEWER_QSPICEPCSCWIDGET_H

#include <QDialog>
#include <QHash>
#include <QString>

#include <memory>
#include <set>

class QListWidget;
class QListWidgetItem;
class QSettings;
class QTimer;
class QVBoxLayout;
struct pcsc_reader_info;

/**
 * Lives on the GUI thread. The library's reader thread reaches it only
 * through pcscChangeStateCb(), which emits pcscChangeState(); the list is
 * refilled 500 ms after the first such notice. The boxes the user checked or
 * cleared and has not selected yet keep the user's choice in the new list.
 */
class QSpicePcscWidget : public QDialog
{
    Q_OBJECT
public:
    static constexpr int kSlots = 3;

    explicit QSpicePcscWidget(QWidget *parent = nullptr);
    ~QSpicePcscWidget() override;

    int countSelected() const;
    /** The library's GUI callback: @p widget is the dialog given as GUI context. */
    static void pcscChangeStateCb(void *widget);
    void freeReaderList();

    QListWidget *list() const { return m_list; }
    QTimer *refreshTimer() const { return m_refreshTimer; }

Q_SIGNALS:
    void pcscChangeState();

public Q_SLOTS:
    void readerItemChanged(QListWidgetItem *item);
    void readerItemPressed(QListWidgetItem *item);
    void acceptClicked();
    void rejectClicked();
    void update();
    void fillReaderList();

private:
    pcsc_reader_info *recordOf(QListWidgetItem *item) const;
    /** Puts the user's unselected choices back on a refilled list. */
    void applyChoices();

    std::shared_ptr<QSettings> m_settings;
    QListWidget *m_list = nullptr;
    QVBoxLayout *m_layout = nullptr;
    QTimer *m_refreshTimer = nullptr;
    pcsc_reader_info **m_readers = nullptr;
    std::set<int> m_freeSlots;
    QHash<QString, bool> m_choices;  ///< reader name -> checked, as the user left it
};

#endif
