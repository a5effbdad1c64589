// Where the floating toolbar of each display was left, and the client's style.
#ifndef KSTV_VIEWER_PRETTYTOOLBARSETTINGS_H
#define KSTV_VIEWER_PRETTYTOOLBARSETTINGS_H

#include "application/basesettings.h"

#include <QPoint>
#include <QVariant>
#include <QString>

/** Values under "Servers/<server>/Screen/<workplace>/<protocol>/Display/<n>/toolBar/<name>". */
class PrettyToolbarSettings : public ClientSettings
{
public:
    PrettyToolbarSettings();

    /** "Global/Style" of the client, or "UNKNOWN". */
    QString getStyle() const;
    QString prettyToolbarKey(const QString &name, int display) const;

    QPoint getPosition(int display);
    void savePosition(QPoint &position, int display);
    bool containsPosition(int display);

    int getPanelMode(int display);
    void savePanelMode(int mode, int display);
    bool containsPanelMode(int display);

    bool getMinimizePanel(int display);
    void saveMinimizePanel(bool minimized, int display);
    bool containsMinimizePanel(int display);

    bool getFixedMainButton(int display);
    void saveFixedMainButton(bool fixed, int display);
    bool containsFixedMainButton(int display);

private:
    void save(const QString &name, int display, const QVariant &value);
};

#endif
