#ifndef KSTV_MAINWINDOW_SERVERITEMWIDGET_H
#define KSTV_MAINWINDOW_SERVERITEMWIDGET_H

#include "core/localization.h"

#include <QPointer>
#include <QWidget>

class Server;
class Ui_ServerItemWidget;
class Ui_ServerAddItemWidget;

/** The tile of one server: farm name and address, comment, saved login,
 *  Connect (sign-in) and Configure (the server's settings). */
class ServerItemWidget : public QWidget, public LocalizationInterface
{
    Q_OBJECT
public:
    explicit ServerItemWidget(QWidget *parent = nullptr);
    ~ServerItemWidget() override;

    void setServer(Server *server);
    Server *server() const { return m_server; }
    Ui_ServerItemWidget *form() const { return ui; }

Q_SIGNALS:
    void connectToServer(Server *server);

public Q_SLOTS:
    void retranslate() override;
    void updateStyle();
    void fromServer();
    void onConfigureButtonClicked();
    void onConnectButtonClicked();

private:
    Ui_ServerItemWidget *ui;
    QPointer<Server> m_server;
};

/** The last tile: asks for an address, adds a saved server with a new id
 *  and opens its settings. */
class ServerAddItemWidget : public QWidget, public LocalizationInterface
{
    Q_OBJECT
public:
    explicit ServerAddItemWidget(QWidget *parent = nullptr);
    ~ServerAddItemWidget() override;

    Ui_ServerAddItemWidget *form() const { return ui; }

    /** Adds the saved server of @p address and opens its settings. */
    Server *addServer(const QString &address);

public Q_SLOTS:
    void retranslate() override;
    void updateStyle();

private:
    void onAddButtonClicked();
    Ui_ServerAddItemWidget *ui;
};

#endif
