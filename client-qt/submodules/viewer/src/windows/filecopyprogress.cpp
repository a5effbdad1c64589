#include "windows/filecopyprogress.h"

#include <liblog/log.hpp>

int fileCopyPercent(qlonglong current, qlonglong total)
{
    if (total <= 0 || current <= 0)
        return 0;
    if (current >= total)
        return 100;
    // In double: current * 100 could overflow a 64-bit count.
    return int((current / double(total)) * 100.0);
}

FileCopyProgress::FileCopyProgress(QWidget *parent)
    : QProgressDialog(tr("Copying file(s) ..."), tr("Abort Copy"), 0, 100, parent)
{
    setWindowTitle(tr("Kestravon Viewer"));
    setAutoClose(false);
    setAutoReset(false);
    setMinimumDuration(0);
    // Hidden until a copy starts: reset() also stops the timer with which
    // a progress dialog would show itself after a few seconds.
    reset();
    hide();
}

void FileCopyProgress::newFileTransfer(const QString &fileName)
{
    setLabelText(tr("Copying file(s) ...") + QLatin1Char('\n') + fileName);
    setValue(0);
    show();
}

void FileCopyProgress::fileTransferProgress(qlonglong current, qlonglong total)
{
    setValue(fileCopyPercent(current, total));
}

void FileCopyProgress::finished()
{
    KSTV_LOG(LOG_DEBUG, "file copy finished\n");
    reset();
    hide();
}
