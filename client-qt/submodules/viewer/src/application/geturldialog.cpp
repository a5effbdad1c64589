#include "application/geturldialog.h"

#include "rdp3/rdp_url_options.h"

#include <QApplication>
#include <QCloseEvent>
#include <QHBoxLayout>
#include <QIcon>
#include <QLineEdit>
#include <QListWidget>
#include <QMessageBox>
#include <QPushButton>
#include <QSettings>
#include <QUrl>
#include <QUrlQuery>
#include <QVBoxLayout>

#include <algorithm>

URLMenu::URLMenu(QWidget *parent) : QMenu(parent)
{
    m_delete = addAction(QIcon::fromTheme(QStringLiteral("delete")), tr("delete URL from list"));
    m_clear = addAction(QIcon::fromTheme(QStringLiteral("edit-clear")), tr("clear URL list"));
    connect(this, &QMenu::triggered, this, &URLMenu::actionTriggered);
}

void URLMenu::actionTriggered(QAction *action)
{
    if (action == m_clear)
        m_state = 2;
    else if (action == m_delete)
        m_state = 1;
    else
        m_state = 0;
}

GetURLDialog::GetURLDialog(QWidget *parent)
    : QDialog(parent),
      m_settings(std::make_shared<QSettings>(QSettings::IniFormat, QSettings::UserScope, QStringLiteral("Zelto"),
                                             QStringLiteral("Kestravon Viewer")))
{
    QIcon::setThemeName(QStringLiteral("viewerDefaultTheme"));
    setWindowIcon(QIcon(QStringLiteral(":/icons/viewerDefaultTheme/scalable/apps/favicon.svg")));
    setWindowTitle(tr("Get URL"));
    restoreGeometry(m_settings->value(QStringLiteral("GetURLGeometry")).toByteArray());

    m_connect = new QPushButton(QIcon::fromTheme(QStringLiteral("disconnect")), QString(), this);
    m_connect->setToolTip(tr("Connect"));
    m_info = new QPushButton(QIcon::fromTheme(QStringLiteral("info")), QString(), this);
    m_info->setToolTip(tr("Info"));
    m_field = new QLineEdit(this);
    m_field->setPlaceholderText(QStringLiteral("protocol://[host[:port]][/?extensions]"));
    m_field->setToolTip(QStringLiteral("spice://desktop.example.org:5900"));
    m_row = new QWidget(this);
    auto *rowLayout = new QHBoxLayout(m_row);
    rowLayout->addWidget(m_field);
    rowLayout->addWidget(m_connect);
    rowLayout->addWidget(m_info);
    m_list = new QListWidget(this);
    m_list->setContextMenuPolicy(Qt::CustomContextMenu);
    auto *layout = new QVBoxLayout(this);
    layout->addWidget(m_row);
    layout->addWidget(m_list);

    connect(m_connect, &QPushButton::released, this, &GetURLDialog::saveUniqueURL);
    connect(m_info, &QPushButton::released, this, &GetURLDialog::showInfo);
    connect(m_field, &QLineEdit::returnPressed, this, &GetURLDialog::saveUniqueURL);
    connect(m_list, &QListWidget::customContextMenuRequested, this, &GetURLDialog::urlMenuRequested);
    connect(m_list, &QListWidget::itemActivated, this, &GetURLDialog::urlActivated);

    m_settings->beginGroup(QStringLiteral("URLs"));
    QStringList keys = m_settings->childKeys();
    std::sort(keys.begin(), keys.end(), [](const QString &a, const QString &b) { return a.toInt() < b.toInt(); });
    for (const QString &key : keys) {
        const QString url = m_settings->value(key).toString();
        if (isStorable(url))
            m_list->addItem(url);
    }
    m_settings->endGroup();
}

GetURLDialog::~GetURLDialog()
{
    m_settings->setValue(QStringLiteral("GetURLGeometry"), saveGeometry());
    m_settings->beginGroup(QStringLiteral("URLs"));
    m_settings->remove(QString());
    int row = 0;
    for (int i = 0; i < m_list->count(); ++i) {
        const QString url = m_list->item(i)->text();
        if (isStorable(url))
            m_settings->setValue(QString::number(row++), url);
    }
    m_settings->endGroup();
    m_settings->sync();
}

bool GetURLDialog::isStorable(const QString &text)
{
    if (text.startsWith(QLatin1String("kstv:"), Qt::CaseInsensitive))
        return false;
    const QUrl url(text, QUrl::TolerantMode);
    if (!url.userInfo().isEmpty())
        return false;
    // Secrets ride in the query as well ("?pwd=", "&/p=", "&reconnectToken="): the
    // keys the viewer masks in its log stay out of the file too.
    const auto items = QUrlQuery(url).queryItems(QUrl::FullyDecoded);
    return std::none_of(items.cbegin(), items.cend(), [](const QPair<QString, QString> &item) {
        return RdpUrl::isSecretQueryItem(item.first, item.second);
    });
}

bool GetURLDialog::isUnique(const QString &text) const
{
    for (int i = 0; i < m_list->count(); ++i) {
        if (m_list->item(i)->text() == text)
            return false;
    }
    return true;
}

void GetURLDialog::insertAtTop(const QString &text)
{
    if (!text.isEmpty() && isUnique(text))
        m_list->insertItem(0, text);
}

void GetURLDialog::saveToHistory(const QString &text)
{
    insertAtTop(text);
}

void GetURLDialog::saveUniqueURL()
{
    m_url = m_field->text();
    insertAtTop(m_url);
    done(0);
}

void GetURLDialog::closeEvent(QCloseEvent *event)
{
    event->accept();
    done(255);
}

// Escape asks for nothing, as closing the window does.
void GetURLDialog::reject()
{
    done(255);
}

void GetURLDialog::showInfo()
{
    QMessageBox::information(this, tr("URL schema"),
                             tr("spice://[username:password@]HOST:PORT/[?title=Workstation-01&key=value]"),
                             QMessageBox::Ok);
}

void GetURLDialog::urlMenuRequested(const QPoint &pos)
{
    auto *menu = new URLMenu(this);
    menu->move(m_list->mapToGlobal(pos));
    menu->exec();
    const int state = menu->getState();
    menu->deleteLater();
    if (state == 1) {
        delete m_list->takeItem(m_list->row(m_list->itemAt(pos)));
    } else if (state == 2) {
        m_url.clear();
        m_list->clear();
    }
}

void GetURLDialog::urlActivated(QListWidgetItem *item)
{
    if (item == nullptr)
        return;
    const QString previous = m_field->text();
    m_field->setText(item->text());
    delete m_list->takeItem(m_list->row(item));
    insertAtTop(previous);
}
