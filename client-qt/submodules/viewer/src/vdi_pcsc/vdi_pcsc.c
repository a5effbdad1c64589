#include "vdi_pcsc.h"

#include "pcsc_exec.h"
#include "pcsc_proto.h"
#include "pcsc_util.h"

#include <liblog/log.h>
#include <winscard.h>

#include <pthread.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

typedef struct reader_ctx {
    char *name;
    uint8_t atr[MAX_ATR_SIZE];
    uint64_t atr_length;
    int available;
    int present;
    int slot;       /* -1: not forwarded */
} reader_ctx;

typedef struct slot_state {
    int id;
    int ctx;            /* bound context index, -1: none */
    int prev_ctx;
    int replaced;       /* the next request is rejected: the reader changed */
    pcsc_queue queue;
    pthread_t thread;
    pthread_cond_t cond;
    pcsc_slot_card card;
    char reader[256];   /* the name the card connection belongs to */
} slot_state;

/* One mutex guards contexts, bindings and queues; requests run outside it. */
static struct {
    int started;
    int interrupted;
    pcsc_options options;
    pcsc_ext_ctx_s ext;
    pthread_mutex_t mx;
    pthread_mutex_t channel_mx;
    pthread_mutex_t gui_mx;
    pthread_t reader_thread;
    SCARDCONTEXT context;
    char *tracked[PCSC_MAX_READERS];
    reader_ctx ctxs[PCSC_MAX_READERS];
    slot_state slots[PCSC_SLOT_COUNT];
    pcsc_receiver *receiver;
    /* Packets refused since the start, each kind logged by doublings
     * (pcsc_refusal_logged): for a slot that does not exist, beyond a
     * slot's queue, and those that do not unwrap. */
    uint32_t bad_slots;
    uint32_t queue_refusals;
    uint32_t bad_packets;
} lib = { .mx = PTHREAD_MUTEX_INITIALIZER, .channel_mx = PTHREAD_MUTEX_INITIALIZER,
          .gui_mx = PTHREAD_MUTEX_INITIALIZER };

static void
send_payload (uint16_t slot, const uint8_t *payload, size_t n)
{
    if (n > 65535)
        n = 0; /* does not fit a packet: handled by the caller as a reject */
    proto_pack pack = { 0 };
    pack.size = (uint32_t) size_of_proto_pack (&pack, (uint16_t) n);
    pack.slot = slot;
    pack.payload = (uint8_t *) payload;
    uint8_t *out = NULL;
    if (wrap_pack (&pack, &out) != 0) {
        KSTV_LOG (LOG_ERROR, "[pcsc] [%d] %s: error wrap packet\n", slot, "send_apdu_to_channel");
        return;
    }
    pthread_mutex_lock (&lib.channel_mx);
    if (lib.ext.write != NULL)
        lib.ext.write (&lib.ext, out, pack.size);
    else
        free (out);
    pthread_mutex_unlock (&lib.channel_mx);
}

static void
send_control (uint16_t slot, uint8_t code)
{
    send_payload (slot, &code, 1);
}

static void
sleep_ms (int ms)
{
    struct timespec ts = { ms / 1000, (long) (ms % 1000) * 1000000L };
    nanosleep (&ts, NULL);
}

static void
gui_event (void)
{
    pthread_mutex_lock (&lib.gui_mx);
    if (lib.ext.gui_event != NULL && lib.ext.gui_ctx != NULL)
        lib.ext.gui_event (lib.ext.gui_ctx);
    pthread_mutex_unlock (&lib.gui_mx);
}

/*
 * Called with lib.mx held: a reader that went away or was renamed rejects on
 * its slot and loses its binding, so a reader that later takes its position
 * is forwarded only when it is chosen itself.
 */
