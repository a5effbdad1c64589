#include "dialogs/clientsettingsdialog.h"

#include "broker-api/networkrequest.h"
#include "core/localization.h"
#include "core/propertytranslator.h"
#include "core/settings.h"
#include "ui_clientsettingsdialog.h"

#include <QStandardItemModel>
#include <QSystemTrayIcon>

#include <liblog/log.h>

namespace {

constexpr int KeyRole = Qt::UserRole + 1;

} // namespace

ClientSettingsDialog::ClientSettingsDialog(QWidget *parent, bool trayAvailable)
    : Dialog(parent), m_ui(new Ui::ClientSettingsDialog), m_trayAvailable(trayAvailable)
{
    setAttribute(Qt::WA_DeleteOnClose);
    m_ui->setupUi(this);
    setTitle(TranslatableText("ClientSettingsDialog", "Settings"));

    const auto add = [this](int standard, QDialogButtonBox::ButtonRole role) {
        auto *b = new QPushButton;
        new PropertyTranslator(b, QStringLiteral("text"), StandardButtonsRetranslator::buttonText(standard));
        m_ui->buttonBox->addButton(b, role);
        return b;
    };
    m_ok = add(QDialogButtonBox::Ok, QDialogButtonBox::AcceptRole);
    connect(m_ok, &QPushButton::clicked, this, &ClientSettingsDialog::onOkClicked);
    m_apply = add(QDialogButtonBox::Apply, QDialogButtonBox::ApplyRole);
    connect(m_apply, &QPushButton::clicked, this, &ClientSettingsDialog::applySettings);
    m_cancel = add(QDialogButtonBox::Cancel, QDialogButtonBox::RejectRole);
    connect(m_cancel, &QPushButton::clicked, this, &QDialog::reject);

    m_ui->themeComboBox->setFocus(Qt::OtherFocusReason);
    Styles::setComboBoxItemDelegate(m_ui->themeComboBox);
    Styles::setComboBoxItemDelegate(m_ui->languageComboBox);
    updateStyle();
    new StandardButtonsRetranslator(m_ui->buttonBox);

    auto *themes = new QStandardItemModel(this);
    for (Style *style : Styles::instance()->styles()) {
        auto *item = new QStandardItem(style->title());
        item->setData(QVariant::fromValue(style), KeyRole);
        themes->appendRow(item);
    }
    m_ui->themeComboBox->setModel(themes);
    m_ui->themeComboBox->setCurrentIndex(Styles::instance()->styles().indexOf(Styles::instance()->style()));

    auto *languages = new QStandardItemModel(this);
    int current = -1;
    for (const Localization::Language &l : Localization::instance()->languages()) {
        auto *item = new QStandardItem(l.nativeName);
        item->setData(l.code, KeyRole);
        if (l.code == Localization::instance()->language())
            current = languages->rowCount();
        languages->appendRow(item);
    }
    m_ui->languageComboBox->setModel(languages);
    m_ui->languageComboBox->setCurrentIndex(current);

    const QString stored = Settings::instance()->language();
    m_systemLanguageApplied = stored.isEmpty() || !Localization::instance()->hasLanguage(stored);
    m_ui->languageSystem->setChecked(m_systemLanguageApplied);
    m_ui->languageSelected->setChecked(!m_systemLanguageApplied);
    m_ui->languageComboBox->setEnabled(!m_systemLanguageApplied);

    m_ui->checkSslCert->setChecked(!NetworkRequest::defaultIgnoreSslErrors());
    m_ui->checkNotSecureWarning->setChecked(Settings::instance()->notSecureWarning());
    m_ui->checkSecureStorage->setChecked(Settings::instance()->secureStorage());
    m_ui->checkSecureStorage->setVisible(Settings::isSecureStorageAvailable());
    m_ui->checkCloseToTray->setChecked(Settings::instance()->closeToTray());
    m_ui->checkCloseToTray->setVisible(m_trayAvailable);
    m_ui->checkHiDpi->setChecked(Settings::instance()->hiDPI());
    m_ui->checkOneInstance->setChecked(Settings::instance()->oneInstance());
    m_ui->checkUseKestravonRDP->hide();

    if (layout())
        layout()->activate();
    const int width = qMax(sizeHint().width(), 480);
    setFixedSize(width, fittingHeight(this, width));

    connect(m_ui->languageSelected, &QRadioButton::toggled, this, &ClientSettingsDialog::onLanguageSelectedToggled);
}

ClientSettingsDialog::~ClientSettingsDialog()
{
    delete m_ui;
}

void ClientSettingsDialog::applySettings()
{
    Style *style = m_ui->themeComboBox->currentData(KeyRole).value<Style *>();
    if (style) {
        const QString id = style->id();
        Styles::instance()->setStyle(id, true);
        Settings::instance()->setStyle(id);
    }

    if (m_ui->languageSystem->isChecked() && !m_systemLanguageApplied) {
        Localization::instance()->setSystemLanguage();
        Settings::instance()->setLanguage(QString());
    } else if (m_ui->languageSelected->isChecked()) {
        const QString code = m_ui->languageComboBox->currentData(KeyRole).toString();
        if (code != Localization::instance()->language())
            Localization::instance()->setLanguage(code);
        Settings::instance()->setLanguage(code);
    }
    m_systemLanguageApplied = m_ui->languageSystem->isChecked();

    const bool ignore = !m_ui->checkSslCert->isChecked();
    if (ignore)
        KSTV_LOG(LOG_WARNING, "SSL errors will be ignored\n");
    NetworkRequest::setDefaultIgnoreSslErrors(ignore);
    Settings::instance()->setIgnoreSslErrors(ignore);

    Settings::instance()->setNotSecureWarning(m_ui->checkNotSecureWarning->isChecked());
    if (m_trayAvailable)
        Settings::instance()->setCloseToTray(m_ui->checkCloseToTray->isChecked());
    Settings::instance()->setHiDPI(m_ui->checkHiDpi->isChecked());
    if (!m_ui->checkHiDpi->isChecked())
        KSTV_LOG(LOG_WARNING, "HiDPI DISABLED\n");
    if (Settings::isSecureStorageAvailable())
        Settings::instance()->setSecureStorage(m_ui->checkSecureStorage->isChecked());
    Settings::instance()->setOneInstance(m_ui->checkOneInstance->isChecked());
}

void ClientSettingsDialog::onLanguageSelectedToggled(bool checked)
{
    m_ui->languageComboBox->setEnabled(checked);
}

void ClientSettingsDialog::onOkClicked()
{
    applySettings();
    accept();
}

void ClientSettingsDialog::retranslate()
{
    m_ui->retranslateUi(this);
    setTitle(title());
    auto *themes = qobject_cast<QStandardItemModel *>(m_ui->themeComboBox->model());
    if (!themes)
        return;
    for (int i = 0; i < themes->rowCount(); ++i) {
        if (Style *style = themes->item(i)->data(KeyRole).value<Style *>())
            themes->item(i)->setText(style->title());
    }
}

void ClientSettingsDialog::updateStyle()
{
    const Style *style = Styles::currentStyle();
    setStyleSheet(style->fillTemplate(QStringLiteral("QDialog { background-color: {C_Background}; }"))
                  + style->styleSheet());
}
