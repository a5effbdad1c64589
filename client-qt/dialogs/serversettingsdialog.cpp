#include "dialogs/serversettingsdialog.h"

#include "core/propertytranslator.h"
#include "core/server.h"
#include "core/servers.h"
#include "core/settings.h"
#include "dialogs/editcontrollers.h"
#include "dialogs/messagebox.h"
#include "dialogs/passtypes.h"
#include "ui_serversettingsdialog.h"

#include <QAbstractItemView>
#include <QApplication>
#include <QMouseEvent>
#include <QStandardItemModel>
#include <QToolTip>

#include <liblog/log.hpp>

namespace {

constexpr int KeyRole = Qt::UserRole + 1;
constexpr int RecordRole = Qt::UserRole + 2;
const char kContext[] = "ServerSettingsDialog";

TranslatableText tt(const char *source)
{
    return TranslatableText(kContext, source);
}

void setMinimumPopupWidth(QComboBox *combo)
{
    const int width = combo->view()->sizeHintForColumn(0);
    combo->view()->setMinimumWidth(qMax(1, width));
}

} // namespace

ServerSettingsDialog::ServerSettingsDialog(Server *server, QWidget *parent)
    : Dialog(parent), m_ui(new Ui::ServerSettingsDialog)
{
    m_timer.setInterval(200);
    m_timer.setSingleShot(false);
    setAttribute(Qt::WA_DeleteOnClose);
    setTitle(tt("Server connection configuration"));
    m_ui->setupUi(this);
    m_ui->sbRefreshResSec->setRange(Server::minRefreshResSec, Server::maxRefreshResSec);
    connect(m_ui->authCombobox, QOverload<int>::of(&QComboBox::currentIndexChanged), this,
            &ServerSettingsDialog::updateAuthDependentFields);

    const TranslatableText none = TranslatableText::fromString(QString());
    m_addressLabelTr = new PropertyTranslator(m_ui->addressLabel, QStringLiteral("text"), none);
    updateAddressLabel();
    m_authLabelTr = new PropertyTranslator(m_ui->authLabel, QStringLiteral("text"), none);
    m_authComboTip = new PropertyTranslator(m_ui->authCombobox, QStringLiteral("toolTip"), none);
    m_addressTip = new PropertyTranslator(m_ui->addressEdit, QStringLiteral("toolTip"), none);
    m_loginLabelTr = new PropertyTranslator(m_ui->loginLabel, QStringLiteral("text"), none);
    m_passwordLabelTr = new PropertyTranslator(m_ui->passwordLabel, QStringLiteral("text"), none);
    m_loginTip = new PropertyTranslator(m_ui->loginEdit, QStringLiteral("toolTip"), none);
    m_passwordTip = new PropertyTranslator(m_ui->passwordEdit, QStringLiteral("toolTip"), none);
    m_forcedStateTr = new PropertyTranslator(m_ui->forcedStateLabel, QStringLiteral("text"), none);
    updateAuthDependentFields();

    m_ok = new QPushButton;
    new PropertyTranslator(m_ok, QStringLiteral("text"), StandardButtonsRetranslator::buttonText(QDialogButtonBox::Ok));
    m_ui->buttonBox->addButton(m_ok, QDialogButtonBox::AcceptRole);
    connect(m_ok, &QPushButton::clicked, this, &QDialog::accept);
    m_cancel = new QPushButton;
    new PropertyTranslator(m_cancel, QStringLiteral("text"),
                           StandardButtonsRetranslator::buttonText(QDialogButtonBox::Cancel));
    m_ui->buttonBox->addButton(m_cancel, QDialogButtonBox::RejectRole);
    connect(m_cancel, &QPushButton::clicked, this, &QDialog::reject);

    auto *attempts = new QStandardItemModel(this);
    auto *never = new QStandardItem(tr("Do not reconnect"));
    never->setData(0, KeyRole);
    attempts->appendRow(never);
    for (int n : Server::reconnectionAttemptsVariants()) {
        auto *item = new QStandardItem(QString::number(n));
        item->setData(n, KeyRole);
        attempts->appendRow(item);
    }
    m_ui->cbReconnectionAttempts->setModel(attempts);

    connect(m_ui->checkActivReconSettings, &QCheckBox::toggled, this, &ServerSettingsDialog::updatePolicyGroups);
    Styles::setComboBoxItemDelegate(m_ui->authCombobox);
    Styles::setComboBoxItemDelegate(m_ui->passTypeCombobox);
    Styles::setComboBoxItemDelegate(m_ui->cbReconnectionAttempts);
    updateStyle();
    if (layout())
        layout()->activate();
    setFixedSize(qMax(sizeHint().width(), 470), qMax(minimumSizeHint().height(), 570));

    m_addressController = new BlockingEditController(m_ui->addressEdit);
    connect(m_addressController, &BlockingEditController::validate, this, &ServerSettingsDialog::validateAddress);
    connect(m_addressController, &BlockingEditController::editFinished, this,
            &ServerSettingsDialog::onAddressEdited);
    m_addressStyle = new ProxyStyle;
    m_addressStyle->toolTipWakeUpDelay = 300;
    m_ui->addressEdit->setStyle(m_addressStyle);
    new PasswordEditController(m_ui->passwordEdit);

    setServer(server);
    m_ui->authCombobox->installEventFilter(this);
    connect(m_ui->deleteButton, &QPushButton::clicked, this, &ServerSettingsDialog::onDeleteClicked);
    connect(&m_timer, &QTimer::timeout, this, &ServerSettingsDialog::onTaskGetServerInfoTimerTimeout);
    connect(m_ui->passTypeCombobox, QOverload<int>::of(&QComboBox::currentIndexChanged), this,
            &ServerSettingsDialog::updateCredentialFields);
    connect(m_ui->checkReconnectOnLogon, &QCheckBox::toggled, this, &ServerSettingsDialog::updateForcedReconnectState);
    connect(m_ui->checkReconnectOnUpdate, &QCheckBox::toggled, this,
            &ServerSettingsDialog::updateForcedReconnectState);
    updateForcedReconnectState();
    new TextEditMaxLengthController(m_ui->commentEdit, Server::maxCommentLength);
}