static void
drop_reader (int i)
{
    reader_ctx *ctx = &lib.ctxs[i];
    if (ctx->available && ctx->slot >= 0 && ctx->slot < (int) PCSC_SLOT_COUNT) {
        KSTV_LOG (LOG_INFO, "[pcsc] [%d] %s: disappeared reader\n", ctx->slot, "change_reader_count");
        send_control ((uint16_t) ctx->slot, CTRL_REJECT);
    }
    ctx->available = 0;
    ctx->present = 0;
    ctx->atr_length = 0;
    ctx->slot = -1;
    for (unsigned s = 0; s < PCSC_SLOT_COUNT; ++s) {
        if (lib.slots[s].ctx == i)
            lib.slots[s].ctx = -1;
    }
}

static void
scan_readers (void)
{
    DWORD size = 0;
    char *names = NULL;
    LONG rc = SCardListReaders (lib.context, NULL, NULL, &size);
    if (rc == SCARD_S_SUCCESS && size > 0 && (names = malloc (size)) != NULL)
        rc = SCardListReaders (lib.context, NULL, names, &size);
    const char *listed[64];
    size_t count = 0;
    if (rc == SCARD_S_SUCCESS && names != NULL) {
        for (const char *p = names; *p != '\0' && count < 64; p += strlen (p) + 1)
            listed[count++] = p;
    } else if (rc != SCARD_E_NO_READERS_AVAILABLE) {
        /* Without an answer from the service the readers keep their last
         * state and their bindings: a restarted service lists them again. */
        if (pcsc_service_error (rc) || rc == SCARD_E_INVALID_HANDLE) {
            if (lib.context != 0)
                SCardReleaseContext (lib.context);
            lib.context = 0;
            if (SCardEstablishContext (SCARD_SCOPE_SYSTEM, NULL, NULL, &lib.context) != SCARD_S_SUCCESS)
                lib.context = 0;
            else
                KSTV_LOG (LOG_ERROR, "[pcsc] %s: established context\n", "check_context");
        } else if (rc != SCARD_S_SUCCESS) {
            KSTV_LOG (LOG_ERROR, "[pcsc] SCardListReaders: (0x%lx) %s\n", (unsigned long) rc, pcsc_stringify_error (rc));
        }
        free (names);
        return;
    }

    SCARD_READERSTATE states[PCSC_MAX_READERS];
    int index[PCSC_MAX_READERS];
    int n = 0;
    pthread_mutex_lock (&lib.mx);
    pcsc_track_readers (lib.tracked, listed, count);
    for (int i = 0; i < PCSC_MAX_READERS; ++i) {
        reader_ctx *ctx = &lib.ctxs[i];
        if (lib.tracked[i] == NULL) {
            if (ctx->available || ctx->slot >= 0)
                drop_reader (i);
            continue;
        }
        if (ctx->name != NULL && strcmp (ctx->name, lib.tracked[i]) != 0)
            drop_reader (i);
        if (ctx->name == NULL || strcmp (ctx->name, lib.tracked[i]) != 0) {
            free (ctx->name);
            ctx->name = strdup (lib.tracked[i]);
        }
        memset (&states[n], 0, sizeof states[n]);
        states[n].szReader = ctx->name;
        states[n].dwCurrentState = SCARD_STATE_UNAWARE;
        index[n++] = i;
    }
    pthread_mutex_unlock (&lib.mx);

    int changed = 0;
    if (n > 0 && lib.context != 0 && SCardGetStatusChange (lib.context, 0, states, (DWORD) n) == SCARD_S_SUCCESS) {
        pthread_mutex_lock (&lib.mx);
        for (int k = 0; k < n; ++k) {
            reader_ctx *ctx = &lib.ctxs[index[k]];
            const int present = (states[k].dwEventState & SCARD_STATE_PRESENT) != 0
                                && (states[k].dwEventState & SCARD_STATE_MUTE) == 0;
            const uint64_t atr_length = present ? states[k].cbAtr : 0;
            if (!ctx->available || ctx->present != present || ctx->atr_length != atr_length
                || memcmp (ctx->atr, states[k].rgbAtr, (size_t) atr_length) != 0)
                changed = 1;
            ctx->available = 1;
            ctx->present = present;
            ctx->atr_length = atr_length;
            memcpy (ctx->atr, states[k].rgbAtr, (size_t) atr_length);
        }
        pthread_mutex_unlock (&lib.mx);
    }
    free (names);
    if (changed)
        gui_event ();
}

