#include "pretty-toolbar.h"

#include "action-restrictions.h"
#include "application/prettytoolbarsettings.h"
#include "toolbar-button.h"
#include "toolbar-main-button.h"
#include "toolbar-menu.h"
#include "toolbar-style.h"

#include <liblog/log.hpp>

#include <QIcon>

namespace {

const QString kArt = QStringLiteral(":/icons/viewerDefaultTheme/scalable/recentToolbar/");

const char *const kStyleTemplate =
    "background: {background_color}; color: {text_color}; margin-left: 0px; padding-left: 0px;";

PrettyToolbar::Theme themeFromStyle(const QString &style)
{
    return style == QLatin1String("dark") ? PrettyToolbar::DarkTheme : PrettyToolbar::WhiteTheme;
}

} // namespace

PrettyToolbar::PrettyToolbar(QWidget *parent, const ViewerActionLookup *actions)
    : QWidget(parent)
    , m_actions(actions)
{
    m_theme = themeFromStyle(PrettyToolbarSettings().getStyle());
    createToolbar(parent);
    settingUpConnections();
    m_normalWidth = width();
}

ToolbarMainButton *PrettyToolbar::mainButton() const { return m_mainButton; }
ToolbarButton *PrettyToolbar::pinButton() const { return m_pin; }
ToolbarButton *PrettyToolbar::infoButton() const { return m_info; }
ToolbarButton *PrettyToolbar::devicesButton() const { return m_devices; }
ToolbarButton *PrettyToolbar::dataButton() const { return m_data; }
ToolbarButton *PrettyToolbar::keyboardButton() const { return m_keyboard; }
ToolbarButton *PrettyToolbar::settingsButton() const { return m_settings; }
ToolbarButton *PrettyToolbar::minimizeButton() const { return m_minimize; }
ToolbarButton *PrettyToolbar::windowedButton() const { return m_windowed; }
ToolbarButton *PrettyToolbar::fullscreenButton() const { return m_fullscreen; }
ToolbarButton *PrettyToolbar::disconnectButton() const { return m_disconnect; }
QWidget *PrettyToolbar::endCap() const { return m_endCap; }
ToolbarMenu *PrettyToolbar::aboutWorkplaceMenu() const { return m_aboutMenu; }
ToolbarMenu *PrettyToolbar::devicesMenu() const { return m_devicesMenu; }
ToolbarMenu *PrettyToolbar::sendDataMenu() const { return m_sendDataMenu; }
ToolbarMenu *PrettyToolbar::keyboardMenu() const { return m_keyboardMenu; }
ToolbarMenu *PrettyToolbar::configMenu() const { return m_configMenu; }
QAction *PrettyToolbar::identifierAction() const { return m_identifierAction; }
QAction *PrettyToolbar::compactModeAction() const { return m_compactModeAction; }

PrettyToolbar::~PrettyToolbar()
{
    saveAllSettings();
}

void PrettyToolbar::setThemeFromSettings()
{
    m_theme = themeFromStyle(PrettyToolbarSettings().getStyle());
}

QWidget *PrettyToolbar::parentWindow() const
{
    return dynamic_cast<QWidget *>(parent());
}

QAction *PrettyToolbar::viewerAction(const char *text) const
{
    return m_actions != nullptr ? m_actions->findAction(QString::fromLatin1(text)) : nullptr;
}

