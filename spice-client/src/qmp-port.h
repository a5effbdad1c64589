/* SpiceQmpPort: the QEMU Machine Protocol with the virtual machine's
 * monitor over a SPICE port channel. */
#ifndef QMP_PORT_H
#define QMP_PORT_H

#include <gio/gio.h>
#include "channel-port.h"

G_BEGIN_DECLS

#define SPICE_TYPE_QMP_PORT (spice_qmp_port_get_type ())
#define SPICE_QMP_PORT(obj) (G_TYPE_CHECK_INSTANCE_CAST ((obj), SPICE_TYPE_QMP_PORT, SpiceQmpPort))
#define SPICE_IS_QMP_PORT(obj) (G_TYPE_CHECK_INSTANCE_TYPE ((obj), SPICE_TYPE_QMP_PORT))
#define SPICE_TYPE_QMP_STATUS (spice_qmp_status_get_type ())

typedef struct _SpiceQmpPort SpiceQmpPort;
typedef struct _SpiceQmpPortClass SpiceQmpPortClass;
typedef struct _SpiceQmpPortPrivate SpiceQmpPortPrivate;

struct _SpiceQmpPort {
  GObject parent;
  SpiceQmpPortPrivate *priv;
};

struct _SpiceQmpPortClass {
  GObjectClass parent_class;
};

typedef struct _SpiceQmpStatus {
  gint ref;
  gint version;
  gboolean running;
  gboolean singlestep;
  gchar *status;
} SpiceQmpStatus;

typedef enum {
  SPICE_QMP_PORT_VM_ACTION_QUIT,
  SPICE_QMP_PORT_VM_ACTION_RESET,
  SPICE_QMP_PORT_VM_ACTION_POWER_DOWN,
  SPICE_QMP_PORT_VM_ACTION_PAUSE,
  SPICE_QMP_PORT_VM_ACTION_CONTINUE,
  SPICE_QMP_PORT_VM_ACTION_LAST,
} SpiceQmpPortVmAction;

GType spice_qmp_port_get_type (void);
GType spice_qmp_status_get_type (void);

SpiceQmpPort *spice_qmp_port_get (SpicePortChannel *channel);
void spice_qmp_port_vm_action_async (SpiceQmpPort *self, SpiceQmpPortVmAction action, GCancellable *cancellable,
                                     GAsyncReadyCallback callback, gpointer user_data);
gboolean spice_qmp_port_vm_action_finish (SpiceQmpPort *self, GAsyncResult *result, GError **error);
void spice_qmp_port_query_status_async (SpiceQmpPort *self, GCancellable *cancellable, GAsyncReadyCallback callback,
                                        gpointer user_data);
SpiceQmpStatus *spice_qmp_port_query_status_finish (SpiceQmpPort *self, GAsyncResult *result, GError **error);
SpiceQmpStatus *spice_qmp_status_ref (SpiceQmpStatus *status);
void spice_qmp_status_unref (SpiceQmpStatus *status);

G_END_DECLS

#endif
