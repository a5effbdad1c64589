#include "windows/vm_state_widget.h"

#include <liblog/log.hpp>

#include <QCloseEvent>
#include <QCoreApplication>
#include <QFontInfo>
#include <QGridLayout>
#include <QIcon>
#include <QLabel>
#include <QMetaMethod>
#include <QTimer>

namespace {

const char kWindowIcon[] = ":/icons/viewerDefaultTheme/scalable/apps/favicon.svg";

const char *rowName(int type)
{
    switch (type) {
    case 1: return QT_TRANSLATE_NOOP("VM_State_Widget", "Main");
    case 2: return QT_TRANSLATE_NOOP("VM_State_Widget", "Display");
    case 3: return QT_TRANSLATE_NOOP("VM_State_Widget", "Inputs");
    case 4: return QT_TRANSLATE_NOOP("VM_State_Widget", "Cursor");
    case 5: return QT_TRANSLATE_NOOP("VM_State_Widget", "Playback");
    case 6: return QT_TRANSLATE_NOOP("VM_State_Widget", "Record");
    case 7: return QT_TRANSLATE_NOOP("VM_State_Widget", "Tunnel");
    case 8: return QT_TRANSLATE_NOOP("VM_State_Widget", "SmartCard");
    case 9: return QT_TRANSLATE_NOOP("VM_State_Widget", "USB Redirect");
    case 10: return QT_TRANSLATE_NOOP("VM_State_Widget", "Web-cameras");
    case 11: return QT_TRANSLATE_NOOP("VM_State_Widget", "Folders");
    case 22: return QT_TRANSLATE_NOOP("VM_State_Widget", "Keyboard bytes out");
    case 23: return QT_TRANSLATE_NOOP("VM_State_Widget", "Mouse bytes out");
    case 24: return QT_TRANSLATE_NOOP("VM_State_Widget", "Summary");
    case 25: return QT_TRANSLATE_NOOP("VM_State_Widget", "Measured throughput");
    default: return "";
    }
}

Qt::Alignment alignmentOf(int column)
{
    switch (column) {
    case VM_State_Widget::IconColumn:
    case VM_State_Widget::NameColumn:
    case VM_State_Widget::TransportColumn:
    case VM_State_Widget::SecurityColumn:
        return Qt::AlignTop;
    default:
        return Qt::AlignTop | Qt::AlignRight;
    }
}

bool isNumberColumn(int column)
{
    return (column >= VM_State_Widget::TrafficColumn && column <= VM_State_Widget::LatencyColumn) ||
           column >= VM_State_Widget::FerColumn;
}

QString oneDecimal(double value)
{
    return QString::number(value, 'f', 1);
}

const QString kWebCameras = QStringLiteral("Web-cameras");

} // namespace

// ---- a figure over the last refreshes -----------------------------------------

int VM_State_Widget::PrevNumber::feed(quint64 value)
{
    if (state == 0) {
        last = value;
        state = 3;
        count = 0;
        sum = 0;
        return state;
    }
    index = (index + 1) % 5;
    const quint64 d = value - last;
    if (count == 5) {
        sum = sum + d - ring[index];
    } else {
        sum += d;
        count++;
    }
    ring[index] = d;
    if (value != last) {
        last = value;
        state = 3;
    } else if (state >= 2) {
        state--;
    }
    return state;
}

// ---- formats --------------------------------------------------------------------

QString VM_State_Widget::bytesUpToG(quint64 v)
{
    if (v < 1024)
        return QString::number(v);
    if (v < (quint64(1) << 20))
        return QStringLiteral("%1 K").arg(oneDecimal(v / 1024.0));
    if (v < (quint64(1) << 30))
        return QStringLiteral("%1 M").arg(oneDecimal(v / double(1 << 20)));
    return QStringLiteral("%1 G").arg(oneDecimal(v / double(1 << 30)));
}

QString VM_State_Widget::human_bytes(quint64 v)
{
    if (v < (quint64(1) << 40))
        return bytesUpToG(v);
    return QStringLiteral("%1 T").arg(oneDecimal(v / double(quint64(1) << 40)));
}

