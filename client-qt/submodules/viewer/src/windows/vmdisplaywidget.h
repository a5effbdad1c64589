// The "Monitors" dialog: for every guest display the size of its primary
// surface and one row per possible guest monitor, where the user switches
// monitors on or off, types a new position and size and sends that to the
// guest, and the mapping of guest monitors to host screens.
//
// The dialog only mirrors what the monitor model tells it (createDisplay,
// createMonitor, ...) and reports what the user asks for through its
// signals; it is usable on its own, without a session.
#ifndef KSTV_VIEWER_VMDISPLAYWIDGET_H
#define KSTV_VIEWER_VMDISPLAYWIDGET_H

#include "display-data.h"

#include <QButtonGroup>
#include <QImage>
#include <QMap>
#include <QVector>
#include <QWidget>

#include <functional>

class QCheckBox;
class QHBoxLayout;
class QLabel;
class QLineEdit;
class QVBoxLayout;

/** Guest monitor number to host screen number, both 1 to 9. */
using MonitorMapping = QMap<int, int>;

/** One monitor row: its name box, x, y, width and height edits and the "Primary" box. */
class MonitorItemWidget : public QWidget
{
    Q_OBJECT
public:
    /** Not primary, 1024x768 at (0, 0), scale 100, landscape. */
    static const MonitorData defaultMonitorData;

    explicit MonitorItemWidget(const QString &name, QWidget *parent = nullptr);

    /** Stores @p data and shows it as the edits' placeholders, the "Primary" box included. */
    void setConfig(const MonitorData &data);
    /** As setConfig, leaving the "Primary" box alone. */
    void updateGeometry(const MonitorData &data);
    void updateIsPrimary(bool primary);
    MonitorData getConfig() const { return m_data; }
    /** The stored record with the typed values applied. */
    MonitorData getNewConfig() const;
    bool isEnabled() const;
    QCheckBox *getNameCheckBox() const { return m_name; }
    QCheckBox *getIsPrimaryCheckBox() const { return m_primary; }
    QLineEdit *xEdit() const { return m_x; }
    QLineEdit *yEdit() const { return m_y; }
    QLineEdit *widthEdit() const { return m_width; }
    QLineEdit *heightEdit() const { return m_height; }

private:
    void showPlaceholders();

    MonitorData m_data = defaultMonitorData;
    QCheckBox *m_name;
    QLineEdit *m_x;
    QLineEdit *m_y;
    QLineEdit *m_width;
    QLineEdit *m_height;
    QCheckBox *m_primary;
};

/** One guest display: its name and primary size, then its monitor rows. */
class DisplayItemWidget : public QWidget
{
    Q_OBJECT
public:
    /** @p flag is not used (the rows' "Primary" boxes stay hidden). */
    DisplayItemWidget(const QString &name, bool flag, QWidget *parent = nullptr);

    void updatePrimarySize(int w, int h);
    void updateMonitorsMax(int n);
    MonitorItemWidget *createMonitor(int index, const QImage &primaryImage);
    void destroyMonitor(int index);
    void updateMonitorGeometry(int index, const MonitorData &data);
    void updateMonitorIsPrimary(int index, bool primary);
    void resetMonitorConfig();
    /** Row index to its new record, for every row whose name box is checked. */
    QMap<int, MonitorData> getMonitorsNewConfig() const;

    int monitorsMax() const { return m_monitorsMax; }
    MonitorItemWidget *row(int index) const { return m_rows.value(index); }
    QString widthText() const;
    QString heightText() const;

private:
    QVBoxLayout *m_rowsLayout;
    QLabel *m_nameLabel;
    QLabel *m_widthLabel;
    QLabel *m_heightLabel;
    QMap<int, MonitorData> m_records;
    QVector<MonitorItemWidget *> m_rows;
    QButtonGroup m_primaryGroup;
    bool m_primarySelection = false;
    int m_monitorsMax = 0;
};

class VmDisplayWidget : public QWidget
{
    Q_OBJECT
public:
    /** @p flag is not used: SPICE passes false, RDP true. */
    explicit VmDisplayWidget(bool flag, QWidget *parent = nullptr);

    DisplayItemWidget *createDisplay(int id);
    DisplayItemWidget *display(int id) const { return m_displays.value(id); }
    QString currentMappingText() const;
    QLineEdit *newMappingEdit() const { return m_newMapping; }

    /** Shows the "Enter correct value" box; replaceable so that tests need no modal loop. */
    std::function<void()> showMappingError;

Q_SIGNALS:
    void monitorsSettingsUpdated(QMap<int, QMap<int, MonitorData>> monitorsSettings);
    void disableAlignToggled(bool checked);
    void disablePositionToggled(bool checked);
    void monitorMappingApplied(QMap<int, int> monitorMapping);

public Q_SLOTS:
    void destroyDisplay(int id);
    void updateDisplayMonitorsMax(int id, int max);
    void updateDisplayPrimarySize(int id, int w, int h);
    void resetDisplayMonitors(int id);
    void createMonitor(const MonitorDataIndex &index, const QImage &primaryImage);
    void updateMonitorGeometry(const MonitorDataIndex &index, const MonitorData &data);
    void updateMonitorIsPrimary(const MonitorDataIndex &index, bool primary);
    void destroyMonitor(const MonitorDataIndex &index);
    void setDisableAlignCheckBox(bool checked);
    void setDisablePositionCheckBox(bool checked);
    void setCurrentMonitorMapping(const QMap<int, int> &mapping);
    void onUpdateClicked();
    void onApplyMappingClicked();

private:
    QVBoxLayout *m_displayLayout;
    QMap<int, DisplayItemWidget *> m_displays;
    QCheckBox *m_disableAlign;
    QCheckBox *m_disablePosition;
    QLineEdit *m_currentMapping;
    QLineEdit *m_newMapping;
    bool m_primarySelection = false;
};

#endif
