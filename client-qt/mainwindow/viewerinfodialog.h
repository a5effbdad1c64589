#ifndef KSTV_MAINWINDOW_VIEWERINFODIALOG_H
#define KSTV_MAINWINDOW_VIEWERINFODIALOG_H

#include "core/localization.h"
#include "core/styles.h"

#include <QDialog>

class Viewer;
class Ui_ViewerInfoDialog;
class ViewerInfoDialogPrivate;

/** What the client knows about one running viewer; at most one dialog per
 *  viewer, closed when the viewer goes away. A watcher of Viewers while it
 *  shows a viewer. */
class ViewerInfoDialog : public QDialog, public LocalizationInterface, public StyleInterface
{
    Q_OBJECT
public:
    explicit ViewerInfoDialog(QWidget *parent = nullptr);
    ~ViewerInfoDialog() override;

    static ViewerInfoDialog *showFor(Viewer *viewer);
    static void closeFor(Viewer *viewer);
    static void closeAll();
    /** The open dialog of @p viewer, or null. */
    static ViewerInfoDialog *dialogOf(Viewer *viewer);
    static int openCount();

    void setViewer(Viewer *viewer);
    Viewer *viewer() const;
    Ui_ViewerInfoDialog *form() const;

public Q_SLOTS:
    void retranslate() override;

private:
    void updateTitle();
    ViewerInfoDialogPrivate *d;
};

#endif
