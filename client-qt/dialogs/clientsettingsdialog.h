#ifndef KSTV_DIALOGS_CLIENTSETTINGSDIALOG_H
#define KSTV_DIALOGS_CLIENTSETTINGSDIALOG_H

#include "dialogs/dialog.h"

#include <QSystemTrayIcon>

#include <QPointer>
#include <QPushButton>

namespace Ui { class ClientSettingsDialog; }

/**
 * The client-wide preferences: theme, language, certificate checks, the
 * plain-HTTP warning, password storage, tray, HiDPI, single instance.
 * Apply and OK write every choice through Settings; theme and language
 * switch at once. Opened modeless without a parent.
 */
class ClientSettingsDialog : public Dialog
{
    Q_OBJECT
public:
    /** @p trayAvailable: whether "close to tray" is offered (the system's answer by default). */
    explicit ClientSettingsDialog(QWidget *parent = nullptr,
                                  bool trayAvailable = QSystemTrayIcon::isSystemTrayAvailable());
    ~ClientSettingsDialog() override;

public Q_SLOTS:
    void retranslate() override;
    void updateStyle() override;
    void applySettings();
    void onLanguageSelectedToggled(bool checked);
    void onOkClicked();

private:
    Ui::ClientSettingsDialog *m_ui;
    bool m_trayAvailable;
    QPointer<QPushButton> m_ok;
    QPointer<QPushButton> m_apply;
    QPointer<QPushButton> m_cancel;
    bool m_systemLanguageApplied = false;
};

#endif
