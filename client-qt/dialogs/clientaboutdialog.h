#ifndef KSTV_DIALOGS_CLIENTABOUTDIALOG_H
#define KSTV_DIALOGS_CLIENTABOUTDIALOG_H

#include "dialogs/dialog.h"

#include <QPointer>
#include <QStringList>

class QTimeLine;
namespace Ui { class ClientAboutDialog; }

/**
 * Who the client is: name, version, system, Qt, the viewer found on this
 * machine (searched on a worker thread while "Search..." animates), the
 * minimum broker version and the maker's site. "Technical Info" starts a
 * technical-information export.
 */
class ClientAboutDialog : public Dialog
{
    Q_OBJECT
public:
    /** Looks for the viewer in @p viewerFolders; empty: the suite's own folders. */
    explicit ClientAboutDialog(QWidget *parent = nullptr, const QStringList &viewerFolders = QStringList());
    ~ClientAboutDialog() override;

    static QString siteAddress();
    /** Viewer searches whose threads have not ended yet (also of closed dialogs). */
    static int runningSearches();

    QString infoText() const;
    TranslatableText viewerVersion() const { return m_viewerVersion; }
    bool isSearching() const { return m_searching; }

public Q_SLOTS:
    void updateInfo();
    void retranslate() override;
    void updateStyle() override;

private:
    void startViewerSearch();

    Ui::ClientAboutDialog *m_ui;
    QStringList m_viewerFolders;
    TranslatableText m_viewerVersion;
    QPointer<QTimeLine> m_timeLine;
    bool m_searching = false;
};

#endif
