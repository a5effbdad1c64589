#include "mainwindow/serveritemwidget.h"

#include "ui_serveradditemwidget.h"
#include "ui_serveritemwidget.h"

#include "core/server.h"
#include "core/servers.h"
#include "core/styles.h"
#include "mainwindow/accessibility.h"
#include "mainwindow/mainwindowhooks.h"

#include <liblog/log.h>

#include <QUuid>

ServerItemWidget::ServerItemWidget(QWidget *parent) : QWidget(parent), ui(new Ui_ServerItemWidget)
{
    setAttribute(Qt::WA_StyledBackground);
    ui->setupUi(this);
    updateStyle();
    connect(Styles::instance(), &Styles::styleChanged, this, &ServerItemWidget::updateStyle);
    connect(ui->configure, &QToolButton::clicked, this, &ServerItemWidget::onConfigureButtonClicked);
    connect(ui->connectButton, &QPushButton::clicked, this, &ServerItemWidget::onConnectButtonClicked);
    Accessibility::setName(ui->configure, "ServerItemWidget", QT_TRANSLATE_NOOP("ServerItemWidget", "Server settings"));
    fromServer();
}

ServerItemWidget::~ServerItemWidget()
{
    delete ui;
}

void ServerItemWidget::setServer(Server *server)
{
    if (m_server && m_server == server)
        return;
    const bool hadServer = !m_server.isNull();
    if (m_server)
        disconnect(m_server, nullptr, this, nullptr);
    if (!server) {
        m_server = nullptr;
        if (hadServer)
            fromServer();
        return;
    }
    m_server = server;
    connect(server, &Server::fullUrlChanged, this, &ServerItemWidget::fromServer);
    connect(server, &Server::commentChanged, this, &ServerItemWidget::fromServer);
    connect(server, &Server::loginChanged, this, &ServerItemWidget::fromServer);
    connect(server, &Server::farmNameChanged, this, &ServerItemWidget::fromServer);
    fromServer();
}

void ServerItemWidget::fromServer()
{
    QString address, comment, login, farm;
    if (m_server) {
        address = m_server->fullUrlText();
        comment = m_server->comment();
        login = m_server->login();
        farm = m_server->farmName();
    }
    setEnabled(!m_server.isNull());
    const QString text = farm.isEmpty() ? address : farm + QLatin1Char('\n') + address;
    ui->url->setText(text);
    ui->url->setToolTip(text);
    setAccessibleName(text);
    ui->comment->setText(comment);
    ui->login->setText(login);
}

void ServerItemWidget::onConnectButtonClicked()
{
    if (!m_server)
        return;
    MainWindowHooks::instance().signIn(m_server);
}

void ServerItemWidget::onConfigureButtonClicked()
{
    if (!m_server)
        return;
    MainWindowHooks::instance().showServerSettings(m_server, window());
}

void ServerItemWidget::retranslate()
{
    ui->connectButton->setText(tr("Connect"));
    ui->configure->setText(QString());
    ui->image->setText(QString());
}

void ServerItemWidget::updateStyle()
{
    if (Style *style = Styles::currentStyle())
        style->applyStyleSheetTemplates(this);
}

ServerAddItemWidget::ServerAddItemWidget(QWidget *parent) : QWidget(parent), ui(new Ui_ServerAddItemWidget)
{
    ui->setupUi(this);
    updateStyle();
    ui->label->setAttribute(Qt::WA_TransparentForMouseEvents);
    connect(Styles::instance(), &Styles::styleChanged, this, &ServerAddItemWidget::updateStyle);
    connect(ui->addButton, &QToolButton::clicked, this, &ServerAddItemWidget::onAddButtonClicked);
    for (QWidget *named : {static_cast<QWidget *>(this), static_cast<QWidget *>(ui->addButton)})
        Accessibility::setName(named, "ServerAddItemWidget", QT_TRANSLATE_NOOP("ServerAddItemWidget", "Add Server"));
}

ServerAddItemWidget::~ServerAddItemWidget()
{
    delete ui;
}

void ServerAddItemWidget::onAddButtonClicked()
{
    QPointer<ServerAddItemWidget> self(this);
    auto accepted = [self](const QString &address) {
        if (self && !address.trimmed().isEmpty())
            self->addServer(address.trimmed());
    };
    MainWindowHooks::instance().askNewServer(window(), accepted);
}

Server *ServerAddItemWidget::addServer(const QString &address)
{
    // Only an address a broker can have becomes a server: anything else
    // would be saved with an empty host and could not be opened again.
    const QString url = Server::normalizeUrl(address.trimmed());
    if (!Server::isValidServerUrl(url, false)) {
        KSTV_LOG(LOG_WARNING, "New server refused: not a usable broker address\n");
        return nullptr;
    }
    const QString id = QUuid::createUuid().toString(QUuid::WithoutBraces);
    Server *server = Servers::instance()->addServer(id, url, true);
    MainWindowHooks::instance().showServerSettings(server, window());
    return server;
}

void ServerAddItemWidget::retranslate()
{
    setWindowTitle(QString());
    ui->addButton->setText(QString());
    ui->label->setText(tr("Add Server"));
}

void ServerAddItemWidget::updateStyle()
{
    if (Style *style = Styles::currentStyle())
        style->applyStyleSheetTemplates(this);
}