static void *
reader_thread_fun (void *arg)
{
    (void) arg;
    while (!__atomic_load_n (&lib.interrupted, __ATOMIC_ACQUIRE)) {
        scan_readers ();
        for (int i = 0; i < 5 && !__atomic_load_n (&lib.interrupted, __ATOMIC_ACQUIRE); ++i)
            sleep_ms (100);
    }
    return NULL;
}

static void
run_request (slot_state *slot, const uint8_t *bytes, uint32_t length)
{
    proto_pack pack = { 0 };
    const int rc = unwrap_pack (bytes, length, &pack);
    if (rc != PCSC_UNWRAP_OK) {
        uint32_t seen = 0;
        if (pcsc_refusal_logged (&lib.bad_packets, &seen))
            KSTV_LOG (LOG_ERROR, "[pcsc] %s: error unwrap packet (%d); %u such so far\n", "extract_apdu", rc, seen);
        send_control ((uint16_t) slot->id, CTRL_REJECT);
        return;
    }
    pthread_mutex_lock (&lib.mx);
    const int ctx = slot->ctx;
    const int replaced = slot->replaced;
    slot->replaced = 0;
    char reader[256] = "";
    if (ctx >= 0 && lib.ctxs[ctx].available && lib.ctxs[ctx].name != NULL)
        snprintf (reader, sizeof reader, "%s", lib.ctxs[ctx].name);
    pthread_mutex_unlock (&lib.mx);

    if (strcmp (reader, slot->reader) != 0) {
        pcsc_card_disconnect (&slot->card);
        memcpy (slot->reader, reader, sizeof reader);
    }
    if (replaced || reader[0] == '\0') {
        send_control ((uint16_t) slot->id, CTRL_REJECT);
        free (pack.payload);
        return;
    }
    if (!pcsc_card_context (&slot->card, slot->id, &lib.interrupted)) {
        free (pack.payload);
        return; /* stopping */
    }
    slot->card.reader = slot->reader;
    const size_t n = pack.size - PCSC_PACK_OVERHEAD;
    /* An APDU sent over a connection made before the service went away
     * belongs to a card session the restart ended (the card was reset): it
     * is refused so that the server side starts over. Anything else did
     * not depend on that session and is run once more on a fresh context. */
    const int repeatable = n == 1 || !slot->card.connected;
    uint8_t *answer = NULL;
    size_t answer_length = 0;
    int status = pcsc_execute (&slot->card, pack.payload, n, &answer, &answer_length);
    if (slot->card.service_lost) {
        pcsc_card_renew (&slot->card, slot->id);
        if (repeatable && pcsc_card_context (&slot->card, slot->id, &lib.interrupted)) {
            free (answer);
            answer = NULL;
            answer_length = 0;
            status = pcsc_execute (&slot->card, pack.payload, n, &answer, &answer_length);
        }
    }
    if (status != 0)
        send_control ((uint16_t) slot->id, CTRL_REJECT);
    else if (answer_length > 65535)
        send_control ((uint16_t) slot->id, CTRL_REJECT);
    else
        send_payload ((uint16_t) slot->id, answer, answer_length);
    free (answer);
    free (pack.payload);
    if (slot->card.service_lost)
        pcsc_card_renew (&slot->card, slot->id);
}

static void *
transmit_thread_fun (void *arg)
{
    slot_state *slot = arg;
    pthread_mutex_lock (&lib.mx);
    for (;;) {
        while (slot->queue.head == NULL && !lib.interrupted)
            pthread_cond_wait (&slot->cond, &lib.mx);
        if (lib.interrupted)
            break;
        pcsc_queued *item = pcsc_queue_pop (&slot->queue);
        pthread_mutex_unlock (&lib.mx);
        run_request (slot, item->bytes, item->length);
        free (item);
        pthread_mutex_lock (&lib.mx);
    }
    pcsc_queue_clear (&slot->queue);
    pthread_mutex_unlock (&lib.mx);
    pcsc_card_disconnect (&slot->card);
    if (slot->card.context != 0)
        SCardReleaseContext (slot->card.context);
    slot->card.context = 0;
    return NULL;
}