ServerSettingsDialog::~ServerSettingsDialog()
{
    stopServerInfoRequest();
    unlink();
    delete m_copy.data();
    m_ui->addressEdit->setStyle(QApplication::style());
    delete m_addressStyle.data();
    delete m_ui;
}

void ServerSettingsDialog::unlink()
{
    if (m_copy && m_server) {
        disconnect(m_copy, nullptr, m_server, nullptr);
        disconnect(m_server, nullptr, m_copy, nullptr);
    }
}

void ServerSettingsDialog::setServer(Server *server)
{
    if (server == m_server)
        return;
    unlink();
    delete m_copy.data();
    if (m_request)
        stopServerInfoRequest();
    m_auths.clear();
    m_server = server;
    if (m_server) {
        m_copy = new Server(m_server->id() + QStringLiteral("_SETTING"), m_server->url(), false);
        m_copy->copyFrom(m_server);
        linkWorkingCopy();
    }
    loadFields();
    if (m_copy) {
        connect(m_copy, &Server::versionChanged, this, &ServerSettingsDialog::updateAuthDependentFields);
        connect(m_copy, &Server::keepLoginChanged, this, &ServerSettingsDialog::updateAuthDependentFields);
        connect(m_copy, &Server::keepPasswordChanged, this, &ServerSettingsDialog::updateAuthDependentFields);
        connect(m_copy, &Server::allowServerAddressChangeChanged, this,
                &ServerSettingsDialog::updateAuthDependentFields);
        connect(m_copy, &Server::farmNameChanged, this, &ServerSettingsDialog::updateAddressLabel);
        startServerInfoRequest();
    }
    if (m_ui->loginEdit->text().trimmed().isEmpty())
        m_ui->loginEdit->setFocus(Qt::OtherFocusReason);
    else if (m_ui->passwordEdit->text().isEmpty())
        m_ui->passwordEdit->setFocus(Qt::OtherFocusReason);
    else if (m_ok)
        m_ok->setFocus(Qt::OtherFocusReason);
}

