/* SpiceSmartcardManager: one card emulator per process. libcacard's reader
 * and card events are picked up by a main-loop source and re-emitted as
 * GObject signals; the software reader's emulated card is inserted and
 * removed on request. */
#ifndef GETTEXT_PACKAGE
#define GETTEXT_PACKAGE "orva-client"
#endif
#include <string.h>
#include <glib/gi18n-lib.h>

#include "smartcard-manager-priv.h"
#include "spice-option.h"
#include "spice-session-priv.h"
#include "spice-util.h"

struct _SpiceSmartcardManagerPrivate {
  guint monitor_id;
  VReader *software_reader;
};

G_DEFINE_TYPE_WITH_PRIVATE (SpiceSmartcardManager, spice_smartcard_manager, G_TYPE_OBJECT)
G_DEFINE_BOXED_TYPE (VReader, spice_smartcard_reader, vreader_reference, vreader_free)

enum {
  SPICE_SMARTCARD_MANAGER_READER_ADDED,
  SPICE_SMARTCARD_MANAGER_READER_REMOVED,
  SPICE_SMARTCARD_MANAGER_CARD_INSERTED,
  SPICE_SMARTCARD_MANAGER_CARD_REMOVED,
  SPICE_SMARTCARD_MANAGER_LAST_SIGNAL,
};
static guint signals[SPICE_SMARTCARD_MANAGER_LAST_SIGNAL];

static void
spice_smartcard_manager_init (SpiceSmartcardManager *manager)
{
  manager->priv = spice_smartcard_manager_get_instance_private (manager);
}

static void
spice_smartcard_manager_finalize (GObject *object)
{
  SpiceSmartcardManagerPrivate *priv = SPICE_SMARTCARD_MANAGER (object)->priv;

  if (priv->monitor_id != 0) {
    g_source_remove (priv->monitor_id);
    priv->monitor_id = 0;
  }
  g_clear_pointer (&priv->software_reader, vreader_free);
  G_OBJECT_CLASS (spice_smartcard_manager_parent_class)->finalize (object);
}

static void
spice_smartcard_manager_class_init (SpiceSmartcardManagerClass *klass)
{
  GObjectClass *gobject_class = G_OBJECT_CLASS (klass);
  static const struct {
    const gchar *name;
    glong offset;
  } defs[] = {
    [SPICE_SMARTCARD_MANAGER_READER_ADDED] = { "reader-added", G_STRUCT_OFFSET (SpiceSmartcardManagerClass,
                                                                                 reader_added) },
    [SPICE_SMARTCARD_MANAGER_READER_REMOVED] = { "reader-removed", G_STRUCT_OFFSET (SpiceSmartcardManagerClass,
                                                                                     reader_removed) },
    [SPICE_SMARTCARD_MANAGER_CARD_INSERTED] = { "card-inserted", G_STRUCT_OFFSET (SpiceSmartcardManagerClass,
                                                                                   card_inserted) },
    [SPICE_SMARTCARD_MANAGER_CARD_REMOVED] = { "card-removed", G_STRUCT_OFFSET (SpiceSmartcardManagerClass,
                                                                                 card_removed) },
  };

  gobject_class->finalize = spice_smartcard_manager_finalize;
  for (guint i = 0; i < G_N_ELEMENTS (defs); i++)
    signals[i] = g_signal_new (defs[i].name, G_OBJECT_CLASS_TYPE (gobject_class), G_SIGNAL_RUN_FIRST,
                               (guint) defs[i].offset, NULL, NULL, NULL, G_TYPE_NONE, 1,
                               SPICE_TYPE_SMARTCARD_READER);
}

/* ------------------------------------------------------------------ */
/* the singleton */

static gpointer
manager_new (gpointer data)
{
  (void) data;
  return g_object_new (SPICE_TYPE_SMARTCARD_MANAGER, NULL);
}

SpiceSmartcardManager *
spice_smartcard_manager_get (void)
{
  static GOnce manager_once = G_ONCE_INIT;
  return SPICE_SMARTCARD_MANAGER (g_once (&manager_once, manager_new, NULL));
}

/* ------------------------------------------------------------------ */
/* emulator events, main context */

