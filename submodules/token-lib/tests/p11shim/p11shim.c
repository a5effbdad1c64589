/* A PKCS#11 module for the tests only: it forwards every call to a real
 * module (SoftHSM2) and changes what the tests need that a software token
 * cannot do by itself:
 *
 *   KSTV_P11SHIM_MODULE     the real module (required)
 *   KSTV_P11SHIM_NOMECH     tokens whose slot offers no mechanism
 *   KSTV_P11SHIM_LOCKED     tokens whose user PIN is locked (C_Login answers
 *                           CKR_PIN_LOCKED and the token flags say so)
 *   KSTV_P11SHIM_PIN_TRIES  a PIN retry counter: after that many wrong PINs
 *                           in a row a token's user PIN locks
 *   KSTV_P11SHIM_DELAY_MS   slot listing, certificate search and login wait
 *                           that long first (a slow device)
 *   KSTV_P11SHIM_SLOT_NAME  "token=description": the slot of that token
 *                           shows the description (as a reader's name)
 *   KSTV_P11SHIM_ABSENT     tokens not inserted: their slots report no token
 *   KSTV_P11SHIM_GATE       a file: the calls named in KSTV_P11SHIM_GATE_ON
 *                           ("slots", "objects", "login") touch FILE.waiting,
 *                           wait until FILE exists (a device that does not
 *                           answer until the test lets it; 60 s at most) and
 *                           then touch FILE.passed
 *
 * Tokens are named by label, or "label#k" for the k-th token of that label
 * in slot order (from 1); lists are separated by ','. The settings are read
 * at every call, so a test can change them between steps. */
#include <p11-kit/pkcs11.h>

#include <dlfcn.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#define MAX_TRACKED 64

static pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
static void *target_handle;
static CK_FUNCTION_LIST_PTR target;
static CK_FUNCTION_LIST shim;
static struct {
    CK_SLOT_ID slot;
    unsigned wrong;
} counters[MAX_TRACKED];
static unsigned counter_count;

static void touch(const char *path, const char *suffix)
{
    char name[4096];
    snprintf(name, sizeof name, "%s%s", path, suffix);
    FILE *f = fopen(name, "a");
    if (f)
        fclose(f);
}

static void pause_like_a_device(const char *kind)
{
    const char *gate = getenv("KSTV_P11SHIM_GATE");
    const char *on = getenv("KSTV_P11SHIM_GATE_ON");
    if (gate && on && strstr(on, kind)) {
        touch(gate, ".waiting");
        for (int i = 0; i < 12000; ++i) {
            FILE *f = fopen(gate, "r");
            if (f) {
                fclose(f);
                break;
            }
            struct timespec t = {0, 5000000L};
            nanosleep(&t, NULL);
        }
        touch(gate, ".passed");
    }
    const char *value = getenv("KSTV_P11SHIM_DELAY_MS");
    long ms = value ? atol(value) : 0;
    if (ms > 0) {
        struct timespec t = {ms / 1000, (ms % 1000) * 1000000L};
        while (nanosleep(&t, &t) != 0) {
        }
    }
}

/* The token label without its blank padding. */
static void label_of(const CK_TOKEN_INFO *info, char *out)
{
    size_t n = sizeof info->label;
    memcpy(out, info->label, n);
    while (n > 0 && out[n - 1] == ' ')
        --n;
    out[n] = '\0';
}

/* Whether @slot's token is named by one of the comma-separated @selectors. */
static int selected(const char *selectors, CK_SLOT_ID slot)
{
    if (!selectors || !*selectors || !target)
        return 0;
    CK_TOKEN_INFO info;
    if (target->C_GetTokenInfo(slot, &info) != CKR_OK)
        return 0;
    char label[sizeof info.label + 1];
    label_of(&info, label);
    /* The position of the slot among the tokens of the same label. */
    unsigned ordinal = 0;
    CK_ULONG count = 0;
    if (target->C_GetSlotList(CK_TRUE, NULL, &count) == CKR_OK && count > 0) {
        CK_SLOT_ID *ids = calloc(count, sizeof *ids);
        if (ids && target->C_GetSlotList(CK_TRUE, ids, &count) == CKR_OK) {
            for (CK_ULONG i = 0; i < count; ++i) {
                CK_TOKEN_INFO other;
                char other_label[sizeof other.label + 1];
                if (target->C_GetTokenInfo(ids[i], &other) != CKR_OK)
                    continue;
                label_of(&other, other_label);
                if (strcmp(other_label, label) == 0)
                    ++ordinal;
                if (ids[i] == slot)
                    break;
            }
        }
        free(ids);
    }
    char *copy = strdup(selectors);
    int found = 0;
    for (char *save = NULL, *item = strtok_r(copy, ",", &save); item && !found; item = strtok_r(NULL, ",", &save)) {
        char *hash = strrchr(item, '#');
        if (hash) {
            *hash = '\0';
            found = strcmp(item, label) == 0 && (unsigned)atoi(hash + 1) == ordinal;
        } else {
            found = strcmp(item, label) == 0;
        }
    }
    free(copy);
    return found;
}

