#ifndef KSTV_CORE_WORKPLACEGROUP_H
#define KSTV_CORE_WORKPLACEGROUP_H

#include <QMetaType>
#include <QString>

/** A group of workplaces as the broker lists it; value type. */
class WorkplaceGroup
{
public:
    WorkplaceGroup() = default;

    QString id() const { return m_id; }
    QString name() const { return m_name; }
    int priority() const { return m_priority; }
    QString comments() const { return m_comments; }
    QString imgId() const { return m_imgId; }
    QString imgUrl() const { return m_imgUrl; }

    void setId(const QString &v) { m_id = v; }
    void setName(const QString &v) { m_name = v; }
    void setPriority(int v) { m_priority = v; }
    void setComments(const QString &v) { m_comments = v; }
    void setImgId(const QString &v) { m_imgId = v; }
    void setImgUrl(const QString &v) { m_imgUrl = v; }

    /** True when all six fields are equal. */
    bool operator==(const WorkplaceGroup &o) const
    {
        return m_id == o.m_id && m_name == o.m_name && m_priority == o.m_priority && m_comments == o.m_comments
               && m_imgId == o.m_imgId && m_imgUrl == o.m_imgUrl;
    }
    bool operator!=(const WorkplaceGroup &o) const { return !(*this == o); }

private:
    QString m_id;
    QString m_name;
    int m_priority = 0;
    QString m_comments;
    QString m_imgId;
    QString m_imgUrl;
};

Q_DECLARE_METATYPE(WorkplaceGroup)

#endif