QString VM_State_Widget::human_bps(quint64 v)
{
    if (v < 1000)
        return QString::number(v);
    if (v <= 999999)
        return QStringLiteral("%1 K").arg(oneDecimal(v / 1000.0));
    return QStringLiteral("%1 M").arg(oneDecimal(v / 1000000.0));
}

QString VM_State_Widget::getName(int type)
{
    switch (type) {
    case 1: return QStringLiteral("main");
    case 2: return QStringLiteral("video-display");
    case 3: return QStringLiteral("input-keyboard");
    case 4: return QStringLiteral("input-mouse");
    case 5:
    case 6: return QStringLiteral("audio-card");
    case 7: return QStringLiteral("tunnel");
    case 8: return QStringLiteral("media-flash-sd-mmc");
    case 9: return QStringLiteral("drive-removable-media-usb");
    case 10: return QStringLiteral("camera-photo");
    case 11: return QStringLiteral("folder-remote");
    default: return QString();
    }
}

// ---- construction -----------------------------------------------------------------

VM_State_Widget::VM_State_Widget(bool debug, QWidget *parent)
    : QWidget(parent, Qt::WindowCloseButtonHint), m_debug(debug), m_grid(new QGridLayout(this))
{
    setWindowIcon(QIcon(QLatin1String(kWindowIcon)));
    for (int type : {int(HeaderRow), int(KeyboardRow), int(MouseRow), int(SummaryRow), int(ThroughputRow)})
        addRow(type, 0);
    renewDefaultTextColors();
    Row &header = m_rows[Key(HeaderRow, 0)];
    const char *titles[] = {QT_TR_NOOP("traffic"), QT_TR_NOOP("in"), QT_TR_NOOP("bps"), QT_TR_NOOP("out"),
                            QT_TR_NOOP("bps"),     QT_TR_NOOP("ms"), QT_TR_NOOP("prot"), QT_TR_NOOP("ciph"),
                            QT_TR_NOOP("fer")};
    for (int i = 0; i < 9; i++)
        header.cells[TrafficColumn + i]->setText(tr(titles[i]));
    header.cells[Debug1Column]->setText(QStringLiteral("p1"));
    header.cells[Debug2Column]->setText(QStringLiteral("p2"));
    setupMode(VM_State_Mode::Statistics, true);
}

VM_State_Widget::~VM_State_Widget()
{
    stopTimer();
}

// ---- rows ------------------------------------------------------------------------------

VM_State_Widget::Row *VM_State_Widget::findRow(const Key &key)
{
    auto it = m_rows.find(key);
    return it == m_rows.end() ? nullptr : &it.value();
}

const VM_State_Widget::Row *VM_State_Widget::findRow(const Key &key) const
{
    auto it = m_rows.constFind(key);
    return it == m_rows.constEnd() ? nullptr : &it.value();
}

VM_State_Widget::Row &VM_State_Widget::addRow(int type, int id)
{
    const Key key(type, id);
    Row row;
    for (int column = 0; column < ColumnCount; column++) {
        auto *label = new QLabel(this);
        if (isNumberColumn(column))
            label->setSizePolicy(QSizePolicy::Minimum, QSizePolicy::Preferred);
        row.cells[column] = label;
    }
    row.cells[NameColumn]->setText(QCoreApplication::translate("VM_State_Widget", rowName(type)));
    row.cells[IdColumn]->setText(QString::number(id));
    if (type < KeyboardRow)
        setCellColor(row.cells[StatusColumn], tr("OFF"), m_alarm.isValid() ? m_alarm : QColor(Qt::red));

    // Rows stay in key order on the grid: a row with a greater key moves down.
    auto greater = m_rows.upperBound(key);
    if (greater != m_rows.end()) {
        row.gridRow = greater->gridRow;
        for (auto it = m_rows.begin(); it != m_rows.end(); ++it) {
            if (it->gridRow < row.gridRow)
                continue;
            for (int column = 0; column < ColumnCount; column++)
                m_grid->removeWidget(it->cells[column]);
        }
        for (auto it = m_rows.begin(); it != m_rows.end(); ++it) {
            if (it->gridRow < row.gridRow)
                continue;
            it->gridRow++;
            for (int column = 0; column < ColumnCount; column++)
                m_grid->addWidget(it->cells[column], it->gridRow, column, alignmentOf(column));
            m_grid->setRowStretch(it->gridRow, 1);
        }
    } else {
        row.gridRow = m_rows.isEmpty() ? 0 : (m_rows.last().gridRow + 1);
    }
    for (int column = 0; column < ColumnCount; column++)
        m_grid->addWidget(row.cells[column], row.gridRow, column, alignmentOf(column));
    m_grid->setRowStretch(row.gridRow, 1);
    Row &stored = m_rows.insert(key, row).value();
    drawIcon(stored, type, false);
    setRowVisibility(key);
    return stored;
}