void ServerSettingsDialog::linkWorkingCopy()
{
    if (!m_copy || !m_server)
        return;
    unlink();
    if (m_copy->fullUrl() != m_server->fullUrl())
        return;
    Server *copy = m_copy;
    Server *server = m_server;
    QPointer<Server> c(copy);
    // Every property the copy receives reaches the server at once.
#define KSTV_LINK(Signal, Setter, Getter)                                                                   \
    connect(copy, &Server::Signal, server, [c, server] {                                                   \
        if (c)                                                                                              \
            server->Setter(c->Getter());                                                                    \
    })
    KSTV_LINK(urlChanged, setUrl, url);
    KSTV_LINK(schemeChanged, setScheme, scheme);
    KSTV_LINK(portChanged, setPort, port);
    KSTV_LINK(pathChanged, setPath, path);
    KSTV_LINK(commentChanged, setComment, comment);
    KSTV_LINK(authChanged, setAuth, auth);
    KSTV_LINK(loginChanged, setLogin, login);
    KSTV_LINK(keepLoginChanged, setKeepLogin, keepLogin);
    KSTV_LINK(passwordChanged, setPassword, password);
    KSTV_LINK(keepPasswordChanged, setKeepPassword, keepPassword);
    KSTV_LINK(clientUsePasswordWorkplaceAccessChanged, setClientUsePasswordWorkplaceAccess,
              clientUsePasswordWorkplaceAccess);
    KSTV_LINK(clientUsePinWorkplaceAccessChanged, setClientUsePinWorkplaceAccess, clientUsePinWorkplaceAccess);
    KSTV_LINK(passTypeChanged, setPassType, passType);
    KSTV_LINK(versionChanged, setVersion, version);
    KSTV_LINK(sessionRoamingChanged, setSessionRoaming, sessionRoaming);
    KSTV_LINK(sessionReconnectChanged, setSessionReconnect, sessionReconnect);
    KSTV_LINK(refreshResSecChanged, setRefreshResSec, refreshResSec);
    KSTV_LINK(refreshResSecFromServerChanged, setRefreshResSecFromServer, refreshResSecFromServer);
    KSTV_LINK(refreshResListOnResLaunchChanged, setRefreshResListOnResLaunch, refreshResListOnResLaunch);
    KSTV_LINK(refreshResListOnResLaunchFromServerChanged, setRefreshResListOnResLaunchFromServer,
              refreshResListOnResLaunchFromServer);
    KSTV_LINK(useKestravonViewerForRdpChanged, setUseKestravonViewerForRdp, useKestravonViewerForRdp);
    KSTV_LINK(useKestravonViewerForRdpFromServerChanged, setUseKestravonViewerForRdpFromServer,
              useKestravonViewerForRdpFromServer);
    KSTV_LINK(reconnectionAttemptsChanged, setReconnectionAttempts, reconnectionAttempts);
    KSTV_LINK(reconnectionAttemptsFromServerChanged, setReconnectionAttemptsFromServer,
              reconnectionAttemptsFromServer);
    KSTV_LINK(allowServerAddressChangeChanged, setAllowServerAddressChange, allowServerAddressChange);
    KSTV_LINK(farmNameChanged, setFarmName, farmName);
    KSTV_LINK(modulesChanged, setModules, modules);
    KSTV_LINK(authsChanged, setAuths, auths);
#undef KSTV_LINK
}

void ServerSettingsDialog::loadFields()
{
    m_ui->addressEdit->setText(m_copy ? m_copy->fullUrlText() : QString());
    m_ui->commentEdit->setPlainText(m_copy ? m_copy->comment() : QString());
    m_ui->loginEdit->setText(m_copy && m_copy->keepLogin() ? m_copy->login() : QString());
    m_ui->passwordEdit->setText(m_copy && m_copy->keepLogin() && m_copy->keepPassword() ? m_copy->password()
                                                                                        : QString());
    if (m_copy)
        fillPassTypes();
    updateServerSettings();
    updateAddressLabel();
}

void ServerSettingsDialog::fillPassTypes()
{
    if (!m_copy)
        return;
    m_ui->passTypeCombobox->clear();
    m_ui->passTypeCombobox->addItems(PassTypes::names(m_copy->version()));
    const int type = PassTypes::isValid(m_copy->passType()) ? m_copy->passType() : 3;
    m_ui->passTypeCombobox->setCurrentIndex(type < m_ui->passTypeCombobox->count() ? type
                                                                                  : PassTypes::defaultType());
}

void ServerSettingsDialog::updateAddressLabel()
{
    if (!m_addressLabelTr)
        return;
    const QString farm = m_copy ? m_copy->farmName() : QString();
    if (farm.isEmpty())
        m_addressLabelTr->setText(tt("Address"));
    else
        m_addressLabelTr->setText(
            TranslatableText::fromString(QStringLiteral("%1 (%2)"), {tt("Address"), TranslatableText::fromString(farm)}));
    m_ui->addressLabel->setToolTip(farm);
}