static void
push_pack_for_scard (void *user, const uint8_t *packet, uint32_t length)
{
    (void) user;
    const uint16_t id = (uint16_t) ((packet[4] << 8) | packet[5]);
    uint32_t seen = 0;
    if (id >= PCSC_SLOT_COUNT) {
        if (pcsc_refusal_logged (&lib.bad_slots, &seen))
            KSTV_LOG (LOG_ERROR, "[pcsc] [%d] %s: BAD SLOT; %u such so far\n", id, "push_pack_for_scard", seen);
        send_control (id, CTRL_REJECT);
        return;
    }
    pthread_mutex_lock (&lib.mx);
    slot_state *slot = &lib.slots[id];
    const int rc = pcsc_queue_push (&slot->queue, packet, length);
    if (rc != PCSC_QUEUE_OK) {
        pthread_mutex_unlock (&lib.mx);
        if (rc == PCSC_QUEUE_FULL) {
            if (pcsc_refusal_logged (&lib.queue_refusals, &seen))
                KSTV_LOG (LOG_ERROR, "[pcsc] [%d] %s: %u packets wait for the slot, packet refused; %u such so far\n",
                          id, "push_pack_for_scard", (unsigned) PCSC_QUEUE_MAX, seen);
        } else {
            KSTV_LOG (LOG_CRITICAL, "[pcsc] %s: malloc: not enough memory\n", "push_pack_for_scard");
        }
        send_control (id, CTRL_REJECT);
        return;
    }
    pthread_cond_signal (&slot->cond);
    pthread_mutex_unlock (&lib.mx);
}

int
start_pcsc (const pcsc_options *options, const pcsc_ext_ctx_s *ext)
{
    if (__atomic_load_n (&lib.started, __ATOMIC_ACQUIRE))
        return 1;
    KSTV_LOG (LOG_INFO, "[pcsc] %s verbose=%s\n", "start_pcsc", options && options->verbose ? "true" : "false");
    if (SCardEstablishContext (SCARD_SCOPE_SYSTEM, NULL, NULL, &lib.context) != SCARD_S_SUCCESS) {
        KSTV_LOG (LOG_ERROR, "[pcsc] SCardEstablishContext failed\n");
        return 0;
    }
    lib.receiver = malloc (sizeof *lib.receiver);
    if (lib.receiver == NULL) {
        SCardReleaseContext (lib.context);
        return 0;
    }
    pcsc_receiver_init (lib.receiver, push_pack_for_scard, NULL);
    lib.bad_slots = lib.queue_refusals = lib.bad_packets = 0;
    pcsc_exec_reset_counts ();
    if (options != NULL)
        lib.options = *options;
    pthread_mutex_lock (&lib.channel_mx);
    lib.ext.channel_ctx = ext ? ext->channel_ctx : NULL;
    lib.ext.write = ext ? ext->write : NULL;
    pthread_mutex_unlock (&lib.channel_mx);
    for (int i = 0; i < PCSC_MAX_READERS; ++i) {
        memset (&lib.ctxs[i], 0, sizeof lib.ctxs[i]);
        lib.ctxs[i].slot = -1;
    }
    lib.interrupted = 0;
    int ok = pthread_create (&lib.reader_thread, NULL, reader_thread_fun, NULL) == 0;
    int slots_started = 0;
    for (unsigned i = 0; ok && i < PCSC_SLOT_COUNT; ++i) {
        slot_state *slot = &lib.slots[i];
        memset (slot, 0, sizeof *slot);
        slot->id = (int) i;
        slot->ctx = slot->prev_ctx = -1;
        pthread_cond_init (&slot->cond, NULL);
        ok = pthread_create (&slot->thread, NULL, transmit_thread_fun, slot) == 0;
        slots_started += ok;
    }
    if (!ok) {
        KSTV_LOG (LOG_CRITICAL, "[pcsc] start_pcsc: a thread cannot be created\n");
        __atomic_store_n (&lib.started, 1, __ATOMIC_RELEASE);
        stop_pcsc ();
        return 0;
    }
    __atomic_store_n (&lib.started, 1, __ATOMIC_RELEASE);
    return 1;
}

