#include "toolbar-main-button.h"

#include "application/prettytoolbarsettings.h"
#include "toolbar-style.h"

#include <liblog/log.hpp>

#include <QApplication>
#include <QMouseEvent>
#include <QtMath>

namespace {

const char *const kStyleTemplate =
    "ToolbarMainButton {"
    " background: qlineargradient(x1: 0, y1: 0, x2: 1, y2: 0,"
    " stop: 0 rgba(255, 255, 255, 0), stop: 0.5 rgba(255, 255, 255, 0),"
    " stop: 0.5001 {background_color}, stop: 1 {background_color});"
    " color: {text_color}; border: 0px; spacing: 0px; padding: 0px; margin: 0px;"
    " border-top-left-radius: 50%; border-bottom-left-radius: 50%; }";

} // namespace

ToolbarMainButton::ToolbarMainButton(QWidget *parent)
    : QPushButton(parent)
{
}

ToolbarMainButton::ToolbarMainButton(const QString &mainImage, const QString &secondaryImage, QWidget *parent)
    : QPushButton(parent)
    , m_mainWhite(mainImage)
    , m_secondaryWhite(secondaryImage)
{
    showImage(m_mainWhite);
    setIconSize(QSize(64, 64));
    setCursor(Qt::PointingHandCursor);
    setFocusPolicy(Qt::NoFocus);
    updateStyle();
}

void ToolbarMainButton::showImage(const QString &path)
{
    m_shown = path;
    const QSize size = iconSize();
    setIcon(QIcon(path));
    setIconSize(size);
}

void ToolbarMainButton::setMainImage()
{
    showImage(m_theme == PrettyToolbar::DarkTheme ? m_mainDark : m_mainWhite);
}

void ToolbarMainButton::setSecondaryImage()
{
    showImage(m_theme == PrettyToolbar::DarkTheme ? m_secondaryDark : m_secondaryWhite);
}

bool ToolbarMainButton::changeImage()
{
    m_fixed = !m_fixed;
    updateImage();
    return m_fixed;
}

void ToolbarMainButton::updateImage()
{
    if (m_fixed)
        setSecondaryImage();
    else
        setMainImage();
}

void ToolbarMainButton::setFixed(bool fixed)
{
    if (m_fixed == fixed)
        return;
    m_fixed = fixed;
    updateImage();
}

void ToolbarMainButton::setSize(int width, int height)
{
    m_width = width;
    m_height = height;
    setFixedHeight(height);
    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
    setIconSize(QSize(height, height));
    updateStyle();
}

void ToolbarMainButton::updateButtonMode(PrettyToolbar::PanelMode mode)
{
    if (mode == PrettyToolbar::Compact) {
        setFixedHeight(int(m_height * 0.9));
        const int side = qRound(m_height * 0.88);
        setIconSize(QSize(side, side));
    } else {
        setFixedHeight(m_height);
        setIconSize(QSize(m_width, m_height));
    }
    updateStyle();
}

void ToolbarMainButton::setMinimizeMode(bool on)
{
    m_minimizeMode = on;
    const int h = height();
    setFixedHeight(h);
    if (on)
        setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    else
        setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
    setIconSize(QSize(h, h));
    updateStyle();
}

void ToolbarMainButton::updateStyle()
{
    updateImage();
    const std::shared_ptr<IStyle> style = IStyle::forTheme(m_theme);
    QString sheet = QString::fromLatin1(kStyleTemplate);
    sheet.replace(QStringLiteral("{background_color}"),
                  m_minimizeMode ? QStringLiteral("transparent") : style->getBackgroundColor());
    sheet.replace(QStringLiteral("{text_color}"), style->getTextColor());
    setStyleSheet(sheet);
}

void ToolbarMainButton::mousePressEvent(QMouseEvent *event)
{
    if (m_fixed)
        return;
    if (event->button() == Qt::LeftButton) {
        m_pressX = qRound(event->localPos().x());
        m_pressY = qRound(event->localPos().y());
        m_dragging = false;
    }
    QPushButton::mousePressEvent(event);
}

void ToolbarMainButton::mouseMoveEvent(QMouseEvent *event)
{
    if (m_fixed)
        return;
    if (!(event->buttons() & Qt::LeftButton)) {
        QPushButton::mouseMoveEvent(event);
        return;
    }
    auto *toolbar = dynamic_cast<PrettyToolbar *>(parent());
    if (toolbar == nullptr) {
        KSTV_LOG(LOG_ERROR, "[toolbar] toolbar is nullptr. \n");
        return;
    }
    QPoint delta(qRound(event->localPos().x()) - m_pressX, qRound(event->localPos().y()) - m_pressY);
    if (!m_dragging) {
        if (qAbs(delta.x()) + qAbs(delta.y()) < QApplication::startDragDistance()) {
            QPushButton::mouseMoveEvent(event);
            return;
        }
        setCursor(Qt::ClosedHandCursor);
        m_dragging = true;
    }
    toolbar->moveToolbar(delta);
    QPushButton::mouseMoveEvent(event);
}

void ToolbarMainButton::mouseReleaseEvent(QMouseEvent *event)
{
    if (m_fixed)
        return;
    if (event->button() != Qt::LeftButton || !m_dragging) {
        QPushButton::mouseReleaseEvent(event);
        return;
    }
    auto *toolbar = dynamic_cast<PrettyToolbar *>(parent());
    if (toolbar == nullptr) {
        KSTV_LOG(LOG_ERROR, "[toolbar] toolbar is nullptr. \n");
        return;
    }
    // The drag ends here: the button is let go without a click.
    setDown(false);
    setCursor(Qt::PointingHandCursor);
    toolbar->memorizePosition();
    QPoint position = toolbar->pos();
    PrettyToolbarSettings().savePosition(position, toolbar->displayId());
}
