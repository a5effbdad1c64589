/* Credential store over libsecret (the freedesktop Secret Service). */
#include "platform/credentials.h"

#include <libsecret/secret.h>
#include <gio/gio.h>
#include <string.h>

#define BUS_TIMEOUT_MS 3000

static const SecretSchema *
credential_schema (void)
{
  static const SecretSchema schema = {
    "org.kestravon.Credential", SECRET_SCHEMA_NONE,
    {
      { "target", SECRET_SCHEMA_ATTRIBUTE_STRING },
      { NULL, 0 },
    },
    0, NULL, NULL, NULL, NULL, NULL, NULL, NULL
  };
  return &schema;
}

static void
set_error (char *error, size_t error_size, const char *what, const GError *err)
{
  if (error == NULL || error_size == 0)
    return;
  g_snprintf (error, error_size, "%s%s%s", what, err ? ": " : "", err ? err->message : "");
}

/* The collection the secrets go to: the user's default keyring, or another
 * alias named by KSTV_SECRET_COLLECTION ("session" keeps them in memory). */
static const char *
collection_alias (void)
{
  const char *alias = g_getenv ("KSTV_SECRET_COLLECTION");
  if (alias != NULL && *alias != '\0')
    return g_strcmp0 (alias, "session") == 0 ? SECRET_COLLECTION_SESSION : alias;
  return SECRET_COLLECTION_DEFAULT;
}

static gboolean
name_known (GDBusConnection *bus, const char *method, const char *name)
{
  g_autoptr (GError) err = NULL;
  g_autoptr (GVariant) reply = g_dbus_connection_call_sync (
      bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", method,
      g_strcmp0 (method, "NameHasOwner") == 0 ? g_variant_new ("(s)", name) : NULL,
      NULL, G_DBUS_CALL_FLAGS_NONE, BUS_TIMEOUT_MS, NULL, &err);
  if (reply == NULL)
    return FALSE;
  if (g_strcmp0 (method, "NameHasOwner") == 0)
    {
      gboolean has = FALSE;
      g_variant_get (reply, "(b)", &has);
      return has;
    }
  const char **names = NULL;
  gboolean found = FALSE;
  g_variant_get (reply, "(^a&s)", &names);
  for (const char **n = names; n != NULL && *n != NULL && !found; ++n)
    found = g_strcmp0 (*n, name) == 0;
  g_free (names);
  return found;
}

/* The target collection must exist and be unlocked: creating or unlocking
 * one asks the user through a prompt, which must never hold up the caller
 * (the client's GUI thread). 0 when usable, else a PLATFORM_CRED_* code. */
static int
check_collection (char *error, size_t error_size)
{
  g_autoptr (GError) err = NULL;
  const char *alias = collection_alias ();
  if (g_strcmp0 (alias, SECRET_COLLECTION_SESSION) == 0)
    return PLATFORM_CRED_OK;
  g_autoptr (SecretService) service = secret_service_get_sync (SECRET_SERVICE_NONE, NULL, &err);
  if (service == NULL)
    {
      set_error (error, error_size, "cannot reach the secret service", err);
      return PLATFORM_CRED_UNAVAILABLE;
    }
  g_autoptr (SecretCollection) collection =
      secret_collection_for_alias_sync (service, alias, SECRET_COLLECTION_NONE, NULL, &err);
  if (collection == NULL)
    {
      set_error (error, error_size, "the keyring does not exist", err);
      return PLATFORM_CRED_NOT_FOUND;
    }
  if (secret_collection_get_locked (collection))
    {
      set_error (error, error_size, "the keyring is locked", NULL);
      return PLATFORM_CRED_ERROR;
    }
  return PLATFORM_CRED_OK;
}

int
platform_credentials_available (void)
{
  g_autoptr (GError) err = NULL;
  const char *address = g_getenv ("DBUS_SESSION_BUS_ADDRESS");
  /* Without an address GIO would try to autolaunch a bus through X11. */
  if (address == NULL || *address == '\0')
    return 0;
  g_autoptr (GDBusConnection) bus = g_bus_get_sync (G_BUS_TYPE_SESSION, NULL, &err);
  if (bus == NULL)
    return 0;
  return name_known (bus, "NameHasOwner", "org.freedesktop.secrets")
         || name_known (bus, "ListActivatableNames", "org.freedesktop.secrets");
}

int
platform_credentials_store (const char *target, const char *label, const char *secret,
                            char *error, size_t error_size)
{
  g_autoptr (GError) err = NULL;
  g_return_val_if_fail (target != NULL && secret != NULL, PLATFORM_CRED_ERROR);
  if (!platform_credentials_available ())
    {
      set_error (error, error_size, "no secret service on this session", NULL);
      return PLATFORM_CRED_UNAVAILABLE;
    }
  int rc = check_collection (error, error_size);
  if (rc != PLATFORM_CRED_OK)
    return rc == PLATFORM_CRED_NOT_FOUND ? PLATFORM_CRED_ERROR : rc;
  if (!secret_password_store_sync (credential_schema (), collection_alias (),
                                   label ? label : target, secret, NULL, &err,
                                   "target", target, NULL))
    {
      set_error (error, error_size, "cannot store the secret", err);
      return PLATFORM_CRED_ERROR;
    }
  return PLATFORM_CRED_OK;
}

int
platform_credentials_lookup (const char *target, char **secret, char *error, size_t error_size)
{
  g_autoptr (GError) err = NULL;
  g_return_val_if_fail (target != NULL && secret != NULL, PLATFORM_CRED_ERROR);
  *secret = NULL;
  if (!platform_credentials_available ())
    {
      set_error (error, error_size, "no secret service on this session", NULL);
      return PLATFORM_CRED_UNAVAILABLE;
    }
  int rc = check_collection (error, error_size);
  if (rc != PLATFORM_CRED_OK)
    return rc;
  gchar *found = secret_password_lookup_sync (credential_schema (), NULL, &err,
                                              "target", target, NULL);
  if (err != NULL)
    {
      set_error (error, error_size, "cannot read the secret", err);
      return PLATFORM_CRED_ERROR;
    }
  if (found == NULL)
    return PLATFORM_CRED_NOT_FOUND;
  *secret = g_strdup (found);
  secret_password_free (found);
  return PLATFORM_CRED_OK;
}

int
platform_credentials_delete (const char *target, char *error, size_t error_size)
{
  g_autoptr (GError) err = NULL;
  g_return_val_if_fail (target != NULL, PLATFORM_CRED_ERROR);
  if (!platform_credentials_available ())
    {
      set_error (error, error_size, "no secret service on this session", NULL);
      return PLATFORM_CRED_UNAVAILABLE;
    }
  int rc = check_collection (error, error_size);
  if (rc != PLATFORM_CRED_OK)
    return rc;
  gboolean removed = secret_password_clear_sync (credential_schema (), NULL, &err,
                                                 "target", target, NULL);
  if (err != NULL)
    {
      set_error (error, error_size, "cannot remove the secret", err);
      return PLATFORM_CRED_ERROR;
    }
  return removed ? PLATFORM_CRED_OK : PLATFORM_CRED_NOT_FOUND;
}

void
platform_credentials_free (char *secret)
{
  if (secret == NULL)
    return;
  memset (secret, 0, strlen (secret));
  g_free (secret);
}
