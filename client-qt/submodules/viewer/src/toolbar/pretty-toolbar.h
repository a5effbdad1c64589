#pragma once

#include <QAction>
#include <QHBoxLayout>
#include <QPoint>
#include <QPointer>
#include <QScreen>
#include <QString>
#include <QWidget>

class ToolbarButton;
class ToolbarMainButton;
class ToolbarMenu;
class ViewerActionLookup;

/**
 * The bar that floats over the top edge of a monitor window: the logo (a drag handle that
 * minimises and expands the bar), ten buttons, five drop-down menus with the viewer's
 * actions and a few of its own. It follows the client's light or dark style and keeps,
 * per display, its position, panel mode, minimised and pinned state in the client's INI
 * file. It stays inside its window: anchored to the window quarter it sits in, it keeps its
 * distance from that corner when the window is resized.
 *
 * The menus find the viewer's actions by their untranslated text through @p actions, which
 * must outlive the toolbar; without it the menus hold only the toolbar's own entries.
 */
class PrettyToolbar : public QWidget
{
    Q_OBJECT
public:
    enum Theme { WhiteTheme = 0, DarkTheme = 1 };
    Q_ENUM(Theme)
    enum WindowQuarter { FirstQuasrter = 1, SecondQuarter = 2, ThirdQuarter = 3, FourthQuarter = 4 };
    Q_ENUM(WindowQuarter)
    enum PanelMode { Normal = 0, Compact = 1 };
    Q_ENUM(PanelMode)

    explicit PrettyToolbar(QWidget *parent, const ViewerActionLookup *actions = nullptr);
    ~PrettyToolbar() override;

    void setTheme(Theme theme) { m_theme = theme; }
    Theme theme() const { return m_theme; }
    void setThemeFromSettings();
    void updateStyle();
    void updateStyleOfChildren();

    void setHostName(const QString &hostName);
    const QString &hostName() const { return m_hostName; }
    void setFullscreenMode(bool fullscreen);
    void setPanelMode(PanelMode mode);
    PanelMode panelMode() const { return m_panelMode; }
    bool isMinimized() const { return m_minimized; }
    void minimizeToolbar();
    void expandToolbar();

    void setDisplayIdAndRestoreSettings(int displayId);
    int displayId() const { return m_displayId; }
    void restoreSettings();
    void saveAllSettings();
    void savePosition();
    void savePanelMode();
    void saveMinimizePanel();
    void saveFixedMainButton();

    // Placement inside the parent window.
    void moveToolbar(QPoint &delta);
    void memorizePosition();
    void leaveToolbarInPlace();
    void moveToCenterTop();
    void moveToolbarForStartUp();
    void moveToolbarForFullscreen();
    void moveToolbarForNormalFromFullscreen();
    void checkPositionAndMoveToolbar(int dx, int dy);
    void checkAndChangePosition(QPoint &point, QWidget *widget);
    /** The toolbar's width raised to a multiple of 8. */
    int getValidWidth() const;
    /** The smallest size of the toolbar's window: room for the toolbar, but never more than the
     *  window's screen, so that a full-screen window covers its screen exactly. */
    QSize windowMinimumSize() const;
    /** The same on @p screen. */
    QSize windowMinimumSize(const QScreen *screen) const;
    /** The window is on its way to @p screen (null: it is where it is going): the window's minimum
     *  is worked out for that screen meanwhile. */
    void setWindowHeadingTo(QScreen *screen) { m_headingTo = screen; }
    /** Takes a smaller form while the window is narrower than the toolbar (compact, then the logo
     *  alone), and the form the user chose again once there is room for it. Not saved as the
     *  user's choice. */
    void fitIntoWindow();
    /** The horizontal centre of @p button inside the toolbar, -1 for none. */
    int getCenterButtonX(ToolbarButton *button) const;