static gboolean
manager_handle_event (SpiceSmartcardManager *manager, VEvent *event)
{
  SpiceSmartcardManagerPrivate *priv = manager->priv;

  switch (event->type) {
  case VEVENT_READER_INSERT:
    if (spice_smartcard_reader_is_software (event->reader)) {
      if (priv->software_reader != NULL) {
        g_warn_if_fail (manager->priv->software_reader == NULL);
        vreader_free (priv->software_reader);
      }
      priv->software_reader = vreader_reference (event->reader);
    }
    SPICE_DEBUG ("smartcard: reader-added");
    g_signal_emit (manager, signals[SPICE_SMARTCARD_MANAGER_READER_ADDED], 0, event->reader);
    break;
  case VEVENT_READER_REMOVE:
    if (spice_smartcard_reader_is_software (event->reader)) {
      g_warn_if_fail (manager->priv->software_reader != NULL);
      g_clear_pointer (&priv->software_reader, vreader_free);
    }
    SPICE_DEBUG ("smartcard: reader-removed");
    g_signal_emit (manager, signals[SPICE_SMARTCARD_MANAGER_READER_REMOVED], 0, event->reader);
    break;
  case VEVENT_CARD_INSERT:
    SPICE_DEBUG ("smartcard: card-inserted");
    g_signal_emit (manager, signals[SPICE_SMARTCARD_MANAGER_CARD_INSERTED], 0, event->reader);
    break;
  case VEVENT_CARD_REMOVE:
    SPICE_DEBUG ("smartcard: card-removed");
    g_signal_emit (manager, signals[SPICE_SMARTCARD_MANAGER_CARD_REMOVED], 0, event->reader);
    break;
  default:
    break;
  }
  return TRUE;
}

/* The source owns at most one event fetched from the emulator and not yet
 * handed to the manager. It has no descriptor and no timeout: events are
 * taken whenever the main loop polls its sources. */
typedef struct {
  GSource parent;
  VEvent *pending_event;
} SmartcardSource;

typedef gboolean (*SmartcardSourceFunc) (SpiceSmartcardManager *manager, VEvent *event);

static gboolean
smartcard_source_prepare (GSource *source, gint *timeout)
{
  SmartcardSource *s = (SmartcardSource *) source;

  if (s->pending_event == NULL)
    s->pending_event = vevent_get_next_vevent ();
  *timeout = -1;
  return s->pending_event != NULL;
}

static gboolean
smartcard_source_check (GSource *source)
{
  gint timeout;
  return smartcard_source_prepare (source, &timeout);
}

static gboolean
smartcard_source_dispatch (GSource *source, GSourceFunc callback, gpointer user_data)
{
  SmartcardSource *s = (SmartcardSource *) source;
  SmartcardSourceFunc func = (SmartcardSourceFunc) (void (*) (void)) callback;

  g_return_val_if_fail (s->pending_event != NULL, G_SOURCE_CONTINUE);
  if (func != NULL && func (SPICE_SMARTCARD_MANAGER (user_data), s->pending_event)) {
    vevent_delete (s->pending_event);
    s->pending_event = NULL;
  }
  return G_SOURCE_CONTINUE;
}

static void
smartcard_source_finalize (GSource *source)
{
  SmartcardSource *s = (SmartcardSource *) source;
  g_clear_pointer (&s->pending_event, vevent_delete);
}

static GSourceFuncs smartcard_source_funcs = {
  smartcard_source_prepare,
  smartcard_source_check,
  smartcard_source_dispatch,
  smartcard_source_finalize,
  NULL,
  NULL,
};

static guint
manager_attach_source (SpiceSmartcardManager *manager)
{
  GSource *source = g_source_new (&smartcard_source_funcs, sizeof (SmartcardSource));
  guint id;

  g_source_set_name (source, "Smartcard event source");
  g_source_set_callback (source, (GSourceFunc) (void (*) (void)) manager_handle_event, manager, NULL);
  id = g_source_attach (source, NULL);
  g_source_unref (source);
  return id;
}

/* ------------------------------------------------------------------ */
/* emulator initialisation */

/* Characters that end a field of the emulator's options text: a name that
 * holds one cannot be given to it. */
