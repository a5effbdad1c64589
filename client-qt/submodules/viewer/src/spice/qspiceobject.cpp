#include "qspiceobject.h"

#include <QStringList>

#include <glib-object.h>

QSpiceObject::QSpiceObject(void *gobject, QObject *parent)
    : QObject(parent)
    , m_gobject(static_cast<GObject *>(gobject))
{
    if (m_gobject != nullptr)
        g_object_weak_ref(m_gobject, reinterpret_cast<GWeakNotify>(&QSpiceObject::onGobjectDispose), this);
}

QSpiceObject::~QSpiceObject()
{
    if (m_gobject != nullptr)
        g_object_weak_unref(m_gobject, reinterpret_cast<GWeakNotify>(&QSpiceObject::onGobjectDispose), this);
}

void QSpiceObject::onGobjectDispose(void *data, GObject *)
{
    if (data == nullptr)
        return;
    auto *self = static_cast<QSpiceObject *>(data);
    self->m_gobject = nullptr;
    Q_EMIT self->gobjectDisposed();
}

template <>
bool QSpiceObject::getGProperty<bool>(const char *name) const
{
    gboolean value = 0;
    g_object_get(m_gobject, name, &value, nullptr);
    return value != 0;
}

template <>
QString QSpiceObject::getGProperty<QString>(const char *name) const
{
    gchar *value = nullptr;
    g_object_get(m_gobject, name, &value, nullptr);
    if (value == nullptr)
        return QString();
    QString text = QString::fromUtf8(value);
    g_free(value);
    return text;
}

template <>
QStringList QSpiceObject::getGProperty<QStringList>(const char *name) const
{
    gchar **values = nullptr;
    g_object_get(m_gobject, name, &values, nullptr);
    QStringList list;
    if (values == nullptr)
        return list;
    const guint n = g_strv_length(values);
    for (guint i = 0; i < n; i++)
        list.append(QString::fromUtf8(values[i]));
    g_strfreev(values);
    return list;
}

template <>
void QSpiceObject::setGProperty<QString>(const char *name, const QString &value)
{
    const QByteArray utf8 = value.toUtf8();
    g_object_set(m_gobject, name, utf8.constData(), nullptr);
}

template <>
void QSpiceObject::setGProperty<QStringList>(const char *name, const QStringList &value)
{
    GStrvBuilder *builder = g_strv_builder_new();
    for (const QString &entry : value)
        g_strv_builder_add(builder, entry.toUtf8().constData());
    gchar **array = g_strv_builder_end(builder);
    g_object_set(m_gobject, name, array, nullptr);
    g_strfreev(array);
    g_strv_builder_unref(builder);
}
