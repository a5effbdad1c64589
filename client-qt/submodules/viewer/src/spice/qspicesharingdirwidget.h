// The "Folder redirection" dialog: the folder to share and, where the session
// offers it, the read-only flag.
#ifndef VIEWER_SPICE_QSPICESHARINGDIRWIDGET_H
#define VIEWER_SPICE_QSPICESHARINGDIRWIDGET_H

#include <QDialog>

class QCheckBox;
class QLineEdit;
class QPushButton;
class QSettings;

class QSpiceSharingDirWidget : public QDialog
{
    Q_OBJECT
public:
    /** @p organization and @p application name the viewer's own settings file. */
    QSpiceSharingDirWidget(const QString &folder, bool showReadOnly, QWidget *parent = nullptr,
                           const QString &organization = QStringLiteral("Zelto"),
                           const QString &application = QStringLiteral("Kestravon Viewer"));
    ~QSpiceSharingDirWidget() override;

    QLineEdit *folderEdit() const { return m_folder; }
    QCheckBox *readOnlyBox() const { return m_readOnly; }
    QPushButton *okButton() const { return m_ok; }

Q_SIGNALS:
    void directoryShared(QString folder, bool isReadOnly);
    void errMsg(QString message);

public Q_SLOTS:
    void onAcceptClicked();
    void onRejectClicked();
    void onBrowseClicked();

protected:
    void reject() override;

private:
    QSettings *m_settings;
    bool m_offersReadOnly;   ///< the read-only box is shown, loaded, reported and remembered
    QLineEdit *m_folder;
    QCheckBox *m_readOnly;
    QPushButton *m_ok;
};

#endif
