// Base of every Qt wrapper of a SPICE library GObject.
#ifndef VIEWER_SPICE_QSPICEOBJECT_H
#define VIEWER_SPICE_QSPICEOBJECT_H

#include <QObject>

typedef struct _GObject GObject;

/**
 * Holds the wrapped GObject without a reference of its own: whoever creates
 * the wrapper keeps the object alive. When the library disposes the object
 * first, the pointer becomes null and gobjectDisposed() is emitted; a wrapper
 * whose pointer is null must not be asked for properties.
 *
 * Property access is meant for the GLib main-loop thread.
 */
class QSpiceObject : public QObject
{
    Q_OBJECT
public:
    QSpiceObject(void *gobject, QObject *parent = nullptr);
    ~QSpiceObject() override;

    GObject *gobject() const { return m_gobject; }

    /** Instantiated for bool, QString and QStringList. */
    template <typename T>
    T getGProperty(const char *name) const;
    /** Instantiated for QString (empty is set as "", never NULL) and QStringList. */
    template <typename T>
    void setGProperty(const char *name, const T &value);

    static void onGobjectDispose(void *data, GObject *where);

Q_SIGNALS:
    void gobjectDisposed();

protected:
    GObject *m_gobject = nullptr;
};

#endif