void ServerSettingsDialog::stopServerInfoRequest()
{
    if (!m_request)
        return;
    m_timer.stop();
    disconnect(m_request, nullptr, this, nullptr);
    if (m_request->isRunning())
        m_request->terminate(0);
    m_request = nullptr;
}

void ServerSettingsDialog::startServerInfoRequest()
{
    stopServerInfoRequest();
    if (!m_copy)
        return;
    m_serverVersion.clear();
    m_request = new TaskGetServerInfo(m_copy->fullUrl(), m_copy);
    connect(m_request, &Task::finished, this, &ServerSettingsDialog::onTaskGetServerInfoFinished);
    m_ui->authCombobox->setEnabled(false);
    m_ui->authCombobox->clear();
    m_dotCount = 0;
    m_timer.start();
    setRequestState(Requesting);
    m_request->execute();
}

void ServerSettingsDialog::onTaskGetServerInfoTimerTimeout()
{
    m_dotCount = (m_dotCount + 1) % (m_dotLimit + 1);
    updateRequestStatusText();
}

void ServerSettingsDialog::updateRequestStatusText()
{
    QString text;
    switch (m_state) {
    case Idle: break;
    case Requesting: text = tr("Requesting data") + QString(m_dotCount, QLatin1Char('.')); break;
    case ConnectionError: text = tr("Connection error"); break;
    case ServerError: text = tr("Server error"); break;
    case DataError: text = tr("Data error"); break;
    case TimeoutError: text = tr("Server timeout error"); break;
    case UnsupportedVersion:
        text = m_serverVersion.isEmpty() ? tr("Unsupported server version")
                                         : tr("Unsupported server version %1").arg(m_serverVersion);
        break;
    }
    if (text.isEmpty())
        return;
    const QSignalBlocker block(m_ui->authCombobox);
    m_ui->authCombobox->clear();
    m_ui->authCombobox->addItem(text);
}

void ServerSettingsDialog::setRequestState(RequestState state)
{
    if (state == m_state)
        return;
    m_state = state;
    m_ui->authCombobox->setEnabled(state == Idle);
    m_ui->authCombobox->setProperty("warning", state >= ConnectionError);
    Styles::repolish(m_ui->authCombobox);
    if (m_authComboTip)
        m_authComboTip->setText(TranslatableText::fromString(QString()));
    updateRequestStatusText();
}

void ServerSettingsDialog::onTaskGetServerInfoFinished()
{
    m_timer.stop();
    TaskGetServerInfo *request = m_request;
    if (request && request->isFinished()) {
        const int result = request->result();
        if (!Task::isSuccess(result)) {
            RequestState state;
            switch (result) {
            case TaskGetServerInfo::NetworkError: state = ConnectionError; break;
            case TaskGetServerInfo::ServerError: state = ServerError; break;
            case TaskGetServerInfo::TransferTimeoutError: state = TimeoutError; break;
            case TaskGetServerInfo::UnsupportedServerError:
                m_serverVersion = request->serverVersion();
                if (m_copy) {
                    m_copy->setVersion(m_serverVersion);
                    m_copy->setModules(request->modules());
                }
                state = UnsupportedVersion;
                break;
            default: state = DataError; break;
            }
            // A new state always rewrites the status item (also from Requesting
            // to the same failure twice in a row).
            m_state = Requesting;
            setRequestState(state);
            const TranslatableText error = request->errorText();
            if (m_authComboTip)
                m_authComboTip->setText(error);
            const QString shown = error.translated();
            if (!shown.isEmpty() && m_ui->authCombobox->isVisible())
                QToolTip::showText(m_ui->authCombobox->mapToGlobal(QPoint(0, 0)), shown, m_ui->authCombobox,
                                   QRect(), 5000);
            return;
        }
        m_serverVersion = request->serverVersion();
        if (m_copy) {
            m_copy->setVersion(m_serverVersion);
            m_copy->setModules(request->modules());
            fillPassTypes();
            updateServerSettings();
        }
        m_auths = request->auths();
        setRequestState(m_auths.isEmpty() ? DataError : Idle);
    }
    if (!m_auths.isEmpty())
        updateAuths();
}

bool ServerSettingsDialog::eventFilter(QObject *watched, QEvent *event)
{
    if (watched == m_ui->authCombobox && event->type() == QEvent::MouseButtonRelease) {
        auto *mouse = static_cast<QMouseEvent *>(event);
        if (mouse->button() == Qt::LeftButton && !m_ui->authCombobox->isEnabled() && m_state >= ConnectionError
            && m_ui->authCombobox->rect().contains(mouse->pos()))
            startServerInfoRequest();
    }
    return Dialog::eventFilter(watched, event);
}

