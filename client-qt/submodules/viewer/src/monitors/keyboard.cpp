#include "keyboard.h"

#include <QList>
#include <QMutex>
#include <QPointer>
#include <QSocketNotifier>
#include <QTimerEvent>

#include <liblog/log.h>

#include <X11/XKBlib.h>
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

namespace keyboard {

namespace {

struct LockKey {
    KeyboardLock lock;
    const char *indicator;
    KeySym keysym;
    quint32 scanCode;
};

// Press order when several locks change.
const LockKey lockKeys[] = {
    {ScrollLock, "Scroll Lock", XK_Scroll_Lock, 0x46},
    {NumLock, "Num Lock", XK_Num_Lock, 0x45},
    {CapsLock, "Caps Lock", XK_Caps_Lock, 0x3A},
};

// The viewer's own connection to the X server for keyboard state, separate from Qt's.
class HookHandler
{
public:
    HookHandler()
    {
        int major = XkbMajorVersion, minor = XkbMinorVersion, error = 0, event = 0, reason = 0;
        m_display = XkbOpenDisplay(nullptr, &m_xkbEvent, &error, &major, &minor, &reason);
        if (!m_display) {
            KSTV_LOG(LOG_INFO, "keyboard: no X display with XKB, keyboard layouts are not followed \n");
            return;
        }
        (void)event;
        XkbSelectEventDetails(m_display, XkbUseCoreKbd, XkbStateNotify, XkbGroupStateMask, XkbGroupStateMask);
        XFlush(m_display);
        XkbStateRec state;
        if (XkbGetState(m_display, XkbUseCoreKbd, &state) == Success)
            m_lastGroup = state.group;
    }
    ~HookHandler()
    {
        delete m_notifier;
        if (m_display)
            XCloseDisplay(m_display);
    }

    Display *display() const { return m_display; }

    void registerWatcher(KeyboardLayoutWatcher *watcher)
    {
        QMutexLocker lock(&m_mutex);
        m_watchers.append(watcher);
        if (m_display && !m_notifier) {
            m_notifier = new QSocketNotifier(ConnectionNumber(m_display), QSocketNotifier::Read);
            QObject::connect(m_notifier, &QSocketNotifier::activated, [this]() { readEvents(); });
        }
    }
    bool unregisterWatcher(KeyboardLayoutWatcher *watcher)
    {
        QMutexLocker lock(&m_mutex);
        return m_watchers.removeAll(watcher) > 0;
    }

    // The group setKeyboardLayout() asked for: its switch is not reported back.
    void expectOwnSwitch(int group)
    {
        QMutexLocker lock(&m_mutex);
        m_ownGroup = group;
    }

    void readEvents()
    {
        if (!m_display)
            return;
        while (XPending(m_display) > 0) {
            XEvent event;
            XNextEvent(m_display, &event);
            if (event.type != m_xkbEvent)
                continue;
            auto *xkb = reinterpret_cast<XkbEvent *>(&event);
            if (xkb->any.xkb_type == XkbStateNotify && (xkb->state.changed & XkbGroupStateMask))
                onGroupChanged(xkb->state.group);
        }
    }

private:
    void onGroupChanged(int group)
    {
        QMutexLocker lock(&m_mutex);
        if (group == m_ownGroup) {
            m_ownGroup = -1;
            m_lastGroup = group;
            return;
        }
        if (group == m_lastGroup)
            return;
        const QVector<HostKeyboardLayout> layouts = hostKeyboardLayouts();
        if (group < 0 || group >= layouts.size() || layouts[group].getName().isEmpty()
            || layouts[group].getCountry().isEmpty()) {
            KSTV_LOG(LOG_INFO,
                     "layoutChangeHandler: the language has not been changed. Language and country has not been "
                     "defined. Group = %d \n",
                     group);
            return;
        }
        m_lastGroup = group;
        const HostKeyboardLayout &layout = layouts[group];
        KSTV_LOG(LOG_INFO, "layoutChangeHandler: the language has been changed. name = %s country = %s \n",
                 qPrintable(layout.getName()), qPrintable(layout.getCountry()));
        for (auto it = m_watchers.begin(); it != m_watchers.end();) {
            if (it->isNull()) {
                it = m_watchers.erase(it);
                continue;
            }
            (*it)->scheduleSendKeyboardLayout(0, layout.getCountry(), layout.getName());
            ++it;
        }
    }

