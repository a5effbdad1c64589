#ifndef KSTV_MAINWINDOW_SYSTEMTRAYICON_H
#define KSTV_MAINWINDOW_SYSTEMTRAYICON_H

#include <QSystemTrayIcon>

class QAction;
class QMenu;
class SystemTrayIconPrivate;

/** The client's icon in the notification area: a click brings the main
 *  window to the front, the menu shows or hides it and opens the connection
 *  center, the about dialog or the quit workflow. */
class SystemTrayIcon : public QSystemTrayIcon
{
    Q_OBJECT
public:
    explicit SystemTrayIcon(QObject *parent = nullptr);
    ~SystemTrayIcon() override;

    /** Shows, un-minimises, raises and activates a top-level window. */
    static bool bringToFront(QWidget *window);

    void updateActions();
    QMenu *menu() const;
    QAction *showEntry() const;
    QAction *hideEntry() const;
    QAction *connectionCenterEntry() const;
    QAction *aboutEntry() const;
    QAction *quitEntry() const;

    /** What a click, the context request and the rest do. */
    void onActivated(QSystemTrayIcon::ActivationReason reason);

public Q_SLOTS:
    bool showMainWindow();
    void hideHideMainWindow();

private:
    SystemTrayIconPrivate *d;
};

#endif