    WindowQuarter anchorQuarter() const { return m_quarter; }
    QPoint anchorOffset() const { return QPoint(m_offsetX, m_offsetY); }
    void setAnchor(WindowQuarter quarter, const QPoint &offset);
    bool isPlacedForFullscreen() const { return m_fullscreenPlacement; }
    QPoint startUpPosition() const { return QPoint(m_startUpX, m_startUpY); }
    int normalWidth() const { return m_normalWidth; }
    int compactWidth() const { return m_compactWidth; }

    // The parts, for the monitor window and the tests.
    ToolbarMainButton * mainButton() const;
    ToolbarButton * pinButton() const;
    ToolbarButton * infoButton() const;
    ToolbarButton * devicesButton() const;
    ToolbarButton * dataButton() const;
    ToolbarButton * keyboardButton() const;
    ToolbarButton * settingsButton() const;
    ToolbarButton * minimizeButton() const;
    ToolbarButton * windowedButton() const;
    ToolbarButton * fullscreenButton() const;
    ToolbarButton * disconnectButton() const;
    QWidget * endCap() const;
    ToolbarMenu * aboutWorkplaceMenu() const;
    ToolbarMenu * devicesMenu() const;
    ToolbarMenu * sendDataMenu() const;
    ToolbarMenu * keyboardMenu() const;
    ToolbarMenu * configMenu() const;
    QAction * identifierAction() const;
    QAction * compactModeAction() const;

Q_SIGNALS:
    void clickedSessionOff(QWidget *window);
    void clickedTakeScreenshot(QString hostName);

public Q_SLOTS:
    void onClickedMainButton();
    void onClickedPin();
    void onClickedAboutWorkplace();
    void onClickedDevices();
    void onClickedSendData();
    void onClickedConfig();
    void onClickedKeyboard();
    void onClickedMinimize();
    void onClickedTakeScreenshot();
    void onClickedSessionOff();
    void onToggledCompactMode(bool checked);

protected:
    /** Both log the toolbar's place in its window at debug level. */
    void moveEvent(QMoveEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;
    void createToolbar(QWidget *parent);
    void createDevicesMenu(QWidget *parent, ToolbarButton *button);
    void createSendDataMenu(QWidget *parent, ToolbarButton *button);
    void createAboutWorkplaceMenu(QWidget *parent, ToolbarButton *button);
    void createConfigMenu(QWidget *parent, ToolbarButton *button);
    void createKeyboardMenu(QWidget *parent, ToolbarButton *button);
    void settingUpConnections();

private:
    QWidget *parentWindow() const;
    QAction *viewerAction(const char *text) const;
    void openMenu(ToolbarMenu *menu);
    void logGeometry() const;
    void triggerViewerAction(const char *text);
    void applySavedPosition(const QPoint &saved);

    const ViewerActionLookup *m_actions;
    bool m_minimized = false;
    int m_buttonWidth = 52;
    int m_buttonHeight = 52;
    int m_offsetX = 0;
    int m_offsetY = 0;
    WindowQuarter m_quarter = FirstQuasrter;
    QString m_hostName;
    Theme m_theme = WhiteTheme;
    QPointer<QScreen> m_headingTo;
    QPointer<QHBoxLayout> m_layout;
    QPointer<ToolbarMainButton> m_mainButton;
    QPointer<ToolbarButton> m_pin, m_info, m_devices, m_data, m_keyboard, m_settings, m_minimize, m_windowed,
        m_fullscreen, m_disconnect;
    QPointer<QWidget> m_endCap;
    QPointer<ToolbarMenu> m_aboutMenu, m_devicesMenu, m_sendDataMenu, m_keyboardMenu, m_configMenu;
    QPointer<QAction> m_identifierAction;
    QPointer<QAction> m_compactModeAction;
    bool m_fullscreenPlacement = false;
    PanelMode m_panelMode = Normal;
    int m_displayId = 0;
    int m_startUpX = -1;
    int m_startUpY = -1;
    int m_normalWidth = 0;
    int m_compactWidth = 0;
    /** Compact, or minimised, because the window was too narrow, not by the user's choice. */
    bool m_narrowCompact = false;
    bool m_narrowMinimized = false;
};
