#include <glib.h>
#include <string.h>

#include "log.h"
#include "shaper.h"

static int64_t (*shaper_clock) (void);

void
shaper_set_clock (int64_t (*now_ms) (void))
{
    shaper_clock = now_ms;
}

int64_t
time_in_milliseconds (void)
{
    if (shaper_clock != NULL)
        return shaper_clock ();
    return g_get_real_time () / 1000;
}

double
to_kB (int64_t bytes)
{
    return bytes / 1024.0;
}

const char *
shaper_channel_type_str (int type)
{
    static const char *const names[] = {
        NULL, "main", "display", "inputs", "cursor", "playback", "record",
        "tunnel", "smartcard", "usbredir", "port", "webdav",
    };
    if (type > 0 && type < (int) G_N_ELEMENTS (names))
        return names[type];
    return "undefined";
}

void
init_shaper_data (ShaperData *data)
{
    memset (data, 0, sizeof (*data));
    data->id = -1;
}

int
shaper (ShaperData *data, ShaperRegulatorFunc regulator, ShaperMethodFunc method, uint32_t n)
{
    ShaperError error = { 0, "" };
    int64_t now, elapsed;
    double rate;

    if (data->target_speed == 0)
        return -1;

    now = time_in_milliseconds ();
    if (data->cycle_start == 0)
        data->cycle_start = now;
    data->cycle_bytes += (uint64_t) n + SHAPER_CHUNK_OVERHEAD;

    /* Whole seconds once a second has passed; within the first second the
     * milliseconds, so the first chunks of a cycle get a finite rate. */
    elapsed = now - data->cycle_start;
    if (elapsed < 0)
        return -2;
    if (elapsed >= 1000)
        rate = (double) data->cycle_bytes / (double) (elapsed / 1000);
    else
        rate = (double) data->cycle_bytes * 1000.0 / (double) MAX (elapsed, 1);
    if (rate < 0)
        return -2;
    g_atomic_int_set (&data->current_speed, rate > G_MAXINT32 ? G_MAXINT32 : (int32_t) rate);

    spice_debug ("shaper[%s]::do: size: %u, current_speed: %.2f kb/sec, target_speed: %.2f kb/sec, "
                 "regulator_value: %lld", data->meta, n, data->current_speed * 10 / 1024.0,
                 data->target_speed / 1024.0, (long long) data->regulator_value);

    if (regulator != NULL && regulator (data, &error) < 0)
        return -3;

    if (data->regulator_value >= 1 && data->target_speed != -1 && method != NULL) {
        int ret = method (data, &error);
        if (ret < 0) {
            spice_debug ("shaper::method error: (%d): %s", error.code, error.text);
            return -4;
        }
    }
    return 0;
}

int
shaper_regulator (ShaperData *data, ShaperError *error)
{
    int64_t now;

    /* The delay follows the measured rate towards the target itself. */
    if (data->current_speed > data->target_speed) {
        data->regulator_value = MIN (data->regulator_value + SHAPER_REGULATOR_STEP_US,
                                     SHAPER_MAX_DELAY_US);
        g_debug ("shaper_regulator[%s]:: ++ send delay: %lld", data->meta,
                 (long long) data->regulator_value);
    } else if (data->current_speed < data->target_speed
               && data->regulator_value >= SHAPER_REGULATOR_STEP_US) {
        /* Down to no delay at all: a rate that needs less than one step per
         * chunk is reached by alternating between 0 and one step. */
        data->regulator_value -= SHAPER_REGULATOR_STEP_US;
        g_debug ("shaper_regulator[%s]:: -- send delay: %lld", data->meta,
                 (long long) data->regulator_value);
    }

    now = time_in_milliseconds ();
    if (now - data->cycle_start > SHAPER_CYCLE_MS) {
        g_debug ("shaper_regulator[%s]:: new measure cycle, current_speed: %.2f kb/sec, time: %ld",
                 data->meta, data->current_speed / 1024.0, (long) now);
        data->cycle_bytes = 0;
        data->cycle_start = now;
    }
    return 0;
}

int
shaper_method (ShaperData *data, ShaperError *error)
{
    if (data->regulator_value < 0) {
        error->code = -1;
        g_strlcpy (error->text, "negative delay", sizeof (error->text));
        return -1;
    }
    data->pending_delay = MIN (data->regulator_value, SHAPER_MAX_DELAY_US);
    return 0;
}

int64_t
shaper_take_delay (ShaperData *data)
{
    int64_t delay = data->pending_delay;
    data->pending_delay = 0;
    return delay;
}
