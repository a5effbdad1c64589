#pragma once

#include "pretty-toolbar.h"

#include <QPushButton>
#include <QString>

/**
 * The logo at the left end of the toolbar. A click minimises or expands the toolbar; a left
 * press moved at least QApplication::startDragDistance() drags the toolbar inside its window
 * (and then clicks nothing). A pinned button shows its secondary picture and ignores the mouse.
 */
class ToolbarMainButton : public QPushButton
{
    Q_OBJECT
public:
    explicit ToolbarMainButton(QWidget *parent = nullptr);
    ToolbarMainButton(const QString &mainImage, const QString &secondaryImage, QWidget *parent = nullptr);

    void setPathMainImageDark(const QString &path) { m_mainDark = path; }
    void setPathSecondaryImageDark(const QString &path) { m_secondaryDark = path; }
    void setTheme(PrettyToolbar::Theme theme) { m_theme = theme; }
    PrettyToolbar::Theme theme() const { return m_theme; }
    void setMainImage();
    void setSecondaryImage();
    /** Flips the pinned flag and shows the matching picture; returns the new state. */
    bool changeImage();
    void updateImage();
    bool getFixed() const { return m_fixed; }
    void setFixed(bool fixed);
    void setSize(int width, int height);
    void updateButtonMode(PrettyToolbar::PanelMode mode);
    void setMinimizeMode(bool on);
    bool isMinimizeMode() const { return m_minimizeMode; }
    void updateStyle();
    /** The picture shown now (resource path). */
    const QString &currentImage() const { return m_shown; }
    bool isDragging() const { return m_dragging; }

protected:
    void mousePressEvent(QMouseEvent *event) override;
    void mouseMoveEvent(QMouseEvent *event) override;
    void mouseReleaseEvent(QMouseEvent *event) override;

private:
    void showImage(const QString &path);

    bool m_fixed = false;
    bool m_minimizeMode = false;
    QString m_mainWhite;
    QString m_secondaryWhite;
    QString m_mainDark;
    QString m_secondaryDark;
    bool m_dragging = false;
    int m_pressX = 0;
    int m_pressY = 0;
    PrettyToolbar::Theme m_theme = PrettyToolbar::WhiteTheme;
    int m_width = 0;
    int m_height = 0;
    QString m_shown;
};