void ServerSettingsDialog::updateAuths()
{
    QPointer<QAbstractItemModel> old = m_authModel.data();
    m_ui->authCombobox->clear();
    if (!m_copy)
        return;
    auto *model = new QStandardItemModel(this);
    for (const ServerAuth &a : qAsConst(m_auths)) {
        auto *item = new QStandardItem(a.auth());
        item->setData(a.auth(), KeyRole);
        item->setData(QVariant::fromValue(a), RecordRole);
        model->appendRow(item);
    }
    {
        const QSignalBlocker block(m_ui->authCombobox);
        m_ui->authCombobox->setModel(model);
        m_ui->authCombobox->setCurrentIndex(-1);
    }
    m_authModel = model;
    if (old)
        old->deleteLater();
    setMinimumPopupWidth(m_ui->authCombobox);
    int row = 0;
    for (int i = 0; i < model->rowCount(); ++i)
        if (model->item(i)->data(KeyRole).toString() == m_copy->auth())
            row = i;
    m_ui->authCombobox->setCurrentIndex(row);
}

bool ServerSettingsDialog::isCurrentAuthWeb() const
{
    const QVariant v = m_ui->authCombobox->currentData(RecordRole);
    return v.canConvert<ServerAuth>() && v.value<ServerAuth>().isWebAuth();
}

void ServerSettingsDialog::updateAuthDependentFields()
{
    TranslatableText authText = tt("Authentication");
    TranslatableText loginText = tt("Login");
    TranslatableText passwordText = tt("Password");
    bool warning = false;
    if (isCurrentAuthWeb()) {
        const ServerAuth a = m_ui->authCombobox->currentData(RecordRole).value<ServerAuth>();
        if (a.isValid() && a.authMeta.client_callback.isEmpty()) {
            authText = tt("This authentication is not supported by client");
            warning = true;
        }
        loginText = TranslatableText::fromString(QStringLiteral("%1 (%2)"),
                                                 {tt("Login"), tt("not used for this authentication")});
        passwordText = TranslatableText::fromString(QStringLiteral("%1 (%2)"),
                                                    {tt("Password"), tt("not used for this authentication")});
    }
    updateCredentialFields();
    m_ui->authLabel->setProperty("warning", warning);
    Styles::repolish(m_ui->authLabel);
    if (m_authLabelTr)
        m_authLabelTr->setText(authText);
    if (m_loginLabelTr)
        m_loginLabelTr->setText(loginText);
    if (m_passwordLabelTr)
        m_passwordLabelTr->setText(passwordText);
    const TranslatableText lock =
        m_copy && !m_copy->version().isEmpty() ? tt("Restricted by server") : tt("Server policies not received");
    const TranslatableText none = TranslatableText::fromString(QString());
    if (m_copy && !m_copy->keepLogin()) {
        m_ui->loginEdit->clear();
        if (m_loginTip)
            m_loginTip->setText(lock);
    } else if (m_loginTip) {
        m_loginTip->setText(none);
    }
    if (m_copy && !(m_copy->keepLogin() && m_copy->keepPassword())) {
        m_ui->passwordEdit->setEnabled(false);
        m_ui->passwordEdit->clear();
        if (m_passwordTip)
            m_passwordTip->setText(lock);
    } else {
        m_ui->passwordEdit->setEnabled(!isCurrentAuthWeb());
        if (m_passwordTip)
            m_passwordTip->setText(none);
    }
}

void ServerSettingsDialog::updateCredentialFields()
{
    const bool web = isCurrentAuthWeb();
    for (QWidget *w : {static_cast<QWidget *>(m_ui->loginLabel), static_cast<QWidget *>(m_ui->loginEdit),
                       static_cast<QWidget *>(m_ui->passTypeLabel), static_cast<QWidget *>(m_ui->passTypeCombobox),
                       static_cast<QWidget *>(m_ui->passwordLabel)})
        w->setEnabled(!web);
    m_ui->passwordEdit->setEnabled(!web && m_ui->passTypeCombobox->currentIndex() != PassTypes::TMOnly);
    if (m_copy)
        m_ui->loginEdit->setEnabled(m_copy->keepLogin() && !web);
    updateCredentialsPage();
}