static unsigned *wrong_count(CK_SLOT_ID slot)
{
    for (unsigned i = 0; i < counter_count; ++i) {
        if (counters[i].slot == slot)
            return &counters[i].wrong;
    }
    if (counter_count == MAX_TRACKED)
        return NULL;
    counters[counter_count].slot = slot;
    counters[counter_count].wrong = 0;
    return &counters[counter_count++].wrong;
}

static unsigned pin_tries(void)
{
    const char *value = getenv("KSTV_P11SHIM_PIN_TRIES");
    return value ? (unsigned)atoi(value) : 0;
}

static int pin_locked(CK_SLOT_ID slot)
{
    if (selected(getenv("KSTV_P11SHIM_LOCKED"), slot))
        return 1;
    const unsigned tries = pin_tries();
    pthread_mutex_lock(&lock);
    unsigned *wrong = wrong_count(slot);
    const int locked = tries > 0 && wrong && *wrong >= tries;
    pthread_mutex_unlock(&lock);
    return locked;
}

static CK_RV shim_GetSlotList(CK_BBOOL present, CK_SLOT_ID_PTR list, CK_ULONG_PTR count)
{
    pause_like_a_device("slots");
    const char *absent = getenv("KSTV_P11SHIM_ABSENT");
    if (!present || !absent || !*absent || !count)
        return target->C_GetSlotList(present, list, count);
    /* Slots with a token, less the tokens that are not inserted. */
    CK_ULONG all = 0;
    CK_RV rv = target->C_GetSlotList(CK_TRUE, NULL, &all);
    if (rv != CKR_OK)
        return rv;
    CK_SLOT_ID *ids = calloc(all ? all : 1, sizeof *ids);
    if (!ids)
        return CKR_HOST_MEMORY;
    rv = target->C_GetSlotList(CK_TRUE, ids, &all);
    CK_ULONG kept = 0;
    for (CK_ULONG i = 0; rv == CKR_OK && i < all; ++i) {
        if (!selected(absent, ids[i]))
            ids[kept++] = ids[i];
    }
    if (rv == CKR_OK && list) {
        if (*count < kept)
            rv = CKR_BUFFER_TOO_SMALL;
        else
            memcpy(list, ids, kept * sizeof *ids);
    }
    if (rv == CKR_OK || rv == CKR_BUFFER_TOO_SMALL)
        *count = kept;
    free(ids);
    return rv;
}

static CK_RV shim_GetSlotInfo(CK_SLOT_ID slot, CK_SLOT_INFO_PTR info)
{
    CK_RV rv = target->C_GetSlotInfo(slot, info);
    if (rv == CKR_OK && selected(getenv("KSTV_P11SHIM_ABSENT"), slot))
        info->flags &= ~(CK_FLAGS)CKF_TOKEN_PRESENT;
    const char *setting = getenv("KSTV_P11SHIM_SLOT_NAME");
    if (rv != CKR_OK || !setting)
        return rv;
    char *copy = strdup(setting);
    char *equals = copy ? strchr(copy, '=') : NULL;
    if (equals) {
        *equals = '\0';
        if (selected(copy, slot)) {
            const char *name = equals + 1;
            size_t n = strlen(name);
            if (n > sizeof info->slotDescription)
                n = sizeof info->slotDescription;
            memset(info->slotDescription, ' ', sizeof info->slotDescription);
            memcpy(info->slotDescription, name, n);
        }
    }
    free(copy);
    return rv;
}

