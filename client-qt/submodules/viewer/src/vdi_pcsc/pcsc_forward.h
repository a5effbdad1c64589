/*
 * Choosing readers for forwarding without the user: the reader-name filter,
 * remembered cards (ATR and shortened reader name) and the readers of the
 * connection before a reconnection. These functions mark records of a
 * reader snapshot; binding the snapshot to the slots is the library's.
 */
#ifndef KSTV_VDI_PCSC_FORWARD_H
#define KSTV_VDI_PCSC_FORWARD_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define PCSC_FILTER_MAX 16

/* One reader of a snapshot; a snapshot is a NULL-terminated array of pointers. */
typedef struct pcsc_reader_info {
    uint32_t list_index;
    uint32_t ctx_index;
    int32_t slot;       /* -1: not forwarded */
    int forwarded;      /* callers set it to choose the reader */
    char *name;
    uint8_t *atr;
    uint64_t atr_length;
} pcsc_reader_info;

typedef struct filter_entry {
    const char *type;
    const char *value;
} filter_entry;

typedef struct filter_list {
    int count;
    filter_entry entries[PCSC_FILTER_MAX];
    char *text; /* owned copy the entries point into */
} filter_list;

/* "name:*Token*|name:Desk Reader 0". NULL with errno EAGAIN for NULL, EINVAL when no entry is kept. */
filter_list *new_filter_list(const char *text);
void free_filter_list(filter_list *list);
/* 1 when @p name matches an entry ("*" stands for any run of characters), else 0. */
int scard_match(const char *name, const filter_list *list);
/* Cuts the last two characters (the slot digits of a reader name), except in virtual smart cards. */
void truncate_name(char *name);

/*
 * The marking steps of the three automatic forwarding rules. Each gives the
 * records it chooses the numbers first, first + 1, ... and returns the number
 * after the last one given. A record already forwarded keeps its number.
 */
int pcsc_mark_by_filter(pcsc_reader_info **snapshot, const filter_list *filter, int first);
int pcsc_mark_by_atr(pcsc_reader_info **snapshot, const uint8_t *const *atrs, const uint64_t *atrLengths,
                     const char *const *names, size_t count, uint8_t *used, int first);
int pcsc_mark_by_prev_session(pcsc_reader_info **snapshot, pcsc_reader_info *const *previous, int first);

#ifdef __cplusplus
}
#endif

#endif
