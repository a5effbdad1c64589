#include "dialogs/busyspinner.h"

#include <QPainter>
#include <QTimer>

#include <cmath>

BusySpinner::BusySpinner(QWidget *parent, bool centerOnParent, bool disableParentWhenSpinning)
    : QWidget(parent), m_timer(new QTimer(this)), m_centerOnParent(centerOnParent),
      m_disableParentWhenSpinning(disableParentWhenSpinning)
{
    connect(m_timer, &QTimer::timeout, this, &BusySpinner::rotate);
    updateSize();
    updateTimer();
    hide();
}

void BusySpinner::setRoundness(qreal roundness)
{
    m_roundness = qBound(0.0, roundness, 100.0);
}

void BusySpinner::setNumberOfLines(int lines)
{
    m_numberOfLines = qMax(1, lines);
    m_currentCounter = 0;
    updateTimer();
}

void BusySpinner::setLineLength(int length)
{
    m_lineLength = length;
    updateSize();
}

void BusySpinner::setInnerRadius(int radius)
{
    m_innerRadius = radius;
    updateSize();
}

void BusySpinner::setRevolutionsPerSecond(qreal revolutions)
{
    m_revolutionsPerSecond = revolutions;
    updateTimer();
}

void BusySpinner::setColor(const QColor &color)
{
    m_color = color;
    update();
}

bool BusySpinner::isSpinning() const
{
    return m_timer->isActive();
}

int BusySpinner::timerInterval() const
{
    return m_timer->interval();
}

void BusySpinner::start()
{
    updatePosition();
    show();
    if (m_disableParentWhenSpinning && parentWidget())
        parentWidget()->setEnabled(false);
    if (!m_timer->isActive())
        m_timer->start();
    m_currentCounter = 0;
}

void BusySpinner::stop()
{
    hide();
    if (m_disableParentWhenSpinning && parentWidget())
        parentWidget()->setEnabled(true);
    if (m_timer->isActive())
        m_timer->stop();
    m_currentCounter = 0;
}

void BusySpinner::rotate()
{
    m_currentCounter = (m_currentCounter + 1) % m_numberOfLines;
    update();
}

void BusySpinner::updateSize()
{
    const int size = (m_innerRadius + m_lineLength) * 2;
    setFixedSize(size, size);
}

void BusySpinner::updateTimer()
{
    if (m_numberOfLines > 0 && m_revolutionsPerSecond > 0)
        m_timer->setInterval(static_cast<int>(1000 / (m_numberOfLines * m_revolutionsPerSecond)));
}

void BusySpinner::updatePosition()
{
    if (parentWidget() && m_centerOnParent)
        move(parentWidget()->width() / 2 - width() / 2, parentWidget()->height() / 2 - height() / 2);
}

void BusySpinner::paintEvent(QPaintEvent *)
{
    updatePosition();
    QPainter painter(this);
    painter.fillRect(rect(), Qt::transparent);
    painter.setRenderHint(QPainter::Antialiasing, true);
    if (m_currentCounter >= m_numberOfLines)
        m_currentCounter = 0;
    painter.setPen(Qt::NoPen);
    for (int i = 0; i < m_numberOfLines; ++i) {
        painter.save();
        painter.translate(m_innerRadius + m_lineLength, m_innerRadius + m_lineLength);
        painter.rotate(360.0 * i / m_numberOfLines);
        painter.translate(m_innerRadius, 0);
        // How far behind the leading line this one is, as a share of the trail.
        const int distance = (i - m_currentCounter + m_numberOfLines) % m_numberOfLines;
        const qreal trail = std::ceil(m_numberOfLines * m_trailFadePercentage / 100.0);
        QColor c = m_color;
        if (distance == 0) {
            // leading line at full colour
        } else {
            const qreal minAlpha = m_minimumTrailOpacity / 100.0;
            const int behind = m_numberOfLines - distance;
            if (behind > trail) {
                c.setAlphaF(minAlpha);
            } else {
                const qreal step = (1.0 - minAlpha) / (trail + 1);
                c.setAlphaF(qBound(minAlpha, 1.0 - behind * step, 1.0));
            }
        }
        painter.setBrush(c);
        painter.drawRoundedRect(QRectF(0, -m_lineWidth / 2.0, m_lineLength, m_lineWidth), m_roundness,
                                m_roundness, Qt::RelativeSize);
        painter.restore();
    }
}