void PrettyToolbar::createToolbar(QWidget *parent)
{
    if (parent == nullptr)
        return;
    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Preferred);
    setFocusPolicy(Qt::NoFocus);

    m_mainButton = new ToolbarMainButton(kArt + QStringLiteral("icon_logo_kestravon_main_white_theme.svg"),
                                         kArt + QStringLiteral("icon_logo_kestravon_secondary_white_theme.svg"), this);
    m_mainButton->setSize(m_buttonWidth, m_buttonHeight);
    m_mainButton->setPathMainImageDark(kArt + QStringLiteral("icon_logo_kestravon_main_dark_theme.svg"));
    m_mainButton->setPathSecondaryImageDark(kArt + QStringLiteral("icon_logo_kestravon_secondary_dark_theme.svg"));

    auto makeButton = [this](const QString &text, const char *stem) {
        const QString base = kArt + QStringLiteral("icon_") + QLatin1String(stem);
        auto *button = new ToolbarButton(text, base + QStringLiteral("_white_theme.svg"),
                                         base + QStringLiteral("_dark_theme.svg"), this);
        button->setPathToImageWhiteSelected(base + QStringLiteral("_white_theme_selected.svg"));
        button->setPathToImageDarkSelected(base + QStringLiteral("_dark_theme_selected.svg"));
        button->setSize(m_buttonWidth, m_buttonHeight);
        button->setToolTip(text);
        return button;
    };
    m_pin = makeButton(tr("Pin"), "pin");
    m_pin->setCheckable(true);
    m_pin->setChecked(false);
    m_info = makeButton(tr("Info"), "answer");
    m_devices = makeButton(tr("Devices"), "devices");
    m_data = makeButton(tr("Data"), "send_data");
    m_keyboard = makeButton(tr("Keyboard"), "keyboard");
    m_settings = makeButton(tr("Settings"), "settings");
    // Untranslated names, for the log.
    m_info->setObjectName(QStringLiteral("info"));
    m_devices->setObjectName(QStringLiteral("devices"));
    m_data->setObjectName(QStringLiteral("data"));
    m_keyboard->setObjectName(QStringLiteral("keyboard"));
    m_settings->setObjectName(QStringLiteral("settings"));
    m_minimize = makeButton(tr("Minimize"), "minimize");
    m_windowed = makeButton(tr("Windowed"), "window_mode");
    m_fullscreen = makeButton(tr("Fullscreen"), "fullscreen_mode");
    m_disconnect = makeButton(tr("Disconnect"), "disconnect");

    m_endCap = new QWidget(this);
    m_endCap->setFixedWidth(22);
    m_endCap->setStyleSheet(QStringLiteral("border-top-right-radius: %1px;border-bottom-right-radius: %1px;").arg(22));

    m_layout = new QHBoxLayout();
    m_layout->setSizeConstraint(QLayout::SetFixedSize);
    m_layout->setSpacing(0);
    m_layout->setContentsMargins(0, 0, 0, 0);
    for (QWidget *w : {static_cast<QWidget *>(m_mainButton.data()), static_cast<QWidget *>(m_pin.data()),
                       static_cast<QWidget *>(m_info.data()), static_cast<QWidget *>(m_devices.data()),
                       static_cast<QWidget *>(m_data.data()), static_cast<QWidget *>(m_keyboard.data()),
                       static_cast<QWidget *>(m_settings.data())})
        m_layout->addWidget(w);
    createAboutWorkplaceMenu(parent, m_info);
    createDevicesMenu(parent, m_devices);
    createSendDataMenu(parent, m_data);
    createKeyboardMenu(parent, m_keyboard);
    createConfigMenu(parent, m_settings);
    m_layout->addWidget(m_minimize);
    m_layout->addWidget(m_fullscreen);
    m_layout->addWidget(m_windowed);
    m_fullscreen->hide();
    m_layout->addWidget(m_disconnect);
    m_layout->addWidget(m_endCap);

    updateStyle();
    // The size hint comes from the layout, so the layout goes in first; the style sheets
    // (fonts, paddings) are applied now, not at the first show, so that the sizes are final.
    setLayout(m_layout);
    ensurePolished();
    setMinimumSize(sizeHint());
    adjustSize();
}

void PrettyToolbar::createAboutWorkplaceMenu(QWidget *parent, ToolbarButton *button)
{
    if (parent == nullptr || button == nullptr)
        return;
    m_aboutMenu = new ToolbarMenu(this, parent);
    m_aboutMenu->setButton(button);
    m_identifierAction = new QAction(tr("VW identifier: hostname"), m_aboutMenu);
    m_aboutMenu->addAction(m_identifierAction);
    for (const char *text : {"Session statistics...", "Channel status...", "Support"}) {
        if (QAction *action = viewerAction(text)) {
            if (qstrcmp(text, "Support") == 0)
                action->setIcon(QIcon());
            m_aboutMenu->addAction(action);
        }
    }
}

