#ifndef KSTV_DIALOGS_BUSYSPINNER_H
#define KSTV_DIALOGS_BUSYSPINNER_H

#include <QColor>
#include <QWidget>

class QTimer;

/**
 * A spinning busy indicator: lines around a circle whose opacity trails the
 * current one. Hidden until start(); the timer runs only between start()
 * and stop().
 */
class BusySpinner : public QWidget
{
    Q_OBJECT
public:
    BusySpinner(QWidget *parent, bool centerOnParent = true, bool disableParentWhenSpinning = false);

    void setRoundness(qreal roundness);
    void setMinimumTrailOpacity(qreal opacity) { m_minimumTrailOpacity = opacity; }
    void setTrailFadePercentage(qreal percentage) { m_trailFadePercentage = percentage; }
    void setNumberOfLines(int lines);
    void setLineLength(int length);
    void setLineWidth(int width) { m_lineWidth = width; }
    void setInnerRadius(int radius);
    void setRevolutionsPerSecond(qreal revolutions);
    void setColor(const QColor &color);

    QColor color() const { return m_color; }
    bool isSpinning() const;
    int timerInterval() const;

public Q_SLOTS:
    void start();
    void stop();

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    void rotate();
    void updateSize();
    void updateTimer();
    void updatePosition();

    QTimer *m_timer;
    bool m_centerOnParent;
    bool m_disableParentWhenSpinning;
    QColor m_color = Qt::black;
    qreal m_roundness = 100.0;
    qreal m_minimumTrailOpacity = 3.14159265358979323846;
    qreal m_trailFadePercentage = 80.0;
    qreal m_revolutionsPerSecond = 1.57079632679489661923;
    int m_numberOfLines = 20;
    int m_lineLength = 10;
    int m_lineWidth = 2;
    int m_innerRadius = 10;
    int m_currentCounter = 0;
};

#endif