static gboolean
options_field_ok (const gchar *text, const gchar *stops)
{
  return text != NULL && *text != '\0' && strpbrk (text, stops) == NULL && g_utf8_validate (text, -1, NULL);
}

G_GNUC_INTERNAL gchar *
spice_smartcard_manager_build_options (const gchar *db, const gchar *const *certificates, GError **error)
{
  g_return_val_if_fail (error == NULL || *error == NULL, NULL);

  if (certificates == NULL || g_strv_length ((gchar **) certificates) != 3)
    return NULL;
  for (guint i = 0; i < 3; i++) {
    if (!options_field_ok (certificates[i], ",()\"\n\r")) {
      g_set_error (error, SPICE_CLIENT_ERROR, SPICE_CLIENT_ERROR_FAILED,
                   _("The smart-card certificate name \"%s\" cannot be used"), certificates[i]);
      return NULL;
    }
  }
  if (db != NULL) {
    if (!options_field_ok (db, "\"\n\r")) {
      g_set_error (error, SPICE_CLIENT_ERROR, SPICE_CLIENT_ERROR_FAILED,
                   _("The smart-card certificate database \"%s\" cannot be used"), db);
      return NULL;
    }
    return g_strdup_printf ("db=\"%s\" use_hw=no soft=(,%s,CAC,,%s,%s,%s)", db, SPICE_SOFTWARE_READER_NAME,
                            certificates[0], certificates[1], certificates[2]);
  }
  return g_strdup_printf ("use_hw=no soft=(,%s,CAC,,%s,%s,%s)", SPICE_SOFTWARE_READER_NAME, certificates[0],
                          certificates[1], certificates[2]);
}

typedef struct {
  gchar *db;
  gchar **certificates;
} InitArgs;

static void
init_args_free (InitArgs *args)
{
  g_free (args->db);
  g_strfreev (args->certificates);
  g_free (args);
}

static gboolean
smartcard_manager_init (InitArgs *args, GCancellable *cancellable, GError **error)
{
  VCardEmulOptions *options = NULL;
  VCardEmulError emul_init_ret;
  VReaderList *readers;
  gboolean retval = FALSE;
  gchar *text;
  GError *local = NULL;

  SPICE_DEBUG ("smartcard_manager_init");

  text = spice_smartcard_manager_build_options (args->db, (const gchar *const *) args->certificates, &local);
  if (local != NULL) {
    g_propagate_error (error, local);
    goto end;
  }
  if (text != NULL) {
    options = vcard_emul_options (text);
    g_free (text);
    if (options == NULL) {
      g_set_error (error, SPICE_CLIENT_ERROR, SPICE_CLIENT_ERROR_FAILED, "vcard_emul_options() failed!");
      goto end;
    }
    if (g_cancellable_set_error_if_cancelled (cancellable, error))
      goto end;
  }

  SPICE_DEBUG ("vcard_emul_init");
  emul_init_ret = vcard_emul_init (options);
  if (emul_init_ret != VCARD_EMUL_OK && emul_init_ret != VCARD_EMUL_INIT_ALREADY_INITED) {
    g_set_error (error, SPICE_CLIENT_ERROR, SPICE_CLIENT_ERROR_FAILED, "Failed to initialize smartcard");
    goto end;
  }

  readers = vreader_get_reader_list ();
  if (readers != NULL) {
    VReaderListEntry *first = vreader_list_get_first (readers);
    if (first != NULL && vreader_list_get_next (first) != NULL)
      g_warning ("Multiple smartcard readers are plugged in, only the first one will be shared with the VM");
    vreader_list_delete (readers);
  }
  retval = TRUE;

end:
  SPICE_DEBUG ("smartcard_manager_init end: %d", retval);
  return retval;
}

/* Once per process; a run ended by cancellation before the emulator was
 * started does not count, so the next channel starts it. */
static GMutex init_lock;
static gboolean init_ran;

