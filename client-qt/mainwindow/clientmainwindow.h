#ifndef KSTV_MAINWINDOW_CLIENTMAINWINDOW_H
#define KSTV_MAINWINDOW_CLIENTMAINWINDOW_H

#include <QWidget>

#include <functional>

class Server;
class Ui_ClientMainWindow;

/**
 * The client's one top-level window: a header with the logo and the
 * settings, about and connection-center buttons, two pages switched by code
 * (the server list and one server's workplaces) and a footer with the
 * version. Closing hides it to the tray (when chosen and a tray exists) or
 * starts the quit workflow; it really closes only while that workflow is
 * past its question.
 */
class ClientMainWindow : public QWidget
{
    Q_OBJECT
public:
    explicit ClientMainWindow(QWidget *parent = nullptr);
    ~ClientMainWindow() override;

    /** The main window while it exists, else null. */
    static ClientMainWindow *instance();

    Server *currentServer() const;
    Ui_ClientMainWindow *form() const { return ui; }

    /** Restores the saved geometry, or centres the window on its screen's
     *  available area. */
    void restoreGeometryOrCenter();
    bool restoreWindowGeometry();
    void saveWindowGeometry();
    void updateTitle();

    /** The tray message of an ended broker session (nothing without a tray). */
    static void showSessionEnded();

    /** What closing the window asks of the application; the defaults ask
     *  the Application object and Qt (tests replace them). */
    struct CloseHooks {
        std::function<int()> quitTaskStatus;  ///< 0 none, 1 asking, 2 quitting
        std::function<void()> quitApplication;
        std::function<bool()> isSystemTrayAvailable;
    };
    static CloseHooks &closeHooks();

    /** The top-left point that centres a window of @p size in @p available. */
    static QPoint centredPosition(const QRect &available, const QSize &size);
    /** The size of a first start (no stored geometry), as far as the screen allows. */
    static QSize defaultSize();

public Q_SLOTS:
    void retranslate();
    void updateStyle();
    void switchToServer(Server *server);
    void switchToServers();

protected:
    void closeEvent(QCloseEvent *event) override;

private:
    Ui_ClientMainWindow *ui;
};

#endif