void PrettyToolbar::createDevicesMenu(QWidget *parent, ToolbarButton *button)
{
    if (parent == nullptr || button == nullptr)
        return;
    m_devicesMenu = new ToolbarMenu(this, parent);
    m_devicesMenu->setButton(button);
    if (QAction *usb = viewerAction("USB redirection...")) {
        usb->setText(tr("USB devices"));
        m_devicesMenu->addAction(usb);
    }
    for (const char *text : {"WEB camera", "Microphone", "Printers redirection", "Smartcards"}) {
        if (QAction *action = viewerAction(text))
            m_devicesMenu->addAction(action);
    }
}

void PrettyToolbar::createSendDataMenu(QWidget *parent, ToolbarButton *button)
{
    if (parent == nullptr || button == nullptr)
        return;
    m_sendDataMenu = new ToolbarMenu(this, parent);
    m_sendDataMenu->setButton(button);
    if (QAction *to = viewerAction("Transfer file to VW...")) {
        to->setText(tr("Transferring files to a session"));
        m_sendDataMenu->addAction(to);
    }
    if (QAction *from = viewerAction("Transfer file from VW...")) {
        from->setText(tr("Transferring files from a session"));
        m_sendDataMenu->addAction(from);
    }
    for (const char *text : {"Folder redirection", "Clipboard"}) {
        if (QAction *action = viewerAction(text))
            m_sendDataMenu->addAction(action);
    }
}

void PrettyToolbar::createKeyboardMenu(QWidget *parent, ToolbarButton *button)
{
    if (parent == nullptr || button == nullptr)
        return;
    m_keyboardMenu = new ToolbarMenu(this, parent);
    m_keyboardMenu->setButton(button);
    m_keyboardMenu->setObjectName(QStringLiteral("keyboardMenu"));

    // A plain entry: it sends the guest's own shortcut for its on-screen keyboard and knows nothing
    // of whether the guest shows one, so it has no tick to show.
    auto *onScreen = new QAction(tr("On-screen keyboard"), m_keyboardMenu);
    if (QAction *winCtrlO = viewerAction("Win + Ctrl + O"))
        connect(onScreen, &QAction::triggered, winCtrlO, &QAction::triggered);
    m_keyboardMenu->addAction(onScreen);

    auto *shortcuts = new QAction(tr("Keyboard shortcuts"), m_keyboardMenu);
    shortcuts->setCheckable(true);
    shortcuts->setChecked(false);
    connect(shortcuts, &QAction::triggered, m_keyboardMenu.data(), &ToolbarMenu::onClickedShowMinimizableActions);
    m_keyboardMenu->addAction(shortcuts);

    if (QAction *cad = viewerAction("Ctrl + Alt + Delete"))
        m_keyboardMenu->addAction(cad);
    QStringList texts{QStringLiteral("Ctrl + Alt + Backspace")};
    for (int n = 1; n <= 12; ++n)
        texts << QStringLiteral("Ctrl + Alt + F%1").arg(n);
    texts << QStringLiteral("Ctrl + F1") << QStringLiteral("Ctrl + ?") << QStringLiteral("Shift + F11");
    for (const QString &text : texts) {
        QAction *action = m_actions != nullptr ? m_actions->findAction(text) : nullptr;
        if (action == nullptr)
            continue;
        m_keyboardMenu->addAction(action);
        m_keyboardMenu->addMinimizableAction(action);
    }
}

