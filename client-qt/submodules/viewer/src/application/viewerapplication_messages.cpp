// Message boxes of the viewer, shown one way everywhere, and the support link.
#include "application/viewerapplication.h"

#include <liblog/log.hpp>

#include <QDesktopServices>
#include <QGuiApplication>
#include <QIcon>
#include <QUrl>

QString ViewerApplication::messageBoxTitle() const
{
    if (!m_workplaceName.isEmpty())
        return m_workplaceName;
    return QCoreApplication::translate("ViewerApplication", "Kestravon Viewer");
}

QMessageBox *ViewerApplication::createMessageBox(QMessageBox::Icon icon, const QString &text) const
{
    const QString shown = QCoreApplication::translate("ViewerApplication", text.toUtf8().constData());
    auto *box = new QMessageBox(icon, QString(), shown, QMessageBox::NoButton, nullptr);
    box->setWindowIcon(QIcon(QStringLiteral(":/icons/viewerDefaultTheme/scalable/apps/favicon.svg")));
    box->setWindowTitle(messageBoxTitle());
    box->setWindowFlags(Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowCloseButtonHint);
    return box;
}

void ViewerApplication::showMessageBox(QMessageBox::Icon icon, const QString &text)
{
    std::unique_ptr<QMessageBox> box(createMessageBox(icon, text));
    const QByteArray shown = box->text().toUtf8();
    KSTV_LOG(LOG_INFO, "Show   MessageBox: %s\n", shown.constData());
    ++m_openMessageBoxes;
    box->exec();
    --m_openMessageBoxes;
    KSTV_LOG(LOG_INFO, "Closed MessageBox: %s\n", shown.constData());
    // The session ended while the box was open: now that it is read.
    if (m_openMessageBoxes == 0 && m_exitAfterMessageBoxes >= 0) {
        const int exitCode = m_exitAfterMessageBoxes;
        m_exitAfterMessageBoxes = -1;
        endWithCode(exitCode);
    }
}

void ViewerApplication::showErrorMessageBox(const QString &text)
{
    showMessageBox(QMessageBox::Critical, text);
}

void ViewerApplication::showInfoMessageBox(const QString &text)
{
    showMessageBox(QMessageBox::Information, text);
}

void ViewerApplication::openAndRaise(QWidget *widget, bool asDialog)
{
    if (widget == nullptr)
        return;
    if (!widget->isVisible()) {
        auto *dialog = qobject_cast<QDialog *>(widget);
        if (asDialog && dialog != nullptr && dialog->parentWidget() != nullptr)
            dialog->open();
        else
            widget->show();
    }
    widget->raise();
    widget->activateWindow();
}

void ViewerApplication::setSupportUrl(const QString &url)
{
    m_supportUrl = url;
    if (!url.isEmpty()) {
        const QUrl parsed(url, QUrl::TolerantMode);
        if (!parsed.isValid() || parsed.scheme().isEmpty()) {
            KSTV_LOG(LOG_WARNING, "Invalid support URL [%s]\n", url.toUtf8().constData());
            m_supportUrl.clear();
        }
    }
}

void ViewerApplication::openSupportUrl()
{
    if (m_supportUrl.isEmpty()) {
        KSTV_LOG(LOG_WARNING, "Empty support URL\n");
        return;
    }
    const QUrl parsed(m_supportUrl, QUrl::TolerantMode);
    if (parsed.isValid() && !parsed.scheme().isEmpty())
        QDesktopServices::openUrl(parsed);
    else
        KSTV_LOG(LOG_WARNING, "Invalid support URL [%s]\n", m_supportUrl.toUtf8().constData());
}

void ViewerApplication::closeSession()
{
    QMessageBox box(QMessageBox::Question, QCoreApplication::translate("ViewerApplication", "Confirmation"),
                    QCoreApplication::translate("ViewerApplication", "Do you really want to exit?"),
                    QMessageBox::Yes | QMessageBox::No, nullptr,
                    Qt::Dialog | Qt::MSWindowsFixedSizeDialogHint);
    box.setDefaultButton(QMessageBox::No);
    if (box.exec() == QMessageBox::Yes)
        sessionEnded(SessionEnd::ByUser);
}
