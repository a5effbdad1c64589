/* Stackful coroutines of the channel code.
 *
 * Every channel runs its protocol code as a coroutine on the main-loop
 * thread.  coroutine_yieldto() enters a coroutine, coroutine_yield() switches
 * back to whoever entered the running one.  When the entry returns, the
 * switch back releases the coroutine's stack and marks it exited; an exited
 * coroutine is never entered again.
 *
 * Stacks are private anonymous mappings of stack_size bytes (16 MiB when 0)
 * with an inaccessible guard page below them, so an overflow faults instead
 * of overwriting other memory. */
#ifndef ORVA_COROUTINE_H
#define ORVA_COROUTINE_H

#include <stddef.h>
#include <ucontext.h>

#ifdef __cplusplus
extern "C" {
#endif

#define COROUTINE_DEFAULT_STACK_SIZE ((size_t)16 << 20)

struct coroutine {
    size_t stack_size;                 /* requested; 0 = default */
    void *(*entry)(void *);            /* body */
    int (*release)(struct coroutine *);
    int exited;                        /* entry returned, stack released */
    struct coroutine *caller;          /* who switched in; NULL when not running */
    void *data;                        /* value of the last switch / entry result */
    int ret;                           /* 0 after a switch, 1 after the entry returned */

    /* private */
    ucontext_t context;
    void *stack_map;                   /* mapping including the guard page */
    size_t stack_map_size;
    void *asan_fake_stack;
};

/* Prepares co to run co->entry on its own stack; 0 on success, -1 when the
 * stack cannot be had (an error is logged). */
int coroutine_init(struct coroutine *co);
/* Releases the stack of a coroutine that will not run again (it must not be
 * running).  Harmless on an exited or never-initialised coroutine. */
int coroutine_release(struct coroutine *co);

struct coroutine *coroutine_self(void);
int coroutine_is_main(struct coroutine *co);

void *coroutine_yieldto(struct coroutine *to, void *arg);
#define coroutine_switch coroutine_yieldto
void *coroutine_yield(void *arg);

#ifdef __cplusplus
}
#endif

#endif /* ORVA_COROUTINE_H */
