#pragma once

#include <QFlags>
#include <QMap>
#include <QObject>
#include <QSharedPointer>
#include <QString>
#include <QVector>

/*
 * The host keyboard kept in step with the guest's: lock keys, the active layout, and a
 * watcher that reports layout switches 200 ms after the last one. On Linux this works
 * through XKB on the X display ($DISPLAY): layouts are the XKB groups, described by the
 * group name ("English (US)", "Russian") and the layout code of the group as country
 * ("us", "ru"); lock keys are the XKB indicators, pressed through XTest. Without an X
 * display nothing is read or changed.
 */
namespace keyboard {

enum KeyboardLock { ScrollLock = 1, NumLock = 2, CapsLock = 4 };
Q_DECLARE_FLAGS(KeyboardLocks, KeyboardLock)

struct KeyboardLayout {
    QString country;
    QString name;
};

/** One host layout: an XKB group with its name and country; group −1 when invalid. */
class HostKeyboardLayout
{
public:
    HostKeyboardLayout() = default;
    HostKeyboardLayout(const QString &name, const QString &country, int group)
        : m_name(name), m_country(country), m_group(group) {}
    const QString &getName() const { return m_name; }
    const QString &getCountry() const { return m_country; }
    int getGroup() const { return m_group; }
    bool isValid() const { return m_group >= 0; }

private:
    QString m_name;
    QString m_country;
    int m_group = -1;
};

KeyboardLocks getKeyboardLocks();
/** Toggles the locks that differ; returns the scan codes pressed, in press order. */
QVector<quint32> setKeyboardLocks(const KeyboardLocks &locks);
QMap<Qt::Key, bool> getLocksStates();
/** Never null; empty fields when the host reports no layout. */
QSharedPointer<KeyboardLayout> getKeyboardLayout();
/** Activates the host layout that matches; false when none does. */
bool setKeyboardLayout(const KeyboardLayout &layout);
/** The host's layouts in group order. */
QVector<HostKeyboardLayout> hostKeyboardLayouts();
HostKeyboardLayout findKeyboardLayout(const QString &name, const QString &country);
/** The best match for (name, country) among @p layouts; invalid when none matches. */
HostKeyboardLayout chooseKeyboardLayout(const QVector<HostKeyboardLayout> &layouts, const QString &name,
                                        const QString &country);

/**
 * The keys of a key sequence (a toolbar key combination) as set 1 scan codes of their own,
 * 0x100 added for the extended keys: an element 0xE0, the prefix byte of an extended key
 * that a sequence may carry before the code it extends, joins that code.
 */
QVector<uint> sequenceKeys(const QVector<uint> &sequence);

/**
 * Reports host layout switches as layoutSwitched(0, country, name), 200 ms after the last
 * one; switches made by setKeyboardLayout() are not reported.
 */
class KeyboardLayoutWatcher : public QObject
{
    Q_OBJECT
public:
    explicit KeyboardLayoutWatcher(QObject *parent = nullptr);
    ~KeyboardLayoutWatcher() override;

    void scheduleSendKeyboardLayout(int group, const QString &country, const QString &name);
    void executeSendKeyboardLayout();
    void stopSendKeyboardLayout();

Q_SIGNALS:
    void layoutSwitched(int group, QString country, QString name);

protected:
    void timerEvent(QTimerEvent *event) override;

private:
    int m_timerId = 0;
    int m_group = -1;
    QString m_country;
    QString m_name;
};

} // namespace keyboard

Q_DECLARE_OPERATORS_FOR_FLAGS(keyboard::KeyboardLocks)
