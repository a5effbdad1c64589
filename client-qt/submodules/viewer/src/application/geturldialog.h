// Asks for a connection URL, with the history of URLs entered before.
#ifndef KSTV_VIEWER_GETURLDIALOG_H
#define KSTV_VIEWER_GETURLDIALOG_H

#include <QDialog>
#include <QMenu>
#include <QString>

#include <memory>

class QLineEdit;
class QListWidget;
class QListWidgetItem;
class QPushButton;
class QSettings;

/** Context menu of the history: 0 nothing chosen, 1 delete one URL, 2 clear the list. */
class URLMenu : public QMenu
{
    Q_OBJECT
public:
    explicit URLMenu(QWidget *parent);
    int getState() const { return m_state; }
    QAction *deleteAction() const { return m_delete; }
    QAction *clearAction() const { return m_clear; }

public Q_SLOTS:
    void actionTriggered(QAction *action);

private:
    QAction *m_delete = nullptr;
    QAction *m_clear = nullptr;
    int m_state = 0;
};

/**
 * Results: 0 after a URL was submitted, 255 after the window was closed or
 * Escape was pressed. The history lives in the viewer's settings file (group
 * "URLs", row 0 newest) and is written when the dialog is destroyed. URLs that
 * carry a user name, a password in the user info, a query item with a secret
 * (RdpUrl::isSecretQueryItem: passwords, PINs, tickets, tokens ...) or sealed
 * parameters ("kstv://") are never kept there.
 */
class GetURLDialog : public QDialog
{
    Q_OBJECT
public:
    explicit GetURLDialog(QWidget *parent);
    ~GetURLDialog() override;

    QString getURL() const { return m_url; }
    void saveToHistory(const QString &text);
    bool isUnique(const QString &text) const;
    /** Whether @p text may be written to the history file. */
    static bool isStorable(const QString &text);

    QLineEdit *urlField() const { return m_field; }
    QListWidget *historyList() const { return m_list; }

public Q_SLOTS:
    void reject() override;
    void saveUniqueURL();
    void showInfo();
    void urlMenuRequested(const QPoint &pos);
    void urlActivated(QListWidgetItem *item);

protected:
    void closeEvent(QCloseEvent *event) override;

private:
    void insertAtTop(const QString &text);

    QString m_url;
    std::shared_ptr<QSettings> m_settings;
    QLineEdit *m_field = nullptr;
    QPushButton *m_connect = nullptr;
    QPushButton *m_info = nullptr;
    QWidget *m_row = nullptr;
    QListWidget *m_list = nullptr;
};

#endif
