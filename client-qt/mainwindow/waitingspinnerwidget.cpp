#include "mainwindow/waitingspinnerwidget.h"

#include <QPainter>
#include <QTimer>

#include <algorithm>
#include <cmath>

WaitingSpinnerWidget::WaitingSpinnerWidget(QWidget *parent, bool centreOnParent, bool disableParentWhileSpinning)
    : QWidget(parent), m_centreOnParent(centreOnParent), m_disableParentWhileSpinning(disableParentWhileSpinning)
{
    setUp();
}

WaitingSpinnerWidget::WaitingSpinnerWidget(Qt::WindowModality modality, QWidget *parent, bool centreOnParent,
                                           bool disableParentWhileSpinning)
    : QWidget(parent, Qt::Dialog | Qt::FramelessWindowHint),
      m_centreOnParent(centreOnParent),
      m_disableParentWhileSpinning(disableParentWhileSpinning)
{
    setUp();
    setWindowModality(modality);
    setAttribute(Qt::WA_TranslucentBackground);
}

WaitingSpinnerWidget::~WaitingSpinnerWidget() = default;

void WaitingSpinnerWidget::setUp()
{
    m_timer = new QTimer(this);
    connect(m_timer, &QTimer::timeout, this, &WaitingSpinnerWidget::rotate);
    applySize();
    applyInterval();
    hide();
}

void WaitingSpinnerWidget::setRoundness(double roundness)
{
    m_roundness = std::max(0.0, std::min(100.0, roundness));
}

void WaitingSpinnerWidget::setRevolutionsPerSecond(double revolutions)
{
    m_revolutionsPerSecond = revolutions;
    applyInterval();
}

void WaitingSpinnerWidget::setNumberOfLines(int lines)
{
    m_numberOfLines = lines;
    m_currentCounter = 0;
    applyInterval();
}

void WaitingSpinnerWidget::setLineLength(int length)
{
    m_lineLength = length;
    applySize();
}

void WaitingSpinnerWidget::setLineWidth(int width)
{
    m_lineWidth = width;
    applySize();
}

void WaitingSpinnerWidget::setInnerRadius(int radius)
{
    m_innerRadius = radius;
    applySize();
}

int WaitingSpinnerWidget::interval() const
{
    return m_timer->interval();
}

bool WaitingSpinnerWidget::isTimerActive() const
{
    return m_timer->isActive();
}

void WaitingSpinnerWidget::applySize()
{
    const int side = (m_innerRadius + m_lineLength) * 2;
    setFixedSize(side, side);
}

void WaitingSpinnerWidget::applyInterval()
{
    // Zero lines or a speed of zero or less would give no meaningful period;
    // such a spinner stands still instead of spinning at an absurd rate.
    const double perSecond = double(m_numberOfLines) * m_revolutionsPerSecond;
    if (!(perSecond > 0.0)) {
        m_timer->setInterval(1000);
        return;
    }
    const double ms = std::trunc(1000.0 / perSecond);
    m_timer->setInterval(int(std::min(ms, double(24 * 3600 * 1000))));
}

void WaitingSpinnerWidget::placeOnParent()
{
    QWidget *parent = parentWidget();
    if (parent && m_centreOnParent)
        move(parent->width() / 2 - width() / 2, parent->height() / 2 - height() / 2);
}

void WaitingSpinnerWidget::start()
{
    placeOnParent();
    m_isSpinning = true;
    show();
    if (parentWidget() && m_disableParentWhileSpinning)
        parentWidget()->setEnabled(false);
    if (!m_timer->isActive()) {
        m_timer->start();
        m_currentCounter = 0;
    }
}

void WaitingSpinnerWidget::stop()
{
    m_isSpinning = false;
    hide();
    if (parentWidget() && m_disableParentWhileSpinning)
        parentWidget()->setEnabled(true);
    if (m_timer->isActive()) {
        m_timer->stop();
        m_currentCounter = 0;
    }
}

void WaitingSpinnerWidget::rotate()
{
    ++m_currentCounter;
    if (m_currentCounter >= m_numberOfLines)
        m_currentCounter = 0;
    update();
}

int WaitingSpinnerWidget::lineDistance(int current, int primary, int lines)
{
    int distance = primary - current;
    if (distance < 0)
        distance += lines;
    return distance;
}

QColor WaitingSpinnerWidget::lineColor(int distance, int lines, double trailFadePercentage, double minimumOpacity,
                                       QColor color)
{
    if (distance == 0)
        return color;
    const double minAlpha = minimumOpacity / 100.0;
    const int threshold = int(std::ceil((lines - 1) * trailFadePercentage / 100.0));
    if (distance > threshold) {
        color.setAlphaF(minAlpha);
    } else {
        const double step = (color.alphaF() - minAlpha) / (threshold + 1);
        double alpha = color.alphaF() - step * distance;
        alpha = std::max(0.0, std::min(1.0, alpha));
        color.setAlphaF(alpha);
    }
    return color;
}

void WaitingSpinnerWidget::paintEvent(QPaintEvent *)
{
    placeOnParent();
    QPainter painter(this);
    painter.fillRect(rect(), Qt::transparent);
    painter.setRenderHint(QPainter::Antialiasing, true);
    if (m_currentCounter >= m_numberOfLines)
        m_currentCounter = 0;
    painter.setPen(Qt::NoPen);
    for (int i = 0; i < m_numberOfLines; ++i) {
        painter.save();
        painter.translate(m_innerRadius + m_lineLength, m_innerRadius + m_lineLength);
        painter.rotate(qreal(i * 360) / m_numberOfLines);
        painter.translate(m_innerRadius, 0);
        const int distance = lineDistance(i, m_currentCounter, m_numberOfLines);
        painter.setBrush(
            lineColor(distance, m_numberOfLines, m_trailFadePercentage, m_minimumTrailOpacity, m_color));
        painter.drawRoundedRect(QRect(0, -(m_lineWidth / 2), m_lineLength, m_lineWidth), m_roundness, m_roundness,
                                Qt::RelativeSize);
        painter.restore();
    }
}
