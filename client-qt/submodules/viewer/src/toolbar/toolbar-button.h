#pragma once

#include "pretty-toolbar.h"

#include <QString>
#include <QToolButton>

/** A toolbar button: an icon with its caption under it, a picture per theme and state. */
class ToolbarButton : public QToolButton
{
    Q_OBJECT
public:
    explicit ToolbarButton(QWidget *parent = nullptr);
    ToolbarButton(const QString &text, const QString &imageWhite, const QString &imageDark, QWidget *parent = nullptr);

    void setPathToImageWhiteSelected(const QString &path) { m_whiteSelected = path; }
    void setPathToImageDarkSelected(const QString &path) { m_darkSelected = path; }
    void setTheme(PrettyToolbar::Theme theme) { m_theme = theme; }
    PrettyToolbar::Theme theme() const { return m_theme; }
    void setImages();
    void changeImageToSelected();
    void updateStyle();
    void setSize(int width, int height);
    void updateButtonMode(PrettyToolbar::PanelMode mode);

    const QString &currentImage() const { return m_current; }
    const QString &currentSelectedImage() const { return m_currentSelected; }
    /** The picture the icon shows now (resource path). */
    const QString &shownImage() const { return m_shown; }
    int paddingLeft() const { return m_padLeft; }
    int paddingRight() const { return m_padRight; }

protected:
    void enterEvent(QEvent *event) override;
    void leaveEvent(QEvent *event) override;
    void paintEvent(QPaintEvent *event) override;

private:
    void showImage(const QString &path);

    QString m_white;
    QString m_whiteSelected;
    QString m_dark;
    QString m_darkSelected;
    QString m_current;
    QString m_currentSelected;
    PrettyToolbar::Theme m_theme = PrettyToolbar::WhiteTheme;
    int m_padTop = 4;
    int m_padBottom = 4;
    int m_padLeft = 3;
    int m_padRight = 3;
    int m_width = 0;
    int m_height = 0;
    QString m_shown;
};
