#include "repeat-reconnect-dialog.h"

#include <QIcon>
#include <QPushButton>

RepeatReconnectDialog::RepeatReconnectDialog(QWidget *parent)
    : QMessageBox(parent)
    , m_yesButton(new QPushButton(tr("Yes"), this))
    , m_noButton(new QPushButton(tr("No"), this))
{
    setWindowTitle(tr("Reconnect"));
    setWindowIcon(QIcon(QStringLiteral(":/icons/viewerDefaultTheme/scalable/apps/favicon.svg")));
    setIcon(QMessageBox::Question);
    // The workplace name comes from the broker: never read as markup.
    setTextFormat(Qt::PlainText);
    addButton(m_yesButton, QMessageBox::YesRole);
    addButton(m_noButton, QMessageBox::NoRole);
    setDefaultButton(m_yesButton);
    setEscapeButton(m_noButton);
}

void RepeatReconnectDialog::updateInfoAccordingToWorkplaceName(const QString &name)
{
    if (name.isEmpty())
        setText(tr("Failed to restore connection. %1Try again?").arg(QStringLiteral("\n")));
    else
        setText(tr("Restore conection to \"%1\" failed.%2Try again?").arg(name, QStringLiteral("\n")));
}