VM_State_Widget::Row &VM_State_Widget::findOrAddRow(int type, int id)
{
    if (Row *row = findRow(Key(type, id)))
        return *row;
    return addRow(type, id);
}

void VM_State_Widget::setRowHidden(int type, int id)
{
    Row *row = findRow(Key(type, id));
    if (row == nullptr) {
        KSTV_LOG(LOG_DEBUG, "VM_State_Widget::filterRow: type %d id %d not found\n", type, id);
        return;
    }
    for (QLabel *cell : row->cells)
        cell->hide();
}

void VM_State_Widget::setRowVisibility(const Key &key)
{
    Row *row = findRow(key);
    if (row == nullptr) {
        KSTV_LOG(LOG_DEBUG, "VM_State_Widget::setRowVisibility: type %d id %d not found\n", key.first, key.second);
        return;
    }
    const int type = key.first;
    const bool statistics = m_mode == VM_State_Mode::Statistics;
    const bool status = m_mode == VM_State_Mode::Status;
    bool hidden = false;
    if (statistics)
        hidden = (type == 1 && !m_debug) || ((type == SummaryRow || type == ThroughputRow) && !m_dataSeen);
    else if (status)
        hidden = type < 1 || type > 21;
    if (hidden) {
        for (QLabel *cell : row->cells)
            cell->hide();
        return;
    }
    auto show = [row](int column, bool visible) { row->cells[column]->setVisible(visible); };
    show(IconColumn, true);
    show(NameColumn, true);
    show(IdColumn, type == 10);
    show(StatusColumn, status);
    show(TrafficColumn, statistics);
    show(InColumn, statistics);
    show(InRateColumn, statistics);
    for (int column : {OutColumn, OutRateColumn, LatencyColumn, FerColumn})
        show(column, statistics && m_dataSeen);
    show(TransportColumn, m_dataSeen);
    show(SecurityColumn, status && m_dataSeen);
    show(Debug1Column, m_dataSeen && m_debug);
    show(Debug2Column, m_dataSeen && m_debug);
}

void VM_State_Widget::setupMode(VM_State_Mode mode, bool force)
{
    if (mode == m_mode && !force)
        return;
    m_mode = mode;
    if (mode == VM_State_Mode::Statistics) {
        setWindowTitle(tr("Session statistics"));
        m_grid->setSizeConstraint(QLayout::SetMinimumSize);
    } else {
        setWindowTitle(tr("Channel status"));
        m_grid->setSizeConstraint(QLayout::SetFixedSize);
    }
    for (auto it = m_rows.constBegin(); it != m_rows.constEnd(); ++it)
        setRowVisibility(it.key());
    setRowHidden(7, 0);
    setRowHidden(8, 0);
    for (auto it = m_rows.constBegin(); it != m_rows.constEnd(); ++it) {
        if (it->cells[NameColumn]->text() == kWebCameras)
            setRowHidden(it.key().first, it.key().second);
    }
}

// ---- refreshing ---------------------------------------------------------------------------

void VM_State_Widget::startRefresh(VM_State_Mode mode)
{
    renewDefaultTextColors();
    setupMode(mode);
    if (mode == VM_State_Mode::Statistics) {
        if (m_timer == nullptr) {
            for (auto it = m_rows.begin(); it != m_rows.end(); ++it) {
                it->traffic.reset();
                it->in.reset();
                it->out.reset();
            }
            clearThroughput();
        }
        Q_EMIT statisticRequested();
        startTimer();
    } else if (mode == VM_State_Mode::Status) {
        if (m_timer == nullptr)
            Q_EMIT statisticRequested();
        startTimer();
    }
    if (isVisible())
        raise();
    else
        show();
}

