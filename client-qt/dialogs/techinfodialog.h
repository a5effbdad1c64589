#ifndef KSTV_DIALOGS_TECHINFODIALOG_H
#define KSTV_DIALOGS_TECHINFODIALOG_H

#include "dialogs/dialog.h"

#include <QPointer>

#include <QFileDialog>
namespace Ui { class TechInfoDialog; }

/**
 * Shown when the technical information is collected: takes a comment and
 * the archive's place. Accepted (finished(1)) once a file was chosen;
 * closing it otherwise reports finished(0).
 */
class TechInfoDialog : public Dialog
{
    Q_OBJECT
public:
    explicit TechInfoDialog(const QString &folderPath, QWidget *parent = nullptr);
    ~TechInfoDialog() override;

    QString comment() const;
    QString savePath() const { return m_savePath; }
    /** Where the save dialog opens: the documents folder, else home. */
    static QString startFolder();
    /** The save dialog while it is open. */
    QFileDialog *fileDialog() const { return m_fileDialog; }

public Q_SLOTS:
    void retranslate() override;
    void updateStyle() override;

private:
    void onSaveClicked();

    Ui::TechInfoDialog *m_ui;
    QString m_folderPath;
    QString m_savePath;
    QPointer<QFileDialog> m_fileDialog;
};

#endif
