/* SpiceSmartcardManager: the process-wide card emulator (libcacard), its
 * reader and card events as GObject signals, and the software reader whose
 * emulated card is made from three certificates. */
#ifndef SPICE_SMARTCARD_MANAGER_H
#define SPICE_SMARTCARD_MANAGER_H

#include <glib-object.h>
#include <libcacard.h>

G_BEGIN_DECLS

#define SPICE_TYPE_SMARTCARD_MANAGER (spice_smartcard_manager_get_type ())
#define SPICE_SMARTCARD_MANAGER(obj) \
  (G_TYPE_CHECK_INSTANCE_CAST ((obj), SPICE_TYPE_SMARTCARD_MANAGER, SpiceSmartcardManager))
#define SPICE_IS_SMARTCARD_MANAGER(obj) (G_TYPE_CHECK_INSTANCE_TYPE ((obj), SPICE_TYPE_SMARTCARD_MANAGER))

/* The boxed type of a libcacard reader (VReader), referenced and released
 * with libcacard's own functions. */
#define SPICE_TYPE_SMARTCARD_READER (spice_smartcard_reader_get_type ())

typedef struct _SpiceSmartcardManager SpiceSmartcardManager;
typedef struct _SpiceSmartcardManagerClass SpiceSmartcardManagerClass;
typedef struct _SpiceSmartcardManagerPrivate SpiceSmartcardManagerPrivate;

struct _SpiceSmartcardManager {
  GObject parent;
  SpiceSmartcardManagerPrivate *priv;
};

struct _SpiceSmartcardManagerClass {
  GObjectClass parent_class;

  /* signals, main context */
  void (*reader_added) (SpiceSmartcardManager *manager, VReader *reader);
  void (*reader_removed) (SpiceSmartcardManager *manager, VReader *reader);
  void (*card_inserted) (SpiceSmartcardManager *manager, VReader *reader);
  void (*card_removed) (SpiceSmartcardManager *manager, VReader *reader);

  gchar _spice_reserved[10 * sizeof (void *)];
};

GType spice_smartcard_manager_get_type (void);
GType spice_smartcard_reader_get_type (void);

/* The manager of the process, created on first use. Not a new reference. */
SpiceSmartcardManager *spice_smartcard_manager_get (void);
/* A new list of references to the emulator's current readers, in its order;
 * release each with g_boxed_free (SPICE_TYPE_SMARTCARD_READER, ...) and the
 * list with g_list_free. */
GList *spice_smartcard_manager_get_readers (SpiceSmartcardManager *manager);
/* The emulated card of the software reader, inserted or removed. */
gboolean spice_smartcard_manager_insert_card (SpiceSmartcardManager *manager);
gboolean spice_smartcard_manager_remove_card (SpiceSmartcardManager *manager);

/* TRUE for the software reader ("Spice Software Smartcard"). */
gboolean spice_smartcard_reader_is_software (VReader *reader);
/* Only for the software reader: inserts or removes its emulated card. */
gboolean spice_smartcard_reader_insert_card (VReader *reader);
gboolean spice_smartcard_reader_remove_card (VReader *reader);

G_END_DECLS

#endif