void VM_State_Widget::startTimer()
{
    if (m_timer != nullptr)
        return;
    m_timer = new QTimer;
    m_timer->setInterval(1000);
    connect(m_timer, &QTimer::timeout, this, &VM_State_Widget::refreshTick);
    m_timer->start();
}

void VM_State_Widget::stopTimer()
{
    delete m_timer;
    m_timer = nullptr;
}

void VM_State_Widget::refreshTick()
{
    renewDefaultTextColors();
    Q_EMIT statisticRequested();
}

void VM_State_Widget::renewDefaultTextColors()
{
    const QPalette window = palette();
    const bool dark = window.color(QPalette::Window).lightness() <= 127;
    QColor highlight;
    if (dark) {
        highlight = QColor(Qt::darkYellow);
        m_warning = QColor(255, 165, 0);
        m_alarm = QColor(255, 0, 0);
    } else {
        highlight = QColor(Qt::darkBlue);
        m_warning = QColor(255, 140, 0);
        m_alarm = QColor(Qt::darkRed);
    }
    m_default = window;
    m_highlight = window;
    m_highlight.setColor(QPalette::WindowText, highlight);
}

void VM_State_Widget::closeEvent(QCloseEvent *event)
{
    stopTimer();
    if (isSignalConnected(QMetaMethod::fromSignal(&VM_State_Widget::onCloseWidget)))
        Q_EMIT onCloseWidget();
    event->accept();
}

// ---- cells ----------------------------------------------------------------------------------

void VM_State_Widget::setCell(QLabel *label, const QString &text, const QPalette &palette)
{
    label->setText(text);
    label->setPalette(palette);
}

void VM_State_Widget::setCellColor(QLabel *label, const QString &text, const QColor &color)
{
    QPalette p = m_default;
    p.setColor(QPalette::WindowText, color);
    setCell(label, text, p);
}

void VM_State_Widget::paletteByState(QLabel *label, int state)
{
    if (state == 3)
        label->setPalette(m_highlight);
    else if (state == 2 || state == 0)
        label->setPalette(m_default);
}

void VM_State_Widget::drawIcon(Row &row, int type, bool active)
{
    row.iconActive = active;
    const QString name = getName(type);
    if (name.isEmpty())
        return;
    const int size = QFontInfo(font()).pixelSize();
    row.cells[IconColumn]->setPixmap(QIcon::fromTheme(name).pixmap(size, size, active ? QIcon::Active : QIcon::Disabled));
}

void VM_State_Widget::clearThroughput()
{
    if (Row *throughput = findRow(Key(ThroughputRow, 0)))
        setCell(throughput->cells[InRateColumn], QString(), m_default);
}

void VM_State_Widget::resetRowNumbers(Row &row, int type)
{
    row.traffic.reset();
    row.in.reset();
    row.out.reset();
    if (type == 1) {
        if (Row *summary = findRow(Key(SummaryRow, 0))) {
            summary->traffic.reset();
            summary->in.reset();
            summary->out.reset();
        }
        clearThroughput();
    }
}

void VM_State_Widget::setState(Row &row, int type, bool on)
{
    if (on) {
        setCellColor(row.cells[StatusColumn], tr("ON"), m_on);
        drawIcon(row, type, true);
        return;
    }
    setCell(row.cells[SecurityColumn], QString(), m_default);
    resetRowNumbers(row, type);
    setCellColor(row.cells[StatusColumn], tr("OFF"), m_alarm);
    drawIcon(row, type, false);
}

void VM_State_Widget::channelStateChanged(int type, int id, bool value)
{
    Row &row = findOrAddRow(type, id);
    // A port's state is what portChannelOpened says, not its channel's.
    row.active = type == 10 ? false : value;
    setState(row, type, row.active);
}

void VM_State_Widget::portChannelOpened(int id, bool value)
{
    Row &row = findOrAddRow(10, id);
    row.active = value;
    setState(row, 10, value);
}

