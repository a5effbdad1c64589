#include "dialogs/clientaboutdialog.h"

#include "core/executablefinder.h"
#include "dialogs/tasktechinfo.h"
#include "dialogs/techinfojobs.h"
#include "ui_clientaboutdialog.h"

#include <QAtomicInt>
#include <QEasingCurve>
#include <QSysInfo>
#include <QThread>
#include <QTimeLine>

#include <liblog/log.h>

#include <memory>

namespace {

const char kContext[] = "ClientAboutDialog";

QAtomicInt g_runningSearches;

} // namespace

QString ClientAboutDialog::siteAddress()
{
    return QStringLiteral("https://kestravon.example");
}

int ClientAboutDialog::runningSearches()
{
    return g_runningSearches.loadAcquire();
}

ClientAboutDialog::ClientAboutDialog(QWidget *parent, const QStringList &viewerFolders)
    : Dialog(parent), m_ui(new Ui::ClientAboutDialog),
      m_viewerFolders(viewerFolders.isEmpty() ? TechInfoJobs::defaultProgramFolders() : viewerFolders)
{
    m_ui->setupUi(this);
    setAttribute(Qt::WA_DeleteOnClose);
    setTitle(TranslatableText(kContext, "About %1",
                              {TranslatableText::fromString(QCoreApplication::applicationName())}));
    updateStyle();
    updateInfo();
    const QSize hint = sizeHint();
    setFixedSize(hint.width() + 32, hint.height());
    connect(m_ui->techInfo, &QPushButton::clicked, this,
            [] { (new TaskTechInfo(TechInfoJobs::interruptionRequested))->execute(); });
    connect(m_ui->close, &QPushButton::clicked, this, &QWidget::close);
    startViewerSearch();
}

ClientAboutDialog::~ClientAboutDialog()
{
    delete m_ui;
}

QString ClientAboutDialog::infoText() const
{
    return m_ui->info->text();
}

void ClientAboutDialog::updateInfo()
{
    const QString br = QStringLiteral("<br>");
    QString text;
    text += tr("Name: %1").arg(QCoreApplication::applicationName().toHtmlEscaped()) + br;
    text += tr("Version: %1").arg(QCoreApplication::applicationVersion().toHtmlEscaped()) + br;
    text += tr("OS version: %1").arg(QSysInfo::prettyProductName().toHtmlEscaped()) + br;
    text += tr("Qt version: %1").arg(QString::fromLatin1(qVersion())) + br;
    text += tr("Kestravon Viewer: %1").arg(m_viewerVersion.translated().toHtmlEscaped()) + br + br;
    text += tr("Minimum supported server version: %1").arg(QStringLiteral("5.0")) + br + br;
    text += tr("Site: <a href='%1'><span style='color:%2;'>%3</span></a>")
                .arg(siteAddress(), Styles::currentStyle()->colorName(Style::Link), siteAddress());
    m_ui->info->setText(text);
}

void ClientAboutDialog::retranslate()
{
    m_ui->techInfo->setText(tr("Technical Info"));
    m_ui->close->setText(tr("Close"));
    updateInfo();
}

void ClientAboutDialog::updateStyle()
{
    const Style *style = Styles::currentStyle();
    style->applyWidgetStyleSheets(this, {m_ui->logoKestravon});
    style->applyStyleSheetTemplate(m_ui->logoKestravon);
    updateInfo();
}

void ClientAboutDialog::startViewerSearch()
{
    m_timeLine = new QTimeLine(800, this);
    m_timeLine->setFrameRange(0, 4);
    m_timeLine->setLoopCount(0);
    m_timeLine->setEasingCurve(QEasingCurve::Linear);
    connect(m_timeLine, &QTimeLine::frameChanged, this, [this](int frame) {
        m_viewerVersion = TranslatableText(kContext, "Search%1",
                                           {TranslatableText::fromString(QString(frame, QLatin1Char('.')))});
        updateInfo();
    });
    m_timeLine->start();
    m_searching = true;

    auto *thread = new QThread;
    auto *worker = new QObject;
    worker->moveToThread(thread);
    auto result = std::make_shared<TranslatableText>(TranslatableText::fromString(QString()));
    const QStringList folders = m_viewerFolders;
    connect(worker, &QObject::destroyed, thread, &QThread::quit);
    connect(thread, &QThread::finished, thread, &QObject::deleteLater);
    connect(thread, &QObject::destroyed, [] { g_runningSearches.deref(); });
    g_runningSearches.ref();
    connect(thread, &QThread::started, worker, [worker, result, folders] {
        ExecutableFinder::Query q;
        q.name = QStringLiteral("pane-viewer");
        q.extraFolders = folders;
        q.readFileVersion = true;
        q.versionArguments = QStringList{QStringLiteral("--version")};
        q.ownFoldersOnly = true;
        ExecutableFinder finder(q);
        const ExecutableFinder::Info info = finder.search();
        KSTV_LOG(LOG_DEBUG, "AboutDialog viewer path [%s]\n", info.path.toUtf8().constData());
        if (!info.path.isEmpty()) {
            KSTV_LOG(LOG_DEBUG, "AboutDialog viewer version [%s]\n", info.version.toUtf8().constData());
            *result = info.version.isEmpty() ? TranslatableText(kContext, "Unknown")
                                             : TranslatableText::fromString(info.version);
        } else {
            *result = TranslatableText(kContext, "Not found");
        }
        worker->deleteLater();
    });
    connect(thread, &QThread::finished, this, [this, result] {
        if (m_timeLine) {
            m_timeLine->stop();
            m_timeLine->deleteLater();
        }
        m_searching = false;
        m_viewerVersion = *result;
        updateInfo();
    });
    thread->start();
}