void
stop_pcsc (void)
{
    if (!__atomic_exchange_n (&lib.started, 0, __ATOMIC_ACQ_REL))
        return;
    KSTV_LOG (LOG_INFO, "[pcsc] %s\n", "stop_pcsc");
    pthread_mutex_lock (&lib.mx);
    __atomic_store_n (&lib.interrupted, 1, __ATOMIC_RELEASE);
    for (unsigned i = 0; i < PCSC_SLOT_COUNT; ++i)
        pthread_cond_signal (&lib.slots[i].cond);
    pthread_mutex_unlock (&lib.mx);
    pthread_join (lib.reader_thread, NULL);
    for (unsigned i = 0; i < PCSC_SLOT_COUNT; ++i) {
        if (lib.slots[i].thread) {
            pthread_join (lib.slots[i].thread, NULL);
            pthread_cond_destroy (&lib.slots[i].cond);
        }
        memset (&lib.slots[i], 0, sizeof lib.slots[i]);
    }
    if (lib.context != 0)
        SCardReleaseContext (lib.context);
    lib.context = 0;
    pcsc_track_clear (lib.tracked);
    for (int i = 0; i < PCSC_MAX_READERS; ++i) {
        free (lib.ctxs[i].name);
        lib.ctxs[i].name = NULL;
    }
    free (lib.receiver);
    lib.receiver = NULL;
}

void
write_data_to_scard (const void *data, int length)
{
    if (length > 0 && lib.receiver != NULL && __atomic_load_n (&lib.started, __ATOMIC_ACQUIRE))
        push_data_for_scard (lib.receiver, data, (size_t) length);
}

int
pcsc_run_gui_event (const pcsc_ext_ctx_s *ext)
{
    pthread_mutex_lock (&lib.gui_mx);
    lib.ext.gui_ctx = ext ? ext->gui_ctx : NULL;
    lib.ext.gui_event = ext ? ext->gui_event : NULL;
    pthread_mutex_unlock (&lib.gui_mx);
    return 0;
}

int
pcsc_shutdown_gui_event (void)
{
    pthread_mutex_lock (&lib.gui_mx);
    lib.ext.gui_ctx = NULL;
    pthread_mutex_unlock (&lib.gui_mx);
    return 0;
}

pcsc_reader_info **
get_inf_readers (void)
{
    pcsc_reader_info **list = calloc (PCSC_MAX_READERS + 1, sizeof *list);
    if (list == NULL)
        return NULL;
    if (!__atomic_load_n (&lib.started, __ATOMIC_ACQUIRE))
        return list;
    size_t n = 0;
    pthread_mutex_lock (&lib.mx);
    for (int i = 0; i < PCSC_MAX_READERS; ++i) {
        const reader_ctx *ctx = &lib.ctxs[i];
        if (!ctx->available || ctx->name == NULL)
            continue;
        pcsc_reader_info *r = calloc (1, sizeof *r);
        if (r == NULL)
            continue;
        r->list_index = (uint32_t) n;
        r->ctx_index = (uint32_t) i;
        r->slot = ctx->slot;
        r->forwarded = ctx->slot >= 0;
        r->name = strdup (ctx->name);
        r->atr_length = ctx->atr_length;
        r->atr = ctx->atr_length ? malloc ((size_t) ctx->atr_length) : NULL;
        if (r->atr != NULL)
            memcpy (r->atr, ctx->atr, (size_t) ctx->atr_length);
        else
            r->atr_length = 0;
        list[n++] = r;
    }
    pthread_mutex_unlock (&lib.mx);
    return list;
}

