#ifndef KSTV_CORE_WORKPLACETRANSPORT_H
#define KSTV_CORE_WORKPLACETRANSPORT_H

#include <QMetaType>
#include <QString>

/** One transport (protocol) a workplace can be opened with; value type. */
class WorkplaceTransport
{
public:
    WorkplaceTransport() = default;
    WorkplaceTransport(const QString &id, const QString &name, const QString &type)
        : m_id(id), m_name(name), m_type(type)
    {
    }

    QString id() const { return m_id; }
    QString name() const { return m_name; }
    QString type() const { return m_type; }

    bool operator==(const WorkplaceTransport &o) const
    {
        return m_id == o.m_id && m_name == o.m_name && m_type == o.m_type;
    }
    bool operator!=(const WorkplaceTransport &o) const { return !(*this == o); }

private:
    QString m_id;
    QString m_name;
    QString m_type;
};

Q_DECLARE_METATYPE(WorkplaceTransport)

#endif
