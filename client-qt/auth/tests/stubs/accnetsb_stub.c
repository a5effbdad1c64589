/* Stand-in of the outside WinNet library for the binding's tests. It exports
 * ReadDomainPassword2 with the library's calling contract:
 *   int ReadDomainPassword2(char *domain, char *user, char *keyboard, char *out)
 * and answers by the user name:
 *   "status-N"  returns raw status N and writes nothing;
 *   "long"      writes a 20-character device password, cut to the 13
 *               characters (and terminator) the output buffer holds;
 *   otherwise   writes "tm" + the keyboard part ("tm" alone when it is
 *               missing), cut to 13 characters, and returns 0.
 * stub_last_call() tells what the last call received, so the tests can check
 * the buffers: the keyboard buffer must be zero-filled up to 14 bytes. */
#include <string.h>

static char last_domain[256];
static char last_user[256];
static char last_keyboard[256];
static int last_keyboard_null;
static int last_keyboard_padded;
static int last_out_zeroed;
static int calls;

static void copy(char *to, const char *from)
{
    strncpy(to, from ? from : "", 255);
    to[255] = '\0';
}

int ReadDomainPassword2(char *domain, char *user, char *keyboard, char *out)
{
    ++calls;
    copy(last_domain, domain);
    copy(last_user, user);
    last_keyboard_null = keyboard == 0;
    copy(last_keyboard, keyboard);
    last_keyboard_padded = 1;
    if (keyboard) {
        for (size_t i = strlen(keyboard); i < 14; ++i)
            if (keyboard[i] != '\0')
                last_keyboard_padded = 0;
    }
    last_out_zeroed = 1;
    for (int i = 0; i < 14; ++i)
        if (out[i] != '\0')
            last_out_zeroed = 0;

    if (strncmp(user, "status-", 7) == 0) {
        int status = 0;
        const char *p = user + 7;
        int negative = *p == '-';
        if (negative)
            ++p;
        while (*p >= '0' && *p <= '9')
            status = status * 10 + (*p++ - '0');
        return negative ? -status : status;
    }
    char password[64] = "tm";
    if (strcmp(user, "long") == 0)
        strcpy(password, "ABCDEFGHIJKLMNOPQRST");
    else if (keyboard)
        strncat(password, keyboard, sizeof password - 3);
    strncpy(out, password, 13);
    out[13] = '\0';
    return 0;
}

int stub_calls(void) { return calls; }
const char *stub_last_domain(void) { return last_domain; }
const char *stub_last_user(void) { return last_user; }
const char *stub_last_keyboard(void) { return last_keyboard; }
int stub_last_keyboard_null(void) { return last_keyboard_null; }
int stub_last_keyboard_padded(void) { return last_keyboard_padded; }
int stub_last_out_zeroed(void) { return last_out_zeroed; }