    QMutex m_mutex{QMutex::Recursive};
    Display *m_display = nullptr;
    int m_xkbEvent = 0;
    QSocketNotifier *m_notifier = nullptr;
    QList<QPointer<KeyboardLayoutWatcher>> m_watchers;
    int m_lastGroup = -1;
    int m_ownGroup = -1;
};

Q_GLOBAL_STATIC(HookHandler, hookHandler)

Display *xDisplay()
{
    return hookHandler()->display();
}

bool indicatorOn(Display *display, const char *name)
{
    Bool on = False;
    const Atom atom = XInternAtom(display, name, False);
    if (!XkbGetNamedIndicator(display, atom, nullptr, &on, nullptr, nullptr))
        return false;
    return on;
}

// The layout codes of the groups, from the root window's XKB rule names
// ("evdev\0pc105\0us,ru\0,\0grp:alt_shift_toggle").
QStringList groupLayoutCodes(Display *display)
{
    const Atom property = XInternAtom(display, "_XKB_RULES_NAMES", True);
    if (property == None)
        return {};
    Atom type = None;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char *data = nullptr;
    if (XGetWindowProperty(display, DefaultRootWindow(display), property, 0, 1024, False, XA_STRING, &type, &format,
                           &count, &after, &data) != Success || !data)
        return {};
    const QList<QByteArray> fields = QByteArray(reinterpret_cast<const char *>(data), int(count)).split('\0');
    XFree(data);
    if (fields.size() < 3)
        return {};
    return QString::fromLatin1(fields[2]).split(QLatin1Char(','));
}

QString firstWord(const QString &text)
{
    return text.split(QLatin1Char(' ')).value(0);
}

} // namespace

KeyboardLocks getKeyboardLocks()
{
    KeyboardLocks locks;
    Display *display = xDisplay();
    if (!display)
        return locks;
    for (const LockKey &key : lockKeys)
        if (indicatorOn(display, key.indicator))
            locks |= key.lock;
    return locks;
}

QVector<quint32> setKeyboardLocks(const KeyboardLocks &wanted)
{
    QVector<quint32> pressed;
    Display *display = xDisplay();
    if (!display)
        return pressed;
    const KeyboardLocks current = getKeyboardLocks();
    if (current == wanted)
        return pressed;
    for (const LockKey &key : lockKeys) {
        if (current.testFlag(key.lock) == wanted.testFlag(key.lock))
            continue;
        const KeyCode code = XKeysymToKeycode(display, key.keysym);
        if (code == 0)
            continue;
        XTestFakeKeyEvent(display, code, True, CurrentTime);
        XTestFakeKeyEvent(display, code, False, CurrentTime);
        XSync(display, False);
        pressed.append(key.scanCode);
        // Keymaps that bind no lock modifier to the key (Scroll Lock in most) leave the
        // indicator alone; it is then set directly.
        const bool on = wanted.testFlag(key.lock);
        if (indicatorOn(display, key.indicator) != on) {
            const Atom atom = XInternAtom(display, key.indicator, False);
            XkbSetNamedIndicator(display, atom, True, on ? True : False, False, nullptr);
            XSync(display, False);
        }
    }
    return pressed;
}

QMap<Qt::Key, bool> getLocksStates()
{
    const KeyboardLocks locks = getKeyboardLocks();
    return {{Qt::Key_CapsLock, locks.testFlag(CapsLock)},
            {Qt::Key_NumLock, locks.testFlag(NumLock)},
            {Qt::Key_ScrollLock, locks.testFlag(ScrollLock)}};
}

QVector<HostKeyboardLayout> hostKeyboardLayouts()
{
    QVector<HostKeyboardLayout> layouts;
    Display *display = xDisplay();
    if (!display)
        return layouts;
    XkbDescPtr desc = XkbAllocKeyboard();
    if (!desc)
        return layouts;
    const QStringList codes = groupLayoutCodes(display);
    if (XkbGetNames(display, XkbGroupNamesMask, desc) == Success && desc->names) {
        XkbGetControls(display, XkbGroupsWrapMask, desc);
        int groups = desc->ctrls ? desc->ctrls->num_groups : 0;
        if (groups <= 0)
            groups = XkbNumKbdGroups;
        for (int g = 0; g < groups && g < XkbNumKbdGroups; ++g) {
            const Atom atom = desc->names->groups[g];
            if (atom == None)
                break;
            char *name = XGetAtomName(display, atom);
            const QString groupName = name ? QString::fromUtf8(name) : QString();
            if (name)
                XFree(name);
            layouts.append(HostKeyboardLayout(groupName, codes.value(g).trimmed().toLower(), g));
        }
    }
    XkbFreeKeyboard(desc, 0, True);
    return layouts;
}

QSharedPointer<KeyboardLayout> getKeyboardLayout()
{
    auto layout = QSharedPointer<KeyboardLayout>::create();
    Display *display = xDisplay();
    if (!display)
        return layout;
    XkbStateRec state;
    if (XkbGetState(display, XkbUseCoreKbd, &state) != Success)
        return layout;
    const QVector<HostKeyboardLayout> layouts = hostKeyboardLayouts();
    if (state.group < layouts.size()) {
        layout->name = layouts[state.group].getName();
        layout->country = layouts[state.group].getCountry();
    }
    return layout;
}

HostKeyboardLayout chooseKeyboardLayout(const QVector<HostKeyboardLayout> &layouts, const QString &name,
                                        const QString &country)
{
    QVector<HostKeyboardLayout> candidates;
    for (const HostKeyboardLayout &layout : layouts) {
        if (layout.getCountry().toLower() != country)
            continue;
        if (name.contains(firstWord(layout.getName())) || layout.getName().contains(firstWord(name)))
            candidates.append(layout);
    }
    if (candidates.isEmpty()) {
        KSTV_LOG(LOG_INFO,
                 "findKeyboardLayout: The corresponding keyboard layout has not been found. name: %s country: %s) \n",
                 qPrintable(name), qPrintable(country));
        return HostKeyboardLayout();
    }
    if (candidates.size() == 1)
        return candidates.first();
    for (const HostKeyboardLayout &c : qAsConst(candidates))
        if (c.getName() == name)
            return c;
    for (const HostKeyboardLayout &c : qAsConst(candidates))
        if (c.getName().contains(QStringLiteral("\uFF08") + c.getCountry() + QLatin1Char(')'), Qt::CaseInsensitive))
            return c;
    HostKeyboardLayout shortest = candidates.first();
    for (const HostKeyboardLayout &c : qAsConst(candidates))
        if (c.getName().size() < shortest.getName().size())
            shortest = c;
    return shortest;
}

HostKeyboardLayout findKeyboardLayout(const QString &name, const QString &country)
{
    return chooseKeyboardLayout(hostKeyboardLayouts(), name, country);
}

bool setKeyboardLayout(const KeyboardLayout &layout)
{
    const HostKeyboardLayout found = findKeyboardLayout(layout.name, layout.country);
    Display *display = xDisplay();
    if (!found.isValid() || !display)
        return false;
    hookHandler()->expectOwnSwitch(found.getGroup());
    XkbLockGroup(display, XkbUseCoreKbd, unsigned(found.getGroup()));
    XSync(display, False);
    KSTV_LOG(LOG_INFO, "applyKeyboardLayout: keyboard layout has been changed. name: %s, country: %s \n",
             qPrintable(found.getName()), qPrintable(found.getCountry()));
    return true;
}

KeyboardLayoutWatcher::KeyboardLayoutWatcher(QObject *parent)
    : QObject(parent)
{
    hookHandler()->registerWatcher(this);
}

KeyboardLayoutWatcher::~KeyboardLayoutWatcher()
{
    if (!hookHandler.isDestroyed())
        hookHandler()->unregisterWatcher(this);
}

void KeyboardLayoutWatcher::scheduleSendKeyboardLayout(int group, const QString &country, const QString &name)
{
    stopSendKeyboardLayout();
    m_group = group;
    m_country = country;
    m_name = name;
    m_timerId = startTimer(200, Qt::CoarseTimer);
}

void KeyboardLayoutWatcher::executeSendKeyboardLayout()
{
    stopSendKeyboardLayout();
    Q_EMIT layoutSwitched(m_group, m_country, m_name);
}

void KeyboardLayoutWatcher::stopSendKeyboardLayout()
{
    if (m_timerId != 0) {
        killTimer(m_timerId);
        m_timerId = 0;
    }
}

void KeyboardLayoutWatcher::timerEvent(QTimerEvent *event)
{
    if (m_timerId != 0 && event->timerId() == m_timerId) {
        event->accept();
        executeSendKeyboardLayout();
        return;
    }
    QObject::timerEvent(event);
}

QVector<uint> sequenceKeys(const QVector<uint> &sequence)
{
    constexpr uint kExtendedPrefix = 0xE0;
    QVector<uint> keys;
    bool extended = false;
    for (uint code : sequence) {
        if (code == kExtendedPrefix) {
            extended = true;
            continue;
        }
        keys.append(extended && code < 0x100 ? code | 0x100 : code);
        extended = false;
    }
    return keys;
}

} // namespace keyboard