void ServerSettingsDialog::updateCredentialsPage()
{
    m_ui->credStackedWidget->setCurrentWidget(m_ui->regularLoginPage);
    m_picture.clear();
    const QVariant v = m_ui->authCombobox->currentData(RecordRole);
    if (v.canConvert<ServerAuth>()) {
        const ServerAuth a = v.value<ServerAuth>();
        if (a.isKerberosSupported())
            m_picture = a.isPkinitSupported() ? QStringLiteral("smartcard.svg") : QStringLiteral("kerberos.svg");
        else if (a.isPkinitSupported())
            m_picture = QStringLiteral("smartcard.svg");
    }
    if (!m_picture.isEmpty()) {
        m_ui->credStackedWidget->setCurrentWidget(m_ui->imagePage);
        drawCredentialPicture();
    }
}

void ServerSettingsDialog::drawCredentialPicture()
{
    if (m_picture.isEmpty())
        return;
    const QIcon icon(
        Styles::currentStyle()->fillTemplate(QStringLiteral(":/theme/{Id}/images/%1").arg(m_picture)));
    const QSize size = m_ui->noNeedCredImage->size().scaled(QSize(128, 128), Qt::KeepAspectRatioByExpanding);
    m_ui->noNeedCredImage->setPixmap(icon.pixmap(size, QIcon::Normal, QIcon::Off));
}

void ServerSettingsDialog::updateServerSettings()
{
    Server *c = m_copy;
    if (c) {
        const int roaming = c->sessionRoaming();
        const int reconnect = c->sessionReconnect();
        m_ui->checkActivReconSettings->setEnabled(roaming & 1);
        m_ui->checkActivReconSettings->setChecked((roaming & 1) ? (roaming & 6) != 0 : roaming != 0);
        m_ui->radioActiveAndDisconnect->setAutoExclusive(false);
        m_ui->radioDisconnectOnly->setAutoExclusive(false);
        m_ui->radioActiveAndDisconnect->setChecked(roaming & 2);
        m_ui->radioDisconnectOnly->setChecked(roaming & 4);
        m_ui->radioActiveAndDisconnect->setAutoExclusive(true);
        m_ui->radioDisconnectOnly->setAutoExclusive(true);
        m_ui->groupBoxRoamingPolicy->setEnabled((roaming & 1) && m_ui->checkActivReconSettings->isChecked());
        m_ui->groupBoxReconnectPolicy->setEnabled((reconnect & 1) && m_ui->checkActivReconSettings->isChecked());
        m_ui->checkReconnectOnLogon->setChecked(reconnect & 2);
        m_ui->checkReconnectOnUpdate->setChecked(reconnect & 4);
    } else {
        m_ui->checkActivReconSettings->setChecked(false);
        m_ui->checkReconnectOnLogon->setChecked(false);
        m_ui->checkReconnectOnUpdate->setChecked(false);
        m_ui->radioActiveAndDisconnect->setAutoExclusive(false);
        m_ui->radioDisconnectOnly->setAutoExclusive(false);
        m_ui->radioActiveAndDisconnect->setChecked(false);
        m_ui->radioDisconnectOnly->setChecked(false);
        m_ui->radioActiveAndDisconnect->setAutoExclusive(true);
        m_ui->radioDisconnectOnly->setAutoExclusive(true);
        m_ui->checkActivReconSettings->setEnabled(false);
        m_ui->groupBoxReconnectPolicy->setEnabled(false);
    }

    m_ui->sbRefreshResSec->setValue(c ? c->refreshResSec() : Server::defaultRefreshResSec);
    m_ui->sbRefreshResSec->setEnabled(!(c && c->refreshResSecFromServer()));
    m_ui->cbRefreshResListOnResourceLaunch->setChecked(c ? c->refreshResListOnResLaunch() : true);
    m_ui->cbRefreshResListOnResourceLaunch->setEnabled(!(c && c->refreshResListOnResLaunchFromServer()));
    m_ui->cbUseKestravonViewerForRdp->setChecked(c ? c->useKestravonViewerForRdp() : true);
    m_ui->cbUseKestravonViewerForRdp->setEnabled(!(c && c->useKestravonViewerForRdpFromServer()));
    m_ui->cbReconnectionAttempts->setEnabled(!(c && c->reconnectionAttemptsFromServer()));

    const int value = c ? c->reconnectionAttempts() : Server::defaultReconnectionAttempts;
    auto *model = qobject_cast<QStandardItemModel *>(m_ui->cbReconnectionAttempts->model());
    int row = -1;
    for (int i = 0; model && i < model->rowCount(); ++i)
        if (model->item(i)->data(KeyRole).toInt() == value)
            row = i;
    if (row < 0 && model) {
        const QList<int> variants = Server::reconnectionAttemptsVariants();
        for (int i = model->rowCount() - 1; i >= 0; --i) {
            const int v = model->item(i)->data(KeyRole).toInt();
            if (v != 0 && !variants.contains(v))
                model->removeRow(i);
        }
        auto *item = new QStandardItem(QString::number(value));
        item->setData(value, KeyRole);
        model->appendRow(item);
        row = model->rowCount() - 1;
    }
    m_ui->cbReconnectionAttempts->setCurrentIndex(row);

    const bool allowed = c ? (c->allowServerAddressChange() & 0xff) != 0 : true;
    m_ui->addressEdit->setProperty("allowServerAddressChange", allowed);
    Styles::repolish(m_ui->addressEdit);
    const TranslatableText tip = allowed ? TranslatableText::fromString(QString()) : tt("Edit disabled by administrator");
    if (m_addressTip)
        m_addressTip->setText(tip);
    if (m_addressController) {
        m_addressController->setEditToolTip(tip);
        m_addressController->setEditEnabled(allowed);
        m_addressController->setEditVisible(allowed);
    }
}

