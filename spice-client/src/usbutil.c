/* The usb.ids database: vendor and product names for device descriptions.
 * The file is read once per process; a file without vendors or products is
 * skipped for the next folder, and when none serves, no later call tries
 * again. */
#ifndef G_LOG_DOMAIN
#define G_LOG_DOMAIN "GOrva"
#endif
#ifndef GETTEXT_PACKAGE
#define GETTEXT_PACKAGE "orva-client"
#endif

#include <string.h>
#include <glib/gi18n-lib.h>

#include "usbutil.h"
#include "spice-util.h"

#define VENDOR_NAME_MAX 113
#define PRODUCT_NAME_MAX 125

typedef struct {
  guint16 product_id;
  gchar name[PRODUCT_NAME_MAX + 1];
} UsbIdsProduct;

typedef struct {
  UsbIdsProduct *product_info;
  int product_count;
  guint16 vendor_id;
  gchar name[VENDOR_NAME_MAX + 1];
} UsbIdsVendor;

static GMutex usbids_load_mutex;
static int usbids_vendor_count;  /* 0 before loading, -1 when loading failed */
static UsbIdsVendor *usbids_vendor_info;
static gchar **usbids_dirs;     /* NULL: the system data folders */

static gboolean
is_hex (gchar c)
{
  return g_ascii_isxdigit (c);
}

/* The hexadecimal number at the start of `s` and the name after white space,
 * cut to `max` characters. */
static guint16
parse_entry (const gchar *s, gchar *name, gsize max)
{
  gchar *end = NULL;
  guint64 id = g_ascii_strtoull (s, &end, 16);
  const gchar *n = end;

  while (*n == ' ' || *n == '\t')
    n++;
  g_strlcpy (name, n, max + 1);
  return (guint16) id;
}

/* TRUE when `line` belongs to the block of the vendor line before it. */
static gboolean
vendor_block_line (const gchar *line)
{
  return line[0] == '\0' || line[0] == '\t' || line[0] == '#';
}

static void
free_tables (void)
{
  for (int i = 0; i < usbids_vendor_count; i++)
    g_free (usbids_vendor_info[i].product_info);
  g_clear_pointer (&usbids_vendor_info, g_free);
}

static gboolean
load_file (const gchar *path)
{
  gchar *contents = NULL;
  gchar **lines;
  int vendors = 0, products = 0;

  if (!g_file_get_contents (path, &contents, NULL, NULL))
    return FALSE;
  lines = g_strsplit (contents, "\n", -1);
  g_free (contents);

  /* first pass: count */
  for (int i = 0; lines[i] != NULL;) {
    if (!(is_hex (lines[i][0]) && is_hex (lines[i][1]))) {
      i++;
      continue;
    }
    vendors++;
    for (i++; lines[i] != NULL && vendor_block_line (lines[i]); i++)
      if (lines[i][0] == '\t' && is_hex (lines[i][1]))
        products++;
  }
  if (vendors == 0 || products == 0) {
    g_strfreev (lines);
    return FALSE;
  }

  /* second pass: fill */
  usbids_vendor_info = g_new0 (UsbIdsVendor, vendors);
  usbids_vendor_count = 0;
  for (int i = 0; lines[i] != NULL;) {
    UsbIdsVendor *v;
    int first, count = 0;

    if (!(is_hex (lines[i][0]) && is_hex (lines[i][1]))) {
      i++;
      continue;
    }
    v = &usbids_vendor_info[usbids_vendor_count++];
    v->vendor_id = parse_entry (lines[i], v->name, VENDOR_NAME_MAX);
    first = ++i;
    for (; lines[i] != NULL && vendor_block_line (lines[i]); i++)
      if (lines[i][0] == '\t' && is_hex (lines[i][1]))
        count++;
    v->product_info = g_new0 (UsbIdsProduct, MAX (count, 1));
    for (int j = first; j < i; j++) {
      if (lines[j][0] == '\t' && is_hex (lines[j][1])) {
        UsbIdsProduct *p = &v->product_info[v->product_count++];
        p->product_id = parse_entry (lines[j] + 1, p->name, PRODUCT_NAME_MAX);
      }
    }
  }
  g_strfreev (lines);
  return TRUE;
}

static void
load_usbids (void)
{
  const gchar *const *dirs = usbids_dirs != NULL ? (const gchar *const *) usbids_dirs : g_get_system_data_dirs ();

  for (; dirs != NULL && *dirs != NULL; dirs++) {
    gchar *path = g_build_filename (*dirs, "hwdata", "usb.ids", NULL);
    gboolean ok = load_file (path);

    SPICE_DEBUG ("loading %s success: %s", path, spice_yes_no (ok));
    g_free (path);
    if (ok)
      return;
  }
  usbids_vendor_count = -1;
}

void
spice_usb_util_reset_usbids (const gchar *const *dirs)
{
  g_mutex_lock (&usbids_load_mutex);
  free_tables ();
  usbids_vendor_count = 0;
  g_strfreev (usbids_dirs);
  usbids_dirs = g_strdupv ((gchar **) dirs);
  g_mutex_unlock (&usbids_load_mutex);
}

void
spice_usb_util_get_device_strings (int bus, int address, int vendor_id, int product_id,
                                   gchar **manufacturer, gchar **product)
{
  g_return_if_fail (manufacturer != NULL);
  g_return_if_fail (product != NULL);
  *manufacturer = NULL;
  *product = NULL;

  g_mutex_lock (&usbids_load_mutex);
  if (usbids_vendor_count == 0)
    load_usbids ();
  g_mutex_unlock (&usbids_load_mutex);

  for (int i = 0; i < usbids_vendor_count; i++) {
    const UsbIdsVendor *v = &usbids_vendor_info[i];
    if (v->vendor_id != vendor_id)
      continue;
    if (v->name[0] != '\0')
      *manufacturer = g_strdup (v->name);
    for (int j = 0; j < v->product_count; j++) {
      if (v->product_info[j].product_id == product_id) {
        if (v->product_info[j].name[0] != '\0')
          *product = g_strdup (v->product_info[j].name);
        break;
      }
    }
    break;
  }

  if (*manufacturer == NULL)
    *manufacturer = g_strdup (_("USB"));
  if (*product == NULL)
    *product = g_strdup (_("Device"));
  g_strstrip (*manufacturer);
  g_strstrip (*product);
  /* "Acme" and "Acme Mouse" make "Acme Mouse", not "Acme Acme Mouse" */
  if (g_str_has_prefix (*product, *manufacturer) && strlen (*product) > strlen (*manufacturer)) {
    gchar *rest = g_strdup (*product + strlen (*manufacturer));
    g_free (*product);
    *product = g_strstrip (rest);
  }
}
