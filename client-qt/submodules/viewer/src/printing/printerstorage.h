#pragma once

#include <QMap>
#include <QMutex>
#include <QPair>
#include <QStringList>
#include <QString>
#include <QVector>

/**
 * The local printers with the user's offered flag each, under the session's
 * enable policy. Shared by the GUI thread and the print worker's thread;
 * every operation but getEnablePolicy takes the lock.
 */
class PrinterStorage {
public:
    // A fixed underlying type: a value read from elsewhere may be any int,
    // and policyFromValue decides what it means.
    enum EnablePolicy : int { AllDisabled = 0, AllEnabled = 1, PerPrinter = 2 };

    /** The policy of a number; an unknown one is the most restrictive. */
    static EnablePolicy policyFromValue(int value);
    /** The policy of the "enable-printer" setting: empty is PerPrinter, 0, 1
     *  and 2 are themselves, anything else is AllDisabled. */
    static EnablePolicy policyFromSetting(const QString &text);

    /** An unknown @p policy counts as AllDisabled. */
    explicit PrinterStorage(EnablePolicy policy);

    EnablePolicy getEnablePolicy() const { return m_policy; }
    bool getIsEnabled(const QString &name) const;
    /** Refreshes the map from the local printer list; flags are kept, and a
     *  withdrawn printer stays withdrawn while it is not listed. */
    void update();
    /** Merges (name, offered) pairs, as the printers dialog returns them. */
    void update(const QVector<QPair<QString, bool>> &list);
    QVector<QPair<QString, bool>> toVector() const;

    /** Sets the printers as a listing would report them (for update()):
     *  offered printers not listed drop out, withdrawn ones stay. */
    void updateFrom(const QStringList &names);

private:
    bool isEnabledLocked(const QString &simplified) const;
    void mergeLocked(const QVector<QPair<QString, bool>> &list);

    QMap<QString, bool> m_printers;
    EnablePolicy m_policy;
    mutable QMutex m_mutex;
};