void PrettyToolbar::createConfigMenu(QWidget *parent, ToolbarButton *button)
{
    if (parent == nullptr || button == nullptr)
        return;
    m_configMenu = new ToolbarMenu(this, parent);
    m_configMenu->setButton(button);
    for (const char *text : {"Monitors", "Smooth display mode"}) {
        if (QAction *action = viewerAction(text))
            m_configMenu->addAction(action);
    }
    m_compactModeAction = new QAction(tr("Compact mode"), m_configMenu);
    m_compactModeAction->setCheckable(true);
    m_compactModeAction->setChecked(false);
    connect(m_compactModeAction.data(), &QAction::toggled, this, &PrettyToolbar::onToggledCompactMode);
    m_configMenu->addAction(m_compactModeAction);
    auto *screenshot = new QAction(tr("Take a screenshot"), m_configMenu);
    connect(screenshot, &QAction::triggered, this, &PrettyToolbar::onClickedTakeScreenshot);
    m_configMenu->addAction(screenshot);
}

void PrettyToolbar::settingUpConnections()
{
    if (m_mainButton)
        connect(m_mainButton.data(), &QAbstractButton::clicked, this, &PrettyToolbar::onClickedMainButton);
    const std::pair<ToolbarButton *, void (PrettyToolbar::*)()> clicks[] = {
        {m_pin, &PrettyToolbar::onClickedPin},
        {m_info, &PrettyToolbar::onClickedAboutWorkplace},
        {m_devices, &PrettyToolbar::onClickedDevices},
        {m_data, &PrettyToolbar::onClickedSendData},
        {m_keyboard, &PrettyToolbar::onClickedKeyboard},
        {m_settings, &PrettyToolbar::onClickedConfig},
        {m_minimize, &PrettyToolbar::onClickedMinimize},
        {m_disconnect, &PrettyToolbar::onClickedSessionOff},
    };
    for (const auto &click : clicks) {
        if (click.first != nullptr)
            connect(click.first, &QAbstractButton::clicked, this, click.second);
    }
    if (m_windowed)
        connect(m_windowed.data(), &QAbstractButton::clicked, this, [this] { triggerViewerAction("Exit full screen"); });
    if (m_fullscreen)
        connect(m_fullscreen.data(), &QAbstractButton::clicked, this, [this] { triggerViewerAction("Full screen"); });
}

void PrettyToolbar::triggerViewerAction(const char *text)
{
    if (QAction *action = viewerAction(text))
        action->trigger();
}

void PrettyToolbar::updateStyle()
{
    const std::shared_ptr<IStyle> style = IStyle::forTheme(m_theme);
    QString sheet = QString::fromLatin1(kStyleTemplate);
    sheet.replace(QStringLiteral("{background_color}"), style->getBackgroundColor());
    sheet.replace(QStringLiteral("{text_color}"), style->getTextColor());
    setStyleSheet(sheet);
    updateStyleOfChildren();
}

void PrettyToolbar::updateStyleOfChildren()
{
    for (QObject *child : children()) {
        if (auto *main = qobject_cast<ToolbarMainButton *>(child)) {
            main->setTheme(m_theme);
            main->updateStyle();
        } else if (auto *button = qobject_cast<ToolbarButton *>(child)) {
            button->setTheme(m_theme);
            button->updateStyle();
        }
    }
    for (ToolbarMenu *menu : {m_aboutMenu.data(), m_devicesMenu.data(), m_sendDataMenu.data(), m_keyboardMenu.data(),
                              m_configMenu.data()}) {
        if (menu == nullptr)
            continue;
        menu->setTheme(m_theme);
        menu->updateStyle();
    }
}

void PrettyToolbar::setHostName(const QString &hostName)
{
    if (hostName != m_hostName)
        KSTV_LOG(LOG_DEBUG, "[toolbar] display %d: host name %s\n", m_displayId, hostName.toUtf8().constData());
    m_hostName = hostName;
    // An ampersand in the name is shown as itself, not taken as a mnemonic.
    if (m_identifierAction)
        m_identifierAction->setText(tr("VW identifier: %1").arg(QString(hostName).replace(QLatin1Char('&'),
                                                                                           QStringLiteral("&&"))));
}