void
free_info_readers (pcsc_reader_info **list)
{
    if (list == NULL)
        return;
    for (size_t i = 0; list[i] != NULL; ++i) {
        free (list[i]->name);
        free (list[i]->atr);
        free (list[i]);
    }
    free (list);
}

/*
 * The context that tracks the reader a snapshot record names, or -1 when that
 * reader is gone. Called with lib.mx held. A record is bound by its reader's
 * name: between the snapshot and the binding the reader may have been
 * unplugged and another one taken its place in the table.
 */
static int
find_ctx_by_name (const pcsc_reader_info *r)
{
    if (r->name == NULL)
        return -1;
    if (r->ctx_index < PCSC_MAX_READERS) {
        const reader_ctx *ctx = &lib.ctxs[r->ctx_index];
        if (ctx->available && ctx->name != NULL && strcmp (ctx->name, r->name) == 0)
            return (int) r->ctx_index;
    }
    for (int i = 0; i < PCSC_MAX_READERS; ++i) {
        const reader_ctx *ctx = &lib.ctxs[i];
        if (ctx->available && ctx->name != NULL && strcmp (ctx->name, r->name) == 0)
            return i;
    }
    return -1;
}

void
select_forward_readers (pcsc_reader_info **list)
{
    if (!__atomic_load_n (&lib.started, __ATOMIC_ACQUIRE) || list == NULL)
        return;
    pthread_mutex_lock (&lib.mx);
    for (unsigned s = 0; s < PCSC_SLOT_COUNT; ++s) {
        lib.slots[s].prev_ctx = lib.slots[s].ctx;
        lib.slots[s].ctx = -1;
    }
    for (size_t i = 0; list[i] != NULL; ++i) {
        const pcsc_reader_info *r = list[i];
        const int index = find_ctx_by_name (r);
        if (index < 0) {
            if (r->forwarded && r->slot >= 0)
                KSTV_LOG (LOG_ERROR, "[pcsc] %s: reader %s is gone, not forwarded\n", "select_readers",
                          r->name ? r->name : "(none)");
            continue;
        }
        reader_ctx *ctx = &lib.ctxs[index];
        if (!r->forwarded || r->slot < 0) {
            ctx->slot = -1;
            continue;
        }
        if (r->slot >= (int) PCSC_SLOT_COUNT) {
            KSTV_LOG (LOG_ERROR, "[pcsc] %s: Failed to found slot for %s\n", "select_readers", r->name);
            ctx->slot = -1;
            continue;
        }
        slot_state *slot = &lib.slots[r->slot];
        ctx->slot = r->slot;
        slot->ctx = index;
        if (slot->prev_ctx >= 0 && slot->prev_ctx != slot->ctx)
            slot->replaced = 1;
    }
    pthread_mutex_unlock (&lib.mx);
}

int
auto_forward_readers_by_filter (const char *filter, int firstSlot)
{
    filter_list *list = new_filter_list (filter);
    if (list == NULL)
        return firstSlot;
    pcsc_reader_info **snapshot = get_inf_readers ();
    const int next = pcsc_mark_by_filter (snapshot, list, firstSlot);
    select_forward_readers (snapshot);
    free_info_readers (snapshot);
    free_filter_list (list);
    return next;
}

int
auto_forward_readers_by_atr (const uint8_t *const *atrs, const uint64_t *atrLengths, const char *const *names,
                             size_t count, uint8_t *used, int firstSlot)
{
    pcsc_reader_info **snapshot = get_inf_readers ();
    const int next = pcsc_mark_by_atr (snapshot, atrs, atrLengths, names, count, used, firstSlot);
    select_forward_readers (snapshot);
    free_info_readers (snapshot);
    return next;
}

int
auto_forward_readers_by_prev_session (pcsc_reader_info *const *previous, int firstSlot)
{
    pcsc_reader_info **snapshot = get_inf_readers ();
    const int next = pcsc_mark_by_prev_session (snapshot, previous, firstSlot);
    select_forward_readers (snapshot);
    free_info_readers (snapshot);
    return next;
}
