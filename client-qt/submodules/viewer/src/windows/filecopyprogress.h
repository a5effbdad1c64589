// The progress dialog of files dropped on a monitor window while the guest
// agent copies them.
#ifndef KSTV_VIEWER_FILECOPYPROGRESS_H
#define KSTV_VIEWER_FILECOPYPROGRESS_H

#include <handover/threadlinks.h>

#include <QProgressDialog>

/** Percent done, 0 to 100; a total of 0 or less (nothing known yet) is 0. */
int fileCopyPercent(qlonglong current, qlonglong total);

class FileCopyProgress : public QProgressDialog
{
    Q_OBJECT
public:
    explicit FileCopyProgress(QWidget *parent = nullptr);

    void newFileTransfer(const QString &fileName);
    void fileTransferProgress(qlonglong current, qlonglong total);
    void finished();
    /** Keeps a link from the main channel (GLib thread): it is cut before the dialog goes. */
    void keepLink(const QMetaObject::Connection &link) { m_links << link; }

private:
    kstv::ThreadLinks m_links;
};

#endif