void PrettyToolbar::setFullscreenMode(bool fullscreen)
{
    if (m_minimized)
        return;
    ToolbarButton *hide = fullscreen ? m_fullscreen.data() : m_windowed.data();
    ToolbarButton *show = fullscreen ? m_windowed.data() : m_fullscreen.data();
    if (show != nullptr && show->isHidden())
        KSTV_LOG(LOG_DEBUG, "[toolbar] display %d: %s\n", m_displayId, fullscreen ? "full screen" : "window mode");
    if (hide != nullptr)
        hide->hide();
    if (show != nullptr)
        show->show();
    // The two buttons differ in width: the toolbar takes its new size now, so that the
    // placement that follows a window's resize sees it.
    adjustSize();
}

void PrettyToolbar::logGeometry() const
{
    KSTV_LOG(LOG_DEBUG, "[toolbar] display %d: at %d,%d size %dx%d, device pixel ratio %.4f\n", m_displayId, x(), y(),
             width(), height(), devicePixelRatioF());
    // Where each menu button is, for support (and the tests that click them).
    for (ToolbarButton *button : {m_info.data(), m_devices.data(), m_data.data(), m_keyboard.data(), m_settings.data()}) {
        if (button != nullptr && !button->isHidden())
            KSTV_LOG(LOG_DEBUG, "[toolbar] display %d: button %s centre %d\n", m_displayId,
                     button->objectName().toUtf8().constData(), button->geometry().center().x());
    }
}

void PrettyToolbar::moveEvent(QMoveEvent *event)
{
    QWidget::moveEvent(event);
    logGeometry();
}

void PrettyToolbar::resizeEvent(QResizeEvent *event)
{
    QWidget::resizeEvent(event);
    logGeometry();
}

void PrettyToolbar::setPanelMode(PanelMode mode)
{
    if (m_mainButton)
        m_mainButton->updateButtonMode(mode);
    for (QObject *child : children()) {
        if (auto *button = qobject_cast<ToolbarButton *>(child))
            button->updateButtonMode(mode);
    }
    adjustSize();
    if (m_disconnect)
        checkPositionAndMoveToolbar(m_disconnect->width(), m_disconnect->height());
    else
        checkPositionAndMoveToolbar(0, 0);
    m_panelMode = mode;
    if (mode == Normal)
        m_normalWidth = width();
    else
        m_compactWidth = width();
}

void PrettyToolbar::minimizeToolbar()
{
    for (QObject *child : children()) {
        if (auto *main = qobject_cast<ToolbarMainButton *>(child))
            main->setMinimizeMode(true);
        else if (auto *button = qobject_cast<ToolbarButton *>(child))
            button->hide();
    }
    if (m_endCap)
        m_endCap->hide();
    adjustSize();
}

void PrettyToolbar::expandToolbar()
{
    if (m_mainButton)
        m_mainButton->setMinimizeMode(false);
    if (m_endCap)
        m_endCap->show();
    for (QObject *child : children()) {
        auto *button = qobject_cast<ToolbarButton *>(child);
        if (button == nullptr)
            continue;
        if (m_fullscreenPlacement && button == m_fullscreen)
            continue;
        if (!m_fullscreenPlacement && button == m_windowed)
            continue;
        button->show();
    }
    adjustSize();
    checkPositionAndMoveToolbar(0, 0);
}

void PrettyToolbar::onClickedMainButton()
{
    QWidget *window = parentWindow();
    if (window == nullptr) {
        KSTV_LOG(LOG_ERROR, "[toolbar] parentWidget is nullptr. \n");
        return;
    }
    if (m_panelMode == Normal && m_normalWidth > window->width())
        return;
    if (m_panelMode == Compact && m_compactWidth > window->width())
        return;
    if (m_minimized)
        expandToolbar();
    else
        minimizeToolbar();
    m_minimized = !m_minimized;
    m_narrowMinimized = false;
    memorizePosition();
    saveMinimizePanel();
}

void PrettyToolbar::onClickedPin()
{
    if (!m_mainButton)
        return;
    m_mainButton->changeImage();
    saveFixedMainButton();
}