void ServerSettingsDialog::updatePolicyGroups(bool checked)
{
    const bool roaming = m_copy && checked && (m_copy->sessionRoaming() & 1);
    m_ui->groupBoxRoamingPolicy->setEnabled(roaming);
    m_ui->groupBoxReconnectPolicy->setEnabled(roaming && (m_copy->sessionReconnect() & 1));
}

void ServerSettingsDialog::updateForcedReconnectState()
{
    if (m_forcedStateTr)
        m_forcedStateTr->setText(m_ui->checkReconnectOnLogon->isChecked() || m_ui->checkReconnectOnUpdate->isChecked()
                                     ? tt("No")
                                     : tt("Yes"));
}

void ServerSettingsDialog::validateAddress(const QString &text, bool &ok, TranslatableText &tooltip)
{
    ok = Server::isValidServerUrl(Server::normalizeUrl(text.trimmed()), false);
    if (!ok)
        tooltip = tt("Invalid server address");
}

void ServerSettingsDialog::onAddressEdited(const QString &newText, const QString &originalText)
{
    const QString normalized = Server::normalizeUrl(newText.trimmed());
    const QUrl url(normalized, QUrl::TolerantMode);
    m_ui->addressEdit->setText(Server::urlText(url));
    if (normalized == originalText)
        return;
    if (!m_copy)
        return;
    unlink();
    m_copy->setScheme(url.scheme());
    m_copy->setUrl(url.host());
    m_copy->setPort(url.port(-1));
    m_copy->setPath(url.path());
    linkWorkingCopy();
    stopServerInfoRequest();
    if (m_server && m_copy->fullUrl() == m_server->fullUrl())
        m_server->copyFrom(m_copy);
    linkWorkingCopy();
    startServerInfoRequest();
}

QString ServerSettingsDialog::enteredLogin() const
{
    return m_ui->loginEdit->text().trimmed();
}

