#ifndef KSTV_DIALOGS_SERVERINFODIALOG_H
#define KSTV_DIALOGS_SERVERINFODIALOG_H

#include "dialogs/dialog.h"

#include <QPointer>

#include <QPushButton>
namespace Ui { class ServerInfoDialog; }
namespace Ui { class NewServerDialog; }

/** The connection details of one server in five lines, with Copy. */
class ServerInfoDialog : public Dialog
{
    Q_OBJECT
public:
    explicit ServerInfoDialog(QWidget *parent = nullptr);
    ~ServerInfoDialog() override;

    void setFarmName(const QString &value);
    void setServerAddress(const QString &value);
    void setFqdn(const QString &value);
    void setPortalName(const QString &value);
    void setIpAddress(const QString &value);
    /** The five lines as shown. */
    QString text() const;
    /** Puts the shown text on the clipboard (and the selection, where there is one). */
    void copy();

public Q_SLOTS:
    void retranslate() override {}

private:
    void setValue(int index, const QString &value);
    void rebuild();

    Ui::ServerInfoDialog *m_ui;
    TranslatableText m_pattern;
    QPointer<PropertyTranslator> m_infoTr;
    QPointer<QPushButton> m_close;
    QPointer<QPushButton> m_copy;
    QString m_values[5];
};

/**
 * Asks for a broker address; OK only while it is a usable one. On
 * finished(QDialog::Accepted) read serverUrl(): trimmed, with "https://"
 * in front when it names no scheme of its own.
 */
class NewServerDialog : public Dialog
{
    Q_OBJECT
public:
    explicit NewServerDialog(QWidget *parent = nullptr);
    ~NewServerDialog() override;

    QString serverUrl() const;
    QPushButton *okButton() const { return m_ok; }

public Q_SLOTS:
    void retranslate() override;
    void validateServerHost();

private:
    Ui::NewServerDialog *m_ui;
    QPointer<QPushButton> m_ok;
    QPointer<QPushButton> m_cancel;
};

#endif
