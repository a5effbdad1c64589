// Saving a guest display image as a PNG file the user chooses, and the small
// "Restart session" window shown while an RDP session restarts.
#ifndef KSTV_VIEWER_SCREENSHOTSAVER_H
#define KSTV_VIEWER_SCREENSHOTSAVER_H

#include <QDialog>
#include <QImage>
#include <QString>

#include <functional>

class QLabel;
class QTimer;
class QVBoxLayout;

class ScreenshotSaver
{
public:
    /**
     * Asks where to save (parent, caption, initial path, filter) and returns the
     * chosen path, empty when cancelled. The default is the save-file dialog.
     */
    using FileChooser = std::function<QString(QWidget *parent, const QString &caption, const QString &initialPath,
                                              const QString &filter)>;

    /**
     * Saves @p image (the whole display image, guest resolution) as PNG where the
     * user chooses, starting in the folder used last (Screenshot/Dir of the
     * viewer's settings). The host name is not used. Returns the path written,
     * empty when cancelled or when writing failed (logged, nothing shown).
     */
    static QString save(const QString &hostName, const QImage &image, QWidget *parent,
                        const FileChooser &chooser = FileChooser());
};

class RestartInProgressWidget : public QDialog
{
    Q_OBJECT
public:
    explicit RestartInProgressWidget(QWidget *parent = nullptr);
    ~RestartInProgressWidget() override;

    /** While set, closing is refused and reported as unplannedClosing(). */
    void setRestartInProgress(bool inProgress) { m_restartInProgress = inProgress; }
    bool isRestartInProgress() const { return m_restartInProgress; }
    QString text() const;

Q_SIGNALS:
    void unplannedClosing();

protected:
    void closeEvent(QCloseEvent *event) override;
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    void animate();

    QVBoxLayout *m_layout;
    QLabel *m_label;
    QTimer *m_timer;
    bool m_restartInProgress = false;
};

#endif
