/* The user's credential store (the Windows Credential Manager's place): a
 * password per target name, kept by the desktop's Secret Service (GNOME
 * Keyring, KWallet) and never written to a file of ours.
 *
 * Every call blocks until the service answers or a short time-out passes.
 * Error texts are for the log; they never contain the secret. */
#ifndef KSTV_PLATFORM_CREDENTIALS_H
#define KSTV_PLATFORM_CREDENTIALS_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

enum platform_cred_result {
    PLATFORM_CRED_OK = 0,
    PLATFORM_CRED_NOT_FOUND = 1,     /* lookup/delete: nothing stored under the target */
    PLATFORM_CRED_UNAVAILABLE = -1,  /* no secret service answers on this session */
    PLATFORM_CRED_ERROR = -2,        /* the service refused (locked, dismissed, ...) */
};

/* 1 when a secret service can be reached on the user's session bus, else 0. */
int platform_credentials_available(void);

/* Stores (or replaces) the secret of `target`; `label` is what the user sees
 * in the keyring manager. On failure `error` (when not NULL) receives a text. */
int platform_credentials_store(const char *target, const char *label, const char *secret,
                               char *error, size_t error_size);

/* On PLATFORM_CRED_OK *secret is a new string for platform_credentials_free. */
int platform_credentials_lookup(const char *target, char **secret, char *error, size_t error_size);

int platform_credentials_delete(const char *target, char *error, size_t error_size);

/* Wipes and frees a secret from platform_credentials_lookup; NULL is fine. */
void platform_credentials_free(char *secret);

#ifdef __cplusplus
}
#endif

#endif