static void
smartcard_manager_init_thread (GTask *task, gpointer object, gpointer task_data, GCancellable *cancellable)
{
  InitArgs *args = task_data;
  GError *error = NULL;
  gboolean ok = TRUE;

  (void) object;
  g_mutex_lock (&init_lock);
  if (!init_ran) {
    ok = smartcard_manager_init (args, cancellable, &error);
    if (ok || !g_error_matches (error, G_IO_ERROR, G_IO_ERROR_CANCELLED))
      init_ran = TRUE;
  }
  g_mutex_unlock (&init_lock);
  if (ok)
    g_task_return_boolean (task, TRUE);
  else
    g_task_return_error (task, error);
}

G_GNUC_INTERNAL void
spice_smartcard_manager_init_async (SpiceSession *session, GCancellable *cancellable, GAsyncReadyCallback callback,
                                    gpointer user_data)
{
  GTask *task;
  InitArgs *args;

  g_return_if_fail (SPICE_IS_SESSION (session));

  task = g_task_new (session, cancellable, callback, user_data);
  g_task_set_source_tag (task, spice_smartcard_manager_init_async);
  /* the worker reads its own copy of the settings, not the live session */
  args = g_new0 (InitArgs, 1);
  g_object_get (session, "smartcard-db", &args->db, "smartcard-certificates", &args->certificates, NULL);
  g_task_set_task_data (task, args, (GDestroyNotify) init_args_free);
  g_task_run_in_thread (task, smartcard_manager_init_thread);
  g_object_unref (task);
}

G_GNUC_INTERNAL gboolean
spice_smartcard_manager_init_finish (SpiceSession *session, GAsyncResult *task, GError **error)
{
  SpiceSmartcardManager *manager;

  g_return_val_if_fail (SPICE_IS_SESSION (session), FALSE);
  g_return_val_if_fail (G_IS_TASK (task), FALSE);

  SPICE_DEBUG ("smartcard_manager_finish");
  manager = spice_smartcard_manager_get ();
  /* the source runs even when the emulator could not start */
  if (manager->priv->monitor_id == 0)
    manager->priv->monitor_id = manager_attach_source (manager);
  return g_task_propagate_boolean (G_TASK (task), error);
}

/* ------------------------------------------------------------------ */
/* readers and cards */

GList *
spice_smartcard_manager_get_readers (SpiceSmartcardManager *manager)
{
  VReaderList *readers;
  GList *list = NULL;

  g_return_val_if_fail (SPICE_IS_SMARTCARD_MANAGER (manager), NULL);

  readers = vreader_get_reader_list ();
  if (readers == NULL)
    return NULL;
  for (VReaderListEntry *e = vreader_list_get_first (readers); e != NULL; e = vreader_list_get_next (e)) {
    VReader *reader = vreader_list_get_reader (e);
    if (reader != NULL)
      list = g_list_prepend (list, reader);  /* the entry's reference is ours */
  }
  vreader_list_delete (readers);
  return g_list_reverse (list);
}

gboolean
spice_smartcard_reader_is_software (VReader *reader)
{
  g_return_val_if_fail (reader != NULL, FALSE);
  return g_strcmp0 (vreader_get_name (reader), SPICE_SOFTWARE_READER_NAME) == 0;
}

gboolean
spice_smartcard_reader_insert_card (VReader *reader)
{
  g_return_val_if_fail (spice_smartcard_reader_is_software (reader), FALSE);
  return vcard_emul_force_card_insert (reader) == VCARD_EMUL_OK;
}

gboolean
spice_smartcard_reader_remove_card (VReader *reader)
{
  g_return_val_if_fail (spice_smartcard_reader_is_software (reader), FALSE);
  return vcard_emul_force_card_remove (reader) == VCARD_EMUL_OK;
}

gboolean
spice_smartcard_manager_insert_card (SpiceSmartcardManager *manager)
{
  g_return_val_if_fail (SPICE_IS_SMARTCARD_MANAGER (manager), FALSE);
  g_return_val_if_fail (manager->priv->software_reader != NULL, FALSE);
  return spice_smartcard_reader_insert_card (manager->priv->software_reader);
}

gboolean
spice_smartcard_manager_remove_card (SpiceSmartcardManager *manager)
{
  g_return_val_if_fail (SPICE_IS_SMARTCARD_MANAGER (manager), FALSE);
  g_return_val_if_fail (manager->priv->software_reader != NULL, FALSE);
  return spice_smartcard_reader_remove_card (manager->priv->software_reader);
}
