#include "printerstorage.h"
#include "localprinters.h"
#include "printprotocolactionshelper.h"

#include <QStringList>

PrinterStorage::EnablePolicy PrinterStorage::policyFromValue(int value)
{
    switch (value) {
    case AllEnabled:
        return AllEnabled;
    case PerPrinter:
        return PerPrinter;
    default:
        return AllDisabled;
    }
}

PrinterStorage::EnablePolicy PrinterStorage::policyFromSetting(const QString &text)
{
    if (text.isEmpty())
        return PerPrinter;
    bool isNumber = false;
    const int value = text.toInt(&isNumber);
    return isNumber ? policyFromValue(value) : AllDisabled;
}

PrinterStorage::PrinterStorage(EnablePolicy policy)
    : m_policy(policyFromValue(int(policy)))
{
}

bool PrinterStorage::isEnabledLocked(const QString &simplified) const
{
    switch (m_policy) {
    case AllEnabled:
        return true;
    case PerPrinter:
        return m_printers.value(simplified, true);
    default:
        return false;
    }
}

bool PrinterStorage::getIsEnabled(const QString &name) const
{
    QMutexLocker lock(&m_mutex);
    return isEnabledLocked(name.simplified());
}

void PrinterStorage::mergeLocked(const QVector<QPair<QString, bool>> &list)
{
    for (const auto &pair : list)
        m_printers.insert(pair.first, pair.second);
}

void PrinterStorage::updateFrom(const QStringList &names)
{
    QMutexLocker lock(&m_mutex);
    QVector<QPair<QString, bool>> list;
    for (const QString &raw : names) {
        const QString name = raw.simplified();
        list.append({name, isEnabledLocked(name)});
    }
    // The user's refusals are kept by name: a withdrawn printer that drops
    // out of one listing (a queue deleted and added again, a network queue
    // coming and going) is still withdrawn when it comes back. Only offered
    // printers that are gone leave the map.
    for (auto it = m_printers.begin(); it != m_printers.end();) {
        if (it.value())
            it = m_printers.erase(it);
        else
            ++it;
    }
    mergeLocked(list);
}

void PrinterStorage::update()
{
    bool listed = false;
    QStringList names;
    for (const auto &p : PrintProtocolActionsHelper::enumeratePrinters(
             "Updating printer storage error while getting the number printers", LocalPrinters::Wait(), &listed))
        names.append(p.name);
    // A listing that failed tells nothing about the printers: the user's
    // choices stay as they are.
    if (listed)
        updateFrom(names);
}

void PrinterStorage::update(const QVector<QPair<QString, bool>> &list)
{
    QMutexLocker lock(&m_mutex);
    mergeLocked(list);
}

QVector<QPair<QString, bool>> PrinterStorage::toVector() const
{
    QMutexLocker lock(&m_mutex);
    QVector<QPair<QString, bool>> out;
    for (auto it = m_printers.cbegin(); it != m_printers.cend(); ++it)
        out.append({it.key(), it.value()});
    return out;
}