void VM_State_Widget::portChannelAlias(int id, QString alias)
{
    Row &row = findOrAddRow(10, id);
    if (!alias.isEmpty())
        row.cells[NameColumn]->setText(QCoreApplication::translate("VM_State_Widget", alias.toUtf8().constData()));
}

void VM_State_Widget::dropChannelsState()
{
    for (auto it = m_rows.begin(); it != m_rows.end(); ++it) {
        const int type = it.key().first, id = it.key().second;
        if (type < 0 || type > 21 || id < 0 || id > 7)
            continue;
        it->active = false;
        setState(*it, type, false);
    }
}

// ---- statistics --------------------------------------------------------------------------------

void VM_State_Widget::showFlow(Row &row, PrevNumber &number, int state, bool wasFresh, QLabel *value, QLabel *rate)
{
    if (wasFresh || number.sum == 0 || row.traffic.count == 0) {
        setCell(value, QString(), m_default);
        setCell(rate, QString(), m_default);
        return;
    }
    value->setText(human_bytes(number.sum));
    rate->setText(human_bps(number.sum * 8 / quint64(row.traffic.count)));
    paletteByState(value, state);
    paletteByState(rate, state);
}

void VM_State_Widget::setStatistic(const QSpiceSessionStatistics &record)
{
    quint32 readTotal = 0, writeTotal = 0, trafficTotal = 0;
    bool ranOut = false;
    const QColor text = m_default.color(QPalette::WindowText);
    for (auto it = record.channels.constBegin(); it != record.channels.constEnd(); ++it) {
        Row *found = findRow(it.key());
        if (found == nullptr)
            continue;
        Row &row = *found;
        const QSpiceSessionStatistics::channel_t &ch = it.value();
        const int type = it.key().first;

        const quint64 traffic = quint64(ch.totalReadBytes) + ch.totalWriteBytes;
        const int trafficState = row.traffic.feed(traffic);
        row.cells[TrafficColumn]->setText(bytesUpToG(traffic));
        paletteByState(row.cells[TrafficColumn], trafficState);

        bool fresh = row.in.state == 0;
        int state = row.in.feed(ch.totalReadBytes);
        showFlow(row, row.in, state, fresh, row.cells[InColumn], row.cells[InRateColumn]);

        readTotal += ch.totalReadBytes;
        trafficTotal += ch.totalReadBytes + ch.totalWriteBytes;

        if (ch.totalWriteBytes == 0 && !ranOut && !m_dataSeen)
            continue;
        ranOut = true;
        fresh = row.out.state == 0;
        state = row.out.feed(ch.totalWriteBytes);
        showFlow(row, row.out, state, fresh, row.cells[OutColumn], row.cells[OutRateColumn]);

        QLabel *transport = row.cells[TransportColumn];
        if (row.active && ch.transportStatus != 0) {
            QString t;
            QColor color = text;
            if (ch.transportStatus & 1) {
                t = QStringLiteral("TCP");
                if (ch.transportStatus & 2) {
                    t += QStringLiteral(",UDP?");
                    color = m_warning;
                } else if (ch.transportStatus & 4) {
                    t += QStringLiteral("+UDP");
                }
            }
            setCellColor(transport, t, color);
        } else {
            setCell(transport, QString(), m_default);
        }

        QLabel *security = row.cells[SecurityColumn];
        if (row.active && ch.networkSecurity != 0) {
            QStringList parts;
            if (ch.networkSecurity & 1)
                parts << QStringLiteral("TLS");
            if (ch.networkSecurity & 4)
                parts << QStringLiteral("DTLS");
            if (ch.networkSecurity & 2)
                parts << QStringLiteral("SASL");
            if (ch.networkSecurity & 8)
                parts << QStringLiteral("TPM");
            security->setText(parts.join(QLatin1Char(',')));
        } else {
            setCell(security, QString(), m_default);
        }

        QLabel *fer = row.cells[FerColumn];
        if (row.active && ch.frameErrorRate >= 0) {
            const QString t = QStringLiteral("%1%").arg(oneDecimal(ch.frameErrorRate));
            if (ch.udpReportThreshold > 0) {
                QColor color = text;
                if (ch.frameErrorRate >= ch.udpReportThreshold)
                    color = m_alarm;
                else if (ch.frameErrorRate >= ch.udpReportThreshold / 2)
                    color = m_warning;
                setCellColor(fer, t, color);
            } else {
                fer->setText(t);
                paletteByState(fer, row.fer.feed(quint64(qint64(ch.frameErrorRate * 10))));
            }
        } else {
            setCell(fer, QString(), m_default);
        }

        QLabel *latency = row.cells[LatencyColumn];
        if (row.active && ch.tcpLatency != 0) {
            QColor color = m_warning;
            if (ch.tcpLatency < 50000)
                color = text;
            else if (ch.tcpLatency > 149999)
                color = m_alarm;
            setCellColor(latency, oneDecimal(ch.tcpLatency / 1000.0), color);
        } else {
            setCell(latency, QString(), m_default);
        }

        if (type == 1 && ch.tcpBitrate != 0) {
            Row *throughput = findRow(Key(ThroughputRow, 0));
            if (throughput != nullptr && throughput->cells[InRateColumn]->text().isEmpty())
                setCellColor(throughput->cells[InRateColumn], human_bps(ch.tcpBitrate),
                             ch.tcpBitrate > 9999999 ? text : m_warning);
        }

        if (m_debug) {
            const QString p1 = QString::number(ch.debugParam1), p2 = QString::number(ch.debugParam2);
            for (auto cell : {std::make_pair(row.cells[Debug1Column], p1), std::make_pair(row.cells[Debug2Column], p2)}) {
                if (cell.first->text() != cell.second)
                    setCell(cell.first, cell.second, m_highlight);
                else
                    cell.first->setPalette(m_default);
            }
        }

        writeTotal += ch.totalWriteBytes;
    }

    const std::pair<int, int> inputs[] = {{KeyboardRow, record.keyboardWriteBytes}, {MouseRow, record.mouseWriteBytes}};
    for (const auto &input : inputs) {
        if (Row *row = findRow(Key(input.first, 0))) {
            const quint64 bytes = quint64(quint32(input.second));
            const int state = row->traffic.feed(bytes);
            row->cells[TrafficColumn]->setText(bytesUpToG(bytes));
            paletteByState(row->cells[TrafficColumn], state);
        }
    }

    if (!m_dataSeen) {
        if (!ranOut)
            return;
        m_dataSeen = true;
        for (auto it = m_rows.constBegin(); it != m_rows.constEnd(); ++it)
            setRowVisibility(it.key());
    }

    Row *summary = findRow(Key(SummaryRow, 0));
    if (summary == nullptr)
        return;
    const int trafficState = summary->traffic.feed(trafficTotal);
    summary->cells[TrafficColumn]->setText(human_bytes(trafficTotal));
    paletteByState(summary->cells[TrafficColumn], trafficState);
    bool fresh = summary->in.state == 0;
    int state = summary->in.feed(readTotal);
    showFlow(*summary, summary->in, state, fresh, summary->cells[InColumn], summary->cells[InRateColumn]);
    fresh = summary->out.state == 0;
    state = summary->out.feed(writeTotal);
    showFlow(*summary, summary->out, state, fresh, summary->cells[OutColumn], summary->cells[OutRateColumn]);
}

// ---- inspection -------------------------------------------------------------------------------------

QString VM_State_Widget::cellText(int type, int id, Column column) const
{
    const Row *row = findRow(Key(type, id));
    return row ? row->cells[column]->text() : QString();
}

QColor VM_State_Widget::cellColor(int type, int id, Column column) const
{
    const Row *row = findRow(Key(type, id));
    return row ? row->cells[column]->palette().color(QPalette::WindowText) : QColor();
}

bool VM_State_Widget::isCellShown(int type, int id, Column column) const
{
    const Row *row = findRow(Key(type, id));
    return row != nullptr && !row->cells[column]->isHidden();
}

bool VM_State_Widget::isRowActive(int type, int id) const
{
    const Row *row = findRow(Key(type, id));
    return row != nullptr && row->active;
}

int VM_State_Widget::gridRowOf(int type, int id) const
{
    const Row *row = findRow(Key(type, id));
    return row ? row->gridRow : -1;
}
