/*
 * The viewer's smart-card redirection library: one instance per process. It
 * watches the local readers (pcsclite), binds up to three of them to the slots
 * 0..2 of the session, and runs the requests the server side sends on the
 * "kstv_pcsc" port on one thread per slot.
 */
#ifndef KSTV_VDI_PCSC_H
#define KSTV_VDI_PCSC_H

#include "pcsc_forward.h"

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct pcsc_options {
    uint8_t verbose;
    uint8_t reserved[7];
} pcsc_options;

typedef struct pcsc_ext_ctx_s pcsc_ext_ctx_s;
struct pcsc_ext_ctx_s {
    void *channel_ctx;
    void *gui_ctx;
    /* Takes ownership of @p data (malloc'ed; released with free). */
    void (*write)(pcsc_ext_ctx_s *ctx, void *data, size_t size);
    void (*gui_event)(void *gui_ctx);
};

/* 1 started (or already running), 0 failed. */
int start_pcsc(const pcsc_options *options, const pcsc_ext_ctx_s *ext);
void stop_pcsc(void);
/* One chunk of port data, from one thread, in order. */
void write_data_to_scard(const void *data, int length);
int pcsc_run_gui_event(const pcsc_ext_ctx_s *ext);
int pcsc_shutdown_gui_event(void);

/* A NULL-terminated snapshot of the available readers (malloc'ed); free_info_readers releases it. */
pcsc_reader_info **get_inf_readers(void);
void free_info_readers(pcsc_reader_info **list);
/* Binds the records marked forwarded to their slots; the others are unbound. */
void select_forward_readers(pcsc_reader_info **list);

int auto_forward_readers_by_filter(const char *filter, int firstSlot);
int auto_forward_readers_by_atr(const uint8_t *const *atrs, const uint64_t *atrLengths, const char *const *names,
                                size_t count, uint8_t *used, int firstSlot);
int auto_forward_readers_by_prev_session(pcsc_reader_info *const *previous, int firstSlot);

#ifdef __cplusplus
}
#endif

#endif
