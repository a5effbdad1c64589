#include "usbdevicefilter.h"

#include "usbdevicefilterhelper.h"

#include <QList>
#include <QStringList>

QVector<UsbDeviceFilterRule> UsbDeviceFilter::parseRules(const QString &filter)
{
    QVector<UsbDeviceFilterRule> rules;
    const QStringList parts = filter.split(QLatin1Char('|'), Qt::KeepEmptyParts);
    for (const QString &part : parts) {
        const QStringList fields = part.split(QLatin1Char(','), Qt::KeepEmptyParts);
        if (fields.size() != 5)
            continue;
        int values[5];
        bool all = true;
        for (int i = 0; i < 5 && all; ++i)
            values[i] = UsbDeviceFilterHelper::readField(fields.at(i), &all);
        if (!all)
            continue;
        UsbDeviceFilterRule rule;
        rule.deviceClass = values[0];
        rule.vendor = values[1];
        rule.product = values[2];
        rule.version = values[3];
        rule.allow = values[4] != 0;
        rules.append(rule);
    }
    return rules;
}

bool UsbDeviceFilter::setRulesFromQString(const QString &filter)
{
    QVector<UsbDeviceFilterRule> rules = parseRules(filter);
    if (rules.isEmpty())
        return false;
    m_rules = std::move(rules);
    return true;
}

bool UsbDeviceFilter::applyRules(UsbDeviceIds ids, const UsbDeviceFilterInfo &info) const
{
    const QList<quint8> classes = info.classes.values();
    QVector<bool> allowed(classes.size(), false);
    for (const UsbDeviceFilterRule &rule : m_rules) {
        if ((rule.vendor != -1 && rule.vendor != ids.vid) || (rule.product != -1 && rule.product != ids.pid)
            || (rule.version != -1 && rule.version != info.version))
            continue;
        for (int i = 0; i < classes.size(); ++i) {
            if (rule.deviceClass == -1 || rule.deviceClass == classes.at(i))
                allowed[i] = rule.allow;
        }
    }
    for (bool a : allowed) {
        if (!a)
            return false;
    }
    return true;
}
