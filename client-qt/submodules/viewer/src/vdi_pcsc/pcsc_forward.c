#include "pcsc_forward.h"

#include <liblog/log.h>

#include <errno.h>
#include <stdlib.h>
#include <string.h>

filter_list *
new_filter_list (const char *text)
{
    if (text == NULL) {
        errno = EAGAIN;
        return NULL;
    }
    filter_list *list = calloc (1, sizeof *list);
    if (list == NULL)
        return NULL;
    list->text = strdup (text);
    if (list->text == NULL) {
        free (list);
        return NULL;
    }
    char *entry = list->text;
    while (entry != NULL && list->count < PCSC_FILTER_MAX) {
        char *next = strchr (entry, '|');
        if (next != NULL)
            *next++ = '\0';
        char *colon = strchr (entry, ':');
        if (colon == NULL)
            break;
        *colon = '\0';
        if (colon[1] != '\0') {
            list->entries[list->count].type = entry;
            list->entries[list->count].value = colon + 1;
            ++list->count;
        }
        entry = next;
    }
    if (list->count == 0) {
        free_filter_list (list);
        errno = EINVAL;
        return NULL;
    }
    return list;
}

void
free_filter_list (filter_list *list)
{
    if (list == NULL)
        return;
    free (list->text);
    free (list);
}

/* "*" patterns: the first part anchored at the start, the last at the end,
 * the middle ones found leftmost in order (which is always the best choice). */
static int
pattern_match (const char *name, const char *value)
{
    if (strchr (value, '*') == NULL)
        return strcmp (name, value) == 0;

    const char *parts[PCSC_FILTER_MAX];
    size_t lengths[PCSC_FILTER_MAX];
    int count = 0;
    const char *p = value;
    while (count < PCSC_FILTER_MAX) {
        const char *star = strchr (p, '*');
        parts[count] = p;
        lengths[count] = star != NULL ? (size_t) (star - p) : strlen (p);
        ++count;
        if (star == NULL)
            break;
        p = star + 1;
    }
    const size_t name_length = strlen (name);
    size_t at = 0;
    size_t end = name_length;
    int from = 0;
    int to = count;
    if (lengths[0] > 0) {
        if (strncmp (name, parts[0], lengths[0]) != 0)
            return 0;
        at = lengths[0];
        from = 1;
    }
    if (count > 1 && lengths[count - 1] > 0) {
        const size_t n = lengths[count - 1];
        if (n > end - at || strncmp (name + end - n, parts[count - 1], n) != 0)
            return 0;
        end -= n;
        to = count - 1;
    }
    for (int i = from; i < to; ++i) {
        if (lengths[i] == 0)
            continue;
        const char *found = NULL;
        for (size_t k = at; k + lengths[i] <= end && found == NULL; ++k) {
            if (strncmp (name + k, parts[i], lengths[i]) == 0)
                found = name + k;
        }
        if (found == NULL)
            return 0;
        at = (size_t) (found - name) + lengths[i];
    }
    return 1;
}

int
scard_match (const char *name, const filter_list *list)
{
    if (name == NULL || list == NULL)
        return 0;
    for (int i = 0; i < list->count; ++i) {
        if (strcmp (list->entries[i].type, "name") != 0) {
            KSTV_LOG (LOG_ERROR, "[pcsc] bad filter type: %s\n", list->entries[i].type);
            continue;
        }
        if (pattern_match (name, list->entries[i].value))
            return 1;
    }
    return 0;
}

void
truncate_name (char *name)
{
    if (name == NULL || strstr (name, "Virtual Smart Card") != NULL)
        return;
    const size_t n = strlen (name);
    if (n < 2) {
        KSTV_LOG (LOG_ERROR, "[pcsc] Smartcard name too short\n");
        return;
    }
    name[n - 2] = '\0';
}

static void
forward (pcsc_reader_info *record, int *next, const char *rule)
{
    record->forwarded = 1;
    record->slot = (*next)++;
    KSTV_LOG (LOG_INFO, "[pcsc] [slot %d] %s: %s\n", record->slot, rule, record->name ? record->name : "");
}

int
pcsc_mark_by_filter (pcsc_reader_info **snapshot, const filter_list *filter, int first)
{
    int next = first;
    for (size_t i = 0; snapshot != NULL && snapshot[i] != NULL; ++i) {
        pcsc_reader_info *record = snapshot[i];
        if (!scard_match (record->name, filter))
            continue;
        if (record->forwarded) {
            KSTV_LOG (LOG_INFO, "[pcsc] PCSC device '%s' already connected\n", record->name);
            continue;
        }
        forward (record, &next, "auto_forward_readers_by_filter");
    }
    return next;
}

static int
same_atr (const pcsc_reader_info *record, const uint8_t *atr, uint64_t length)
{
    return atr != NULL && record->atr != NULL && record->atr_length != 0 && length == record->atr_length
           && memcmp (atr, record->atr, (size_t) length) == 0;
}

int
pcsc_mark_by_atr (pcsc_reader_info **snapshot, const uint8_t *const *atrs, const uint64_t *atrLengths,
                  const char *const *names, size_t count, uint8_t *used, int first)
{
    int next = first;
    for (size_t i = 0; snapshot != NULL && snapshot[i] != NULL; ++i) {
        pcsc_reader_info *record = snapshot[i];
        char *shortened = record->name != NULL ? strdup (record->name) : NULL;
        if (shortened == NULL)
            continue;
        truncate_name (shortened);
        for (size_t e = 0; e < count; ++e) {
            if (used[e] || names[e] == NULL || !same_atr (record, atrs[e], atrLengths[e])
                || strcmp (names[e], shortened) != 0)
                continue;
            used[e] = 1;
            // A reader the filter forwarded keeps its slot: a second number
            // would move it off the slot it is bound to and waste one.
            if (!record->forwarded)
                forward (record, &next, "auto_forward_readers_by_atr");
            break;
        }
        free (shortened);
    }
    return next;
}

int
pcsc_mark_by_prev_session (pcsc_reader_info **snapshot, pcsc_reader_info *const *previous, int first)
{
    int next = first;
    for (size_t i = 0; snapshot != NULL && snapshot[i] != NULL; ++i) {
        pcsc_reader_info *record = snapshot[i];
        if (record->forwarded || record->name == NULL)
            continue;
        const size_t n = strlen (record->name);
        for (size_t p = 0; previous != NULL && previous[p] != NULL; ++p) {
            const pcsc_reader_info *old = previous[p];
            if (!old->forwarded || old->name == NULL || !same_atr (record, old->atr, old->atr_length))
                continue;
            if (n < 2 || strlen (old->name) != n || strncmp (old->name, record->name, n - 2) != 0)
                continue;
            forward (record, &next, "auto_forward_readers_by_prev_session");
            break;
        }
    }
    return next;
}
