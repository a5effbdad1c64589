// Where the main window meets the workflows built beside it: sign-in,
// refreshing and opening workplaces, state changes, the server dialogs and
// message boxes. Each hook is a plain function object that the application
// (or a test) sets; an unset hook falls back to the behaviour noted beside it.
//
//     MainWindowHooks::instance().signIn = [](Server *s) { startSignIn(s); };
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

    /** Runs updateWorkplaces, or the fallback below when it is unset. */
    static void updateWorkplacesOf(Server *server, bool userRequest);
    /** The fallback refresh: one workplace-list request with the session's
     *  token, merged into the server; the connection's updatingWorkplaces
     *  and status message follow it. Nothing while a refresh runs or the
     *  server is not signed in. */
    static void fetchWorkplaces(Server *server);

    /** Makes the main window's own pictures available (once). */
    static void initResources();

    /** Connect on a server tile: the sign-in workflow for the server, which
     *  switches the main window to its workplaces when it succeeds.
     *  Unset: logged, nothing else. */
    std::function<void(Server *server)> signIn;

    /** Refresh of a server's workplace list (the Refresh button, F5).
     *  @p userRequest: the user asked for it. Unset: the list is fetched
     *  once with the session's token and merged into the server. */
    std::function<void(Server *server, bool userRequest)> updateWorkplaces;

    /** Opening workplaces one after another (the chosen one first).
     *  Unset: logged, nothing else. */
    std::function<void(const QList<QPointer<Workplace>> &workplaces, bool findViewer, bool updateFirst)>
        openWorkplaces;

    /** The confirmed restart of a workplace. Unset: logged, nothing else. */
    std::function<void(Workplace *workplace)> changeWorkplaceState;

    /** The server-information window. Unset: logged, nothing else. */
    std::function<void(Server *server)> showServerInfo;

    /** The settings dialog of a server, parented to @p parent.
     *  Unset: logged, nothing else. */
    std::function<void(Server *server, QWidget *parent)> showServerSettings;

    /** Asks for a new server's address and hands it (trimmed, not empty)
     *  to @p accepted; a cancel calls nothing. Unset: a plain input dialog. */
    std::function<void(QWidget *parent, std::function<void(const QString &address)> accepted)> askNewServer;
};

#endif