void PrettyToolbar::openMenu(ToolbarMenu *menu)
{
    if (menu == nullptr)
        return;
    menu->popupMenu();
}

void PrettyToolbar::onClickedAboutWorkplace() { openMenu(m_aboutMenu); }
void PrettyToolbar::onClickedDevices() { openMenu(m_devicesMenu); }
void PrettyToolbar::onClickedSendData() { openMenu(m_sendDataMenu); }
void PrettyToolbar::onClickedConfig() { openMenu(m_configMenu); }
void PrettyToolbar::onClickedKeyboard() { openMenu(m_keyboardMenu); }

void PrettyToolbar::onClickedMinimize()
{
    window()->showMinimized();
}

void PrettyToolbar::onClickedTakeScreenshot()
{
    Q_EMIT clickedTakeScreenshot(m_hostName);
}

void PrettyToolbar::onClickedSessionOff()
{
    Q_EMIT clickedSessionOff(window());
}

void PrettyToolbar::onToggledCompactMode(bool checked)
{
    QWidget *window = parentWindow();
    if (window == nullptr) {
        KSTV_LOG(LOG_ERROR, "[toolbar] parentWidget is nullptr. \n");
        return;
    }
    if (!checked && window->width() < m_normalWidth) {
        // Too narrow for the normal panel: it stays compact.
        if (m_compactModeAction)
            m_compactModeAction->setChecked(true);
        return;
    }
    m_narrowCompact = false;
    setPanelMode(checked ? Compact : Normal);
    savePanelMode();
}

void PrettyToolbar::setDisplayIdAndRestoreSettings(int displayId)
{
    m_displayId = displayId;
    restoreSettings();
}

void PrettyToolbar::restoreSettings()
{
    {
        PrettyToolbarSettings settings;
        if (settings.containsPanelMode(m_displayId)) {
            const PanelMode stored = settings.getPanelMode(m_displayId) == Compact ? Compact : Normal;
            if (stored != m_panelMode) {
                setPanelMode(stored);
                if (m_compactModeAction)
                    m_compactModeAction->setChecked(stored == Compact);
            }
        }
    }
    {
        PrettyToolbarSettings settings;
        if (settings.containsMinimizePanel(m_displayId)) {
            const bool stored = settings.getMinimizePanel(m_displayId);
            if (stored != m_minimized) {
                m_minimized = stored;
                if (stored)
                    minimizeToolbar();
                else
                    expandToolbar();
            }
        }
    }
    if (!m_minimized && m_mainButton && m_pin) {
        PrettyToolbarSettings settings;
        if (settings.containsFixedMainButton(m_displayId)) {
            const bool stored = settings.getFixedMainButton(m_displayId);
            if (stored != m_mainButton->getFixed()) {
                m_mainButton->setFixed(stored);
                m_pin->setChecked(stored);
                m_pin->updateStyle();
                m_pin->changeImageToSelected();
            }
        }
    }
    PrettyToolbarSettings settings;
    if (settings.containsPosition(m_displayId))
        applySavedPosition(settings.getPosition(m_displayId));
}

void PrettyToolbar::saveAllSettings()
{
    savePosition();
    savePanelMode();
    saveMinimizePanel();
    saveFixedMainButton();
}

void PrettyToolbar::savePosition()
{
    QPoint position = pos();
    PrettyToolbarSettings().savePosition(position, m_displayId);
}

void PrettyToolbar::savePanelMode()
{
    // A form taken for a narrow window is not the user's choice.
    PrettyToolbarSettings().savePanelMode(int(m_narrowCompact ? Normal : m_panelMode), m_displayId);
}

void PrettyToolbar::saveMinimizePanel()
{
    PrettyToolbarSettings().saveMinimizePanel(m_minimized && !m_narrowMinimized, m_displayId);
}

void PrettyToolbar::saveFixedMainButton()
{
    if (m_mainButton)
        PrettyToolbarSettings().saveFixedMainButton(m_mainButton->getFixed(), m_displayId);
}