static CK_RV shim_GetTokenInfo(CK_SLOT_ID slot, CK_TOKEN_INFO_PTR info)
{
    if (selected(getenv("KSTV_P11SHIM_ABSENT"), slot))
        return CKR_TOKEN_NOT_PRESENT;
    CK_RV rv = target->C_GetTokenInfo(slot, info);
    if (rv != CKR_OK)
        return rv;
    if (pin_locked(slot)) {
        info->flags |= CKF_USER_PIN_LOCKED;
        return rv;
    }
    const unsigned tries = pin_tries();
    pthread_mutex_lock(&lock);
    unsigned *wrong = wrong_count(slot);
    if (tries > 0 && wrong && *wrong > 0) {
        info->flags |= CKF_USER_PIN_COUNT_LOW;
        if (*wrong + 1 == tries)
            info->flags |= CKF_USER_PIN_FINAL_TRY;
    }
    pthread_mutex_unlock(&lock);
    return rv;
}

static CK_RV shim_GetMechanismList(CK_SLOT_ID slot, CK_MECHANISM_TYPE_PTR list, CK_ULONG_PTR count)
{
    if (selected(getenv("KSTV_P11SHIM_NOMECH"), slot)) {
        if (!count)
            return CKR_ARGUMENTS_BAD;
        *count = 0;
        return CKR_OK;
    }
    return target->C_GetMechanismList(slot, list, count);
}

static CK_RV shim_GetMechanismInfo(CK_SLOT_ID slot, CK_MECHANISM_TYPE type, CK_MECHANISM_INFO_PTR info)
{
    if (selected(getenv("KSTV_P11SHIM_NOMECH"), slot))
        return CKR_MECHANISM_INVALID;
    return target->C_GetMechanismInfo(slot, type, info);
}

static CK_RV shim_FindObjectsInit(CK_SESSION_HANDLE session, CK_ATTRIBUTE_PTR templ, CK_ULONG count)
{
    pause_like_a_device("objects");
    return target->C_FindObjectsInit(session, templ, count);
}

static CK_RV shim_Login(CK_SESSION_HANDLE session, CK_USER_TYPE user, CK_UTF8CHAR_PTR pin, CK_ULONG length)
{
    pause_like_a_device("login");
    CK_SESSION_INFO info;
    if (user != CKU_USER || target->C_GetSessionInfo(session, &info) != CKR_OK)
        return target->C_Login(session, user, pin, length);
    if (pin_locked(info.slotID))
        return CKR_PIN_LOCKED;
    const CK_RV rv = target->C_Login(session, user, pin, length);
    pthread_mutex_lock(&lock);
    unsigned *wrong = wrong_count(info.slotID);
    if (wrong) {
        if (rv == CKR_PIN_INCORRECT)
            ++*wrong;
        else if (rv == CKR_OK)
            *wrong = 0;
    }
    pthread_mutex_unlock(&lock);
    return rv;
}

static CK_RV load_target(void)
{
    if (target)
        return CKR_OK;
    const char *path = getenv("KSTV_P11SHIM_MODULE");
    if (!path)
        return CKR_GENERAL_ERROR;
    target_handle = dlopen(path, RTLD_NOW | RTLD_LOCAL);
    if (!target_handle)
        return CKR_GENERAL_ERROR;
    CK_C_GetFunctionList get = (CK_C_GetFunctionList)dlsym(target_handle, "C_GetFunctionList");
    CK_FUNCTION_LIST_PTR list = NULL;
    if (!get || get(&list) != CKR_OK || !list) {
        dlclose(target_handle);
        target_handle = NULL;
        return CKR_GENERAL_ERROR;
    }
    target = list;
    shim = *list;
    shim.C_GetFunctionList = C_GetFunctionList;
    shim.C_GetSlotList = shim_GetSlotList;
    shim.C_GetSlotInfo = shim_GetSlotInfo;
    shim.C_GetTokenInfo = shim_GetTokenInfo;
    shim.C_GetMechanismList = shim_GetMechanismList;
    shim.C_GetMechanismInfo = shim_GetMechanismInfo;
    shim.C_FindObjectsInit = shim_FindObjectsInit;
    shim.C_Login = shim_Login;
    return CKR_OK;
}

CK_RV C_GetFunctionList(CK_FUNCTION_LIST_PTR_PTR list)
{
    if (!list)
        return CKR_ARGUMENTS_BAD;
    pthread_mutex_lock(&lock);
    const CK_RV rv = load_target();
    pthread_mutex_unlock(&lock);
    if (rv != CKR_OK)
        return rv;
    *list = &shim;
    return CKR_OK;
}
