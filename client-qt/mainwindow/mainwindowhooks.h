// Where the main window meets the workflows built beside it: sign-in,
// opening workplaces, state changes and the server dialogs. Each hook starts
// out as the program's own workflow (see mainwindowhooks.cpp), so a window
// never runs without one; a test replaces the hooks it watches and puts the
// program's back with `MainWindowHooks::instance() = MainWindowHooks();`.
//
//     MainWindowHooks::instance().signIn = [&](Server *s) { signedIn = s; };
#ifndef KSTV_MAINWINDOW_MAINWINDOWHOOKS_H
#define KSTV_MAINWINDOW_MAINWINDOWHOOKS_H

#include <QList>
#include <QPointer>
#include <QString>

#include <functional>

class QWidget;
class Server;
class Workplace;

struct MainWindowHooks {
    static MainWindowHooks &instance();

    /** Makes the main window's own pictures available (once). */
    static void initResources();

    /** The program's workflows, which every hook starts with. */
    static void signInToServer(Server *server);
    static void openWorkplacesOf(const QList<QPointer<Workplace>> &workplaces, bool findViewer, bool updateFirst);
    static void restartWorkplaceOf(Workplace *workplace);
    static void showServerInfoOf(Server *server);
    static void openServerSettings(Server *server, QWidget *parent);
    static void openNewServerDialog(QWidget *parent, std::function<void(const QString &address)> accepted);

    /** Connect on a server tile: the sign-in workflow for the server, which
     *  switches the main window to its workplaces when it succeeds. */
    std::function<void(Server *server)> signIn = &signInToServer;

    /** Opening workplaces one after another (the chosen one first). */
    std::function<void(const QList<QPointer<Workplace>> &workplaces, bool findViewer, bool updateFirst)>
        openWorkplaces = &openWorkplacesOf;

    /** The confirmed restart of a workplace. */
    std::function<void(Workplace *workplace)> changeWorkplaceState = &restartWorkplaceOf;

    /** The server-information window. */
    std::function<void(Server *server)> showServerInfo = &showServerInfoOf;

    /** The settings dialog of a server, parented to @p parent (deleted when closed). */
    std::function<void(Server *server, QWidget *parent)> showServerSettings = &openServerSettings;

    /** Asks for a new server's address (the new-server dialog, which takes
     *  only a usable address) and hands it, normalised, to @p accepted;
     *  a cancel calls nothing. */
    std::function<void(QWidget *parent, std::function<void(const QString &address)> accepted)> askNewServer =
        &openNewServerDialog;
};

#endif
