/* Bandwidth shaper: measures a sender's byte rate and regulates a delay
 * after each chunk, and the controller that splits a session's allowed
 * speed among its channels and reports it to the server.
 *
 * The shaper never sleeps: the method it runs records the delay the sender
 * owes (capped at SHAPER_MAX_DELAY_US) and the sender waits it out with a
 * main-loop timer. */
#ifndef ORVA_COMMON_SHAPER_H
#define ORVA_COMMON_SHAPER_H

#include <stdint.h>
#include <glib.h>

G_BEGIN_DECLS

/* Longest delay a sender owes after one chunk. */
#define SHAPER_MAX_DELAY_US G_GINT64_CONSTANT (5000000)
/* Step by which the regulator moves the delay. */
#define SHAPER_REGULATOR_STEP_US G_GINT64_CONSTANT (25000)
/* A measurement cycle ends at the first regulation after this long. */
#define SHAPER_CYCLE_MS 10000
/* Bytes counted per chunk on top of its payload. */
#define SHAPER_CHUNK_OVERHEAD 80
/* Slots of the controller. */
#define SHAPER_CONTROLLER_SLOTS 44

typedef struct ShaperData {
    int32_t id;
    int32_t type;
    int32_t target_speed;     /* bytes per second; 0 disables, -1 measures only */
    int32_t active;           /* counts in the split while > 0 */
    char meta[256];
    int32_t current_speed;    /* last measured rate (atomic) */
    int64_t cycle_start;      /* wall clock, ms; 0 before the first chunk */
    uint64_t cycle_bytes;
    int64_t regulator_value;  /* microseconds */
    int64_t pending_delay;    /* microseconds the sender owes, set by the method */
} ShaperData;

typedef struct ShaperError {
    int32_t code;
    char text[256];
} ShaperError;

typedef int (*ShaperRegulatorFunc) (ShaperData *data, ShaperError *error);
typedef int (*ShaperMethodFunc) (ShaperData *data, ShaperError *error);

void init_shaper_data (ShaperData *data);
/* Accounts one chunk of n bytes; 0, or -1 (target 0), -2 (negative rate),
 * -3 (regulator failed), -4 (method failed). */
int shaper (ShaperData *data, ShaperRegulatorFunc regulator, ShaperMethodFunc method, uint32_t n);
/* The file-copy regulator and method. */
int shaper_regulator (ShaperData *data, ShaperError *error);
int shaper_method (ShaperData *data, ShaperError *error);
/* Takes the delay the last chunk left owing, in microseconds (0 when none). */
int64_t shaper_take_delay (ShaperData *data);

const char *shaper_channel_type_str (int type);
double to_kB (int64_t bytes);
int64_t time_in_milliseconds (void);
/* Replaces the wall clock (tests and benchmarks); NULL restores it. */
void shaper_set_clock (int64_t (*now_ms) (void));

/* ---- controller: one reference-counted object per session ---- */

typedef struct ShaperController ShaperController;
/* Called on the controller's main context with the session speed and the
 * measured local speed, in bytes per second. */
typedef void (*ShaperSenderFunc) (gpointer user_data, int session_speed, int local_speed);

ShaperController *shaper_controller_new (GMainContext *context);
ShaperController *shaper_controller_ref (ShaperController *ctl);
void shaper_controller_unref (ShaperController *ctl);
/* 0, -4 without controller, -2 when the worker thread cannot be made. */
int shaper_controller_start (ShaperController *ctl);
void shaper_controller_stop (ShaperController *ctl);
gboolean shaper_controller_is_running (ShaperController *ctl);
void shaper_controller_set_sender (ShaperController *ctl, ShaperSenderFunc sender, gpointer user_data);
/* 0, -3 duplicate id and type, -4 no controller or record. */
int shaper_controller_add_channel (ShaperController *ctl, ShaperData *data);
/* 0, -4 no controller or not registered. */
int shaper_controller_remove_channel (ShaperController *ctl, int id, int type);
int shaper_controller_set_session_speed (ShaperController *ctl, int session_speed, int remote_speed);
void shaper_controller_get_speeds (ShaperController *ctl, int *session_speed, int *remote_speed,
                                   int *local_speed);
/* Reports sent so far. */
guint shaper_controller_get_reports (ShaperController *ctl);
/* One pass of the worker: measures, re-splits when over budget, queues the
 * report on the main context. */
void shaper_controller_check (ShaperController *ctl);

G_END_DECLS

#endif
