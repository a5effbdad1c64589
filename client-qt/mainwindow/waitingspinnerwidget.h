#ifndef KSTV_MAINWINDOW_WAITINGSPINNERWIDGET_H
#define KSTV_MAINWINDOW_WAITINGSPINNERWIDGET_H

#include <QColor>
#include <QWidget>

class QTimer;

/**
 * The client's busy indicator: a ring of rounded lines, the leading one
 * opaque and the ones behind it fading out, turned by a timer. Placed over
 * another widget, optionally centred on it and optionally disabling it while
 * it spins. Hidden until start().
 */
class WaitingSpinnerWidget : public QWidget
{
    Q_OBJECT
public:
    WaitingSpinnerWidget(QWidget *parent = nullptr, bool centreOnParent = true, bool disableParentWhileSpinning = true);
    /** A frameless, translucent window of its own with the given modality. */
    WaitingSpinnerWidget(Qt::WindowModality modality, QWidget *parent = nullptr, bool centreOnParent = true,
                         bool disableParentWhileSpinning = true);
    ~WaitingSpinnerWidget() override;

    void setColor(const QColor &color) { m_color = color; }
    /** Clamped to 0 ... 100. */
    void setRoundness(double roundness);
    void setMinimumTrailOpacity(double opacity) { m_minimumTrailOpacity = opacity; }
    void setTrailFadePercentage(double trail) { m_trailFadePercentage = trail; }
    void setRevolutionsPerSecond(double revolutions);
    /** Also puts the leading line back on line 0. */
    void setNumberOfLines(int lines);
    void setLineLength(int length);
    void setLineWidth(int width);
    void setInnerRadius(int radius);

    QColor color() const { return m_color; }
    double roundness() const { return m_roundness; }
    double minimumTrailOpacity() const { return m_minimumTrailOpacity; }
    double trailFadePercentage() const { return m_trailFadePercentage; }
    double revolutionsPerSecond() const { return m_revolutionsPerSecond; }
    int numberOfLines() const { return m_numberOfLines; }
    int lineLength() const { return m_lineLength; }
    int lineWidth() const { return m_lineWidth; }
    int innerRadius() const { return m_innerRadius; }
    bool isSpinning() const { return m_isSpinning; }

    /** The index of the leading line. */
    int currentCounter() const { return m_currentCounter; }
    /** The tick timer's interval in ms. */
    int interval() const;
    bool isTimerActive() const;

    /** How many lines @p current lies ahead of @p primary on a ring of @p lines. */
    static int lineDistance(int current, int primary, int lines);
    /** The colour of a line @p distance behind the leading one. */
    static QColor lineColor(int distance, int lines, double trailFadePercentage, double minimumOpacity,
                            QColor color);

public Q_SLOTS:
    void start();
    void stop();
    void rotate();

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    void setUp();
    void applySize();
    void applyInterval();
    void placeOnParent();

    QColor m_color = Qt::black;
    double m_roundness = 100.0;
    double m_minimumTrailOpacity = 3.141592653589793;
    double m_trailFadePercentage = 80.0;
    double m_revolutionsPerSecond = 1.5707963267948966;
    int m_numberOfLines = 20;
    int m_lineLength = 10;
    int m_lineWidth = 2;
    int m_innerRadius = 10;
    QTimer *m_timer = nullptr;
    bool m_centreOnParent;
    bool m_disableParentWhileSpinning;
    int m_currentCounter = 0;
    bool m_isSpinning = false;
};

#endif