bool ServerSettingsDialog::applyToServer()
{
    m_passwordFailure.clear();
    if (!m_server)
        return true;
    Server *server = m_server;
    if (m_copy)
        server->copyFrom(m_copy);
    server->setComment(m_ui->commentEdit->toPlainText());
    if (!m_auths.isEmpty())
        server->setAuth(m_ui->authCombobox->currentData(KeyRole).toString());
    if (server->keepLogin()) {
        const QString login = enteredLogin();
        if (login != m_ui->loginEdit->text())
            KSTV_LOG(LOG_WARNING, "Server %s : User login was trimmed\n", server->id().toUtf8().constData());
        server->setLogin(login);
    } else {
        server->setLogin(QString());
    }
    server->setPassType(m_ui->passTypeCombobox->currentIndex());

    bool stored = true;
    const QString typed = m_ui->passwordEdit->text();
    if (typed != server->password()) {
        if (server->keepLogin() && server->keepPassword()) {
            if (!server->isTemporary() && !Settings::instance()->savePassword(server->id(), typed)) {
                stored = false;
                m_passwordFailure = tr("The password could not be stored.");
            } else {
                server->setPassword(typed);
            }
        } else {
            server->setPassword(QString());
            if (!server->isTemporary())
                Settings::instance()->savePassword(server->id(), QString());
        }
    }

    if (server->sessionRoaming() & 1) {
        int v = 1;
        if (m_ui->checkActivReconSettings->isChecked() && m_ui->radioActiveAndDisconnect->isChecked())
            v |= 2;
        if (m_ui->checkActivReconSettings->isChecked() && m_ui->radioDisconnectOnly->isChecked())
            v |= 4;
        server->setSessionRoaming(v);
    }
    if (server->sessionReconnect() & 1) {
        int v = 1;
        if (m_ui->checkReconnectOnLogon->isChecked())
            v |= 2;
        if (m_ui->checkReconnectOnUpdate->isChecked())
            v |= 4;
        server->setSessionReconnect(v);
    }
    if (!server->refreshResSecFromServer())
        server->setRefreshResSec(m_ui->sbRefreshResSec->value());
    if (!server->refreshResListOnResLaunchFromServer())
        server->setRefreshResListOnResLaunch(m_ui->cbRefreshResListOnResourceLaunch->isChecked());
    if (!server->useKestravonViewerForRdpFromServer())
        server->setUseKestravonViewerForRdp(m_ui->cbUseKestravonViewerForRdp->isChecked());
    if (!server->reconnectionAttemptsFromServer())
        server->setReconnectionAttempts(m_ui->cbReconnectionAttempts->currentData(KeyRole).toInt());
    return stored;
}

void ServerSettingsDialog::done(int result)
{
    if (result == QDialog::Accepted && !applyToServer()) {
        // Everything else is applied; the user learns that the password was
        // not kept and decides (OK again, another password, or Cancel).
        MessageParams p(TranslatableText(kContext, "The password could not be stored."),
                        TranslatableText::fromString(QString()), MessageParams::Warning);
        auto *box = new MessageBox(p, this);
        box->openOrShow();
        return;
    }
    QDialog::done(result);
}

void ServerSettingsDialog::onDeleteClicked()
{
    if (!m_server)
        return;
    stopServerInfoRequest();
    Server *server = m_server;
    setServer(nullptr);
    Servers::instance()->removeServer(server);
    reject();
}

void ServerSettingsDialog::retranslate()
{
    m_ui->retranslateUi(this);
    setTitle(title());
    updateRequestStatusText();
    if (m_copy) {
        const QStringList names = PassTypes::names(m_copy->version());
        const int n = qMin(names.size(), m_ui->passTypeCombobox->count());
        for (int i = 0; i < n; ++i)
            m_ui->passTypeCombobox->setItemText(i, names[i]);
    }
    if (auto *model = qobject_cast<QStandardItemModel *>(m_ui->cbReconnectionAttempts->model()))
        for (int i = 0; i < model->rowCount(); ++i)
            if (model->item(i)->data(KeyRole).toInt() == 0)
                model->item(i)->setText(tr("Do not reconnect"));
    setMinimumPopupWidth(m_ui->cbReconnectionAttempts);
}

void ServerSettingsDialog::updateStyle()
{
    const Style *style = Styles::currentStyle();
    style->applyWidgetStyleSheets(this);
    m_ui->authCombobox->setStyleSheet(
        m_ui->authCombobox->styleSheet()
        + style->fillTemplate(QStringLiteral("QComboBox[editable=false]:disabled { color: {C_Foreground}; }"))
        + style->fillTemplate(QStringLiteral("QComboBox[editable=false][warning=true]:disabled { color: {C_Warning}; }")));
    m_ui->infoIconLabal->setPixmap(
        QPixmap(style->fillTemplate(QStringLiteral(":/theme/{Id}/icons/server_settings_info.svg"))));
    drawCredentialPicture();
    Styles::repolish(m_ui->authCombobox);
    m_ui->addressEdit->setStyleSheet(
        m_ui->addressEdit->styleSheet()
        + style->fillTemplate(QStringLiteral("QLineEdit[allowServerAddressChange=false] { background-color: {C_Background}; }"))
        + style->fillTemplate(QStringLiteral("QLineEdit[allowServerAddressChange=false] { border-color: {C_Foreground_Disabled}; }"))
        + style->fillTemplate(QStringLiteral(
            "QLineEdit[allowServerAddressChange=false][NoHover=true]:hover { border-color: {C_Foreground_Disabled}; }")));
    Styles::repolish(m_ui->addressEdit);
}
