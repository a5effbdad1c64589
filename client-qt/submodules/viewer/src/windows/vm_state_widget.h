// The window about the SPICE session's channels: channel status (ON/OFF,
// transport, security) or session statistics (traffic, throughput, latency,
// frame error rate), refreshed once a second from the session's statistics
// record while it is open.
#ifndef KSTV_VIEWER_VM_STATE_WIDGET_H
#define KSTV_VIEWER_VM_STATE_WIDGET_H

#include "qspicesessionstatistics.h"

#include <QColor>
#include <QMap>
#include <QPair>
#include <QPalette>
#include <QWidget>

#include <array>

class QGridLayout;
class QLabel;
class QTimer;

enum class VM_State_Mode { Status = 0, Statistics = 1 };

class VM_State_Widget : public QWidget
{
    Q_OBJECT
public:
    /** Columns of a row, left to right. */
    enum Column {
        IconColumn = 0, NameColumn, IdColumn, StatusColumn, TrafficColumn, InColumn, InRateColumn, OutColumn,
        OutRateColumn, LatencyColumn, TransportColumn, SecurityColumn, FerColumn, Debug1Column, Debug2Column,
        ColumnCount
    };
    /** Rows of the window itself beside the channel types 1 to 11. */
    enum RowType { HeaderRow = 0, KeyboardRow = 22, MouseRow = 23, SummaryRow = 24, ThroughputRow = 25 };
    using Key = QPair<int, int>;  ///< (row type, channel id)

    /** One figure over the last refreshes: the value and a window of five differences. */
    struct PrevNumber {
        quint64 last = 0;
        int state = 0;  ///< 0 never fed; 3 changed at the last refresh; 2, then 1 unchanged since
        int count = 0;
        int index = 4;
        std::array<quint64, 5> ring{};
        quint64 sum = 0;

        void reset()
        {
            state = 0;
            count = 0;
            index = 4;
        }
        /** Feeds @p value; returns the new state. */
        int feed(quint64 value);
    };

    explicit VM_State_Widget(bool debug, QWidget *parent = nullptr);
    ~VM_State_Widget() override;

    void startRefresh(VM_State_Mode mode);
    void startRefresh(int mode) { startRefresh(VM_State_Mode(mode)); }
    VM_State_Mode mode() const { return m_mode; }
    bool isDataSeen() const { return m_dataSeen; }
    bool isRefreshing() const { return m_timer != nullptr; }

    // What a row shows (for tests and support); empty/false when there is no such row.
    bool hasRow(int type, int id) const { return m_rows.contains(Key(type, id)); }
    QString cellText(int type, int id, Column column) const;
    /** The colour the cell's text is drawn in. */
    QColor cellColor(int type, int id, Column column) const;
    bool isCellShown(int type, int id, Column column) const;
    bool isRowActive(int type, int id) const;
    /** The grid row the window row sits in, -1 when absent. */
    int gridRowOf(int type, int id) const;
    QColor highlightColor() const { return m_highlight.color(QPalette::WindowText); }
    QColor textColor() const { return m_default.color(QPalette::WindowText); }
    QColor warningColor() const { return m_warning; }
    QColor alarmColor() const { return m_alarm; }
    QColor onColor() const { return m_on; }

    static QString bytesUpToG(quint64 value);
    static QString human_bytes(quint64 value);
    static QString human_bps(quint64 value);
    /** Icon theme name of a row type; empty for rows without icon. */
    static QString getName(int type);

Q_SIGNALS:
    void statisticRequested();
    void onCloseWidget();

public Q_SLOTS:
    void setStatistic(const QSpiceSessionStatistics &record);
    void channelStateChanged(int type, int id, bool value);
    void portChannelAlias(int id, QString alias);
    void portChannelOpened(int id, bool value);
    void dropChannelsState();

protected:
    void closeEvent(QCloseEvent *event) override;

private:
    struct Row {
        bool active = false;
        std::array<QLabel *, ColumnCount> cells{};
        PrevNumber traffic;
        PrevNumber in;
        PrevNumber out;
        PrevNumber fer;
        int gridRow = 0;
        bool iconActive = false;
    };

    Row *findRow(const Key &key);
    const Row *findRow(const Key &key) const;
    Row &addRow(int type, int id);
    Row &findOrAddRow(int type, int id);
    void setRowHidden(int type, int id);
    void setRowVisibility(const Key &key);
    void setupMode(VM_State_Mode mode, bool force = false);
    void startTimer();
    void stopTimer();
    void renewDefaultTextColors();
    void drawIcon(Row &row, int type, bool active);
    void setState(Row &row, int type, bool on);
    void resetRowNumbers(Row &row, int type);
    void clearThroughput();
    void setCell(QLabel *label, const QString &text, const QPalette &palette);
    void setCellColor(QLabel *label, const QString &text, const QColor &color);
    void paletteByState(QLabel *label, int state);
    /** In (or out) and its rate from a fed counter; @p wasFresh: it had never been fed. */
    void showFlow(Row &row, PrevNumber &number, int state, bool wasFresh, QLabel *value, QLabel *rate);
    void refreshTick();

    bool m_debug;
    bool m_dataSeen = false;
    VM_State_Mode m_mode = VM_State_Mode::Status;
    QMap<Key, Row> m_rows;
    QTimer *m_timer = nullptr;
    QGridLayout *m_grid;
    QPalette m_default;
    QPalette m_highlight;
    QColor m_alarm;
    QColor m_warning;
    QColor m_on{0, 128, 0};
};

#endif
