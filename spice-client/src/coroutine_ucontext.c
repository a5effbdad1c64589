/* Coroutines on ucontext with private stacks and guard pages. */
#define _GNU_SOURCE
#include <errno.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#include <glib.h>

#include "coroutine.h"

#if defined(__SANITIZE_ADDRESS__)
#define CO_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define CO_ASAN 1
#endif
#endif

#ifdef CO_ASAN
void __sanitizer_start_switch_fiber(void **fake_stack_save, const void *bottom, size_t size);
void __sanitizer_finish_switch_fiber(void *fake_stack_save, const void **bottom_old,
                                     size_t *size_old);
void __asan_get_shadow_mapping(size_t *shadow_scale, size_t *shadow_offset);
void __asan_unpoison_memory_region(void const volatile *addr, size_t size);
#endif

/* The leader stands for the thread's own stack. */
static __thread struct coroutine leader;
static __thread struct coroutine *current;
/* The coroutine that last switched away on this thread: whoever resumes
 * learns from it who handed over control, and whether that one exited.  The
 * coroutine a resumed one once yielded to may long be gone by then. */
static __thread struct coroutine *switched_from;
#ifdef CO_ASAN
static __thread const void *leader_stack_bottom;
static __thread size_t leader_stack_size;
#endif

static struct coroutine *
get_current(void)
{
    if (current == NULL)
        current = &leader;
    return current;
}

static void
stack_bounds(struct coroutine *co, const void **bottom, size_t *size)
{
    if (co == &leader || co->stack_map == NULL) {
#ifdef CO_ASAN
        *bottom = leader_stack_bottom;
        *size = leader_stack_size;
#else
        *bottom = NULL;
        *size = 0;
#endif
        return;
    }
    long page = sysconf(_SC_PAGESIZE);
    *bottom = (const uint8_t *)co->stack_map + page;
    *size = co->stack_map_size - (size_t)page;
}

/* Switches from `from` to `to`, telling the address sanitizer about it. */
static void
switch_context(struct coroutine *from, struct coroutine *to, int from_is_exiting)
{
#ifdef CO_ASAN
    const void *bottom;
    size_t size;
    stack_bounds(to, &bottom, &size);
    __sanitizer_start_switch_fiber(from_is_exiting ? NULL : &from->asan_fake_stack, bottom, size);
#else
    (void)from_is_exiting;
    (void)stack_bounds;
#endif
    switched_from = from;
    swapcontext(&from->context, &to->context);
#ifdef CO_ASAN
    if (from == &leader)
        __sanitizer_finish_switch_fiber(from->asan_fake_stack, NULL, NULL);
    else
        __sanitizer_finish_switch_fiber(from->asan_fake_stack, NULL, NULL);
#endif
}

static void
coroutine_trampoline(unsigned int lo, unsigned int hi)
{
    struct coroutine *co = (struct coroutine *)(((uintptr_t)hi << 32) | (uintptr_t)lo);

#ifdef CO_ASAN
    {
        const void *old_bottom;
        size_t old_size;
        __sanitizer_finish_switch_fiber(NULL, &old_bottom, &old_size);
        if (co->caller == &leader) {
            leader_stack_bottom = old_bottom;
            leader_stack_size = old_size;
        }
    }
#endif
    co->data = co->entry(co->data);
    struct coroutine *caller = co->caller;
    co->caller = NULL;
    co->ret = 1;
    caller->data = co->data;
    switch_context(co, caller, 1);
    /* never resumed */
    abort();
}

#ifdef CO_ASAN
/* Gives the pages of the sanitizer's shadow of a page-aligned mapping back
 * to the system, which reads them as zero (nothing poisoned) from then on:
 * cheaper than writing zeros over a large stack's whole shadow. */
static void
clear_shadow(void *mapping, size_t size)
{
    size_t scale = 0, offset = 0;
    long page = sysconf(_SC_PAGESIZE);
    __asan_get_shadow_mapping(&scale, &offset);
    uintptr_t begin = (uintptr_t)mapping, end = begin + size;
    uintptr_t first = ((((begin >> scale) + offset) + (uintptr_t)page - 1) & ~((uintptr_t)page - 1));
    uintptr_t last = (((end >> scale) + offset) & ~((uintptr_t)page - 1));
    if (first >= last) {
        __asan_unpoison_memory_region(mapping, size);
        return;
    }
    /* the shadow's partial pages at both ends through the sanitizer, its
     * whole pages given back */
    uintptr_t inner_begin = (first - offset) << scale, inner_end = (last - offset) << scale;
    __asan_unpoison_memory_region((void *)begin, inner_begin - begin);
    __asan_unpoison_memory_region((void *)inner_end, end - inner_end);
    madvise((void *)first, last - first, MADV_DONTNEED);
}
#endif

static void
free_stack(struct coroutine *co)
{
    if (co->stack_map) {
#ifdef CO_ASAN
        /* The address sanitizer keeps the red zones of the frames that were
         * on this stack when the coroutine last switched away (a coroutine
         * that exits, or is released while it waits, never unwinds them).
         * Left poisoned, they would fault whatever is mapped here next: a
         * file the kernel places at these addresses reads as a stack
         * underflow. */
        clear_shadow(co->stack_map, co->stack_map_size);
#endif
        munmap(co->stack_map, co->stack_map_size);
        co->stack_map = NULL;
        co->stack_map_size = 0;
    }
}

int
coroutine_release(struct coroutine *co)
{
    if (co == NULL || co == &leader)
        return 0;
    if (co == get_current()) {
        g_critical("%s: a running coroutine cannot be released", G_STRFUNC);
        return -1;
    }
    free_stack(co);
    return 0;
}

int
coroutine_init(struct coroutine *co)
{
    long page = sysconf(_SC_PAGESIZE);
    size_t stack = co->stack_size ? co->stack_size : COROUTINE_DEFAULT_STACK_SIZE;

    get_current();
    free_stack(co);
    stack = (stack + (size_t)page - 1) & ~((size_t)page - 1);
    co->stack_map_size = stack + (size_t)page;
    co->stack_map = mmap(NULL, co->stack_map_size, PROT_READ | PROT_WRITE,
                         MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_STACK, -1, 0);
    if (co->stack_map == MAP_FAILED) {
        co->stack_map = NULL;
        co->stack_map_size = 0;
        g_critical("unable to map a coroutine stack of %zu bytes: %s", stack, g_strerror(errno));
        return -1;
    }
    /* Guard page: stacks grow down, an overflow faults here. */
    if (mprotect(co->stack_map, (size_t)page, PROT_NONE) != 0) {
        free_stack(co);
        g_critical("unable to protect a coroutine guard page: %s", g_strerror(errno));
        return -1;
    }

    if (getcontext(&co->context) != 0) {
        free_stack(co);
        g_critical("getcontext() failed: %s", g_strerror(errno));
        return -1;
    }
    co->context.uc_stack.ss_sp = (uint8_t *)co->stack_map + page;
    co->context.uc_stack.ss_size = stack;
    co->context.uc_link = NULL;
    uintptr_t p = (uintptr_t)co;
    makecontext(&co->context, (void (*)(void))coroutine_trampoline, 2,
                (unsigned int)(p & 0xffffffffu), (unsigned int)((uint64_t)p >> 32));

    co->exited = 0;
    co->caller = NULL;
    co->ret = 0;
    co->asan_fake_stack = NULL;
    return 0;
}

struct coroutine *
coroutine_self(void)
{
    return get_current();
}

int
coroutine_is_main(struct coroutine *co)
{
    return co == &leader;
}

static void *
coroutine_swap(struct coroutine *from, struct coroutine *to, void *arg)
{
    to->data = arg;
    current = to;
    switch_context(from, to, 0);
    /* Back in `from`, entered by whichever coroutine switched last: not
     * necessarily `to`, which may have been freed since. */
    current = from;
    struct coroutine *prev = switched_from;
    if (prev != NULL && prev->ret == 1) {
        prev->exited = 1;
        prev->ret = 0;
        free_stack(prev);
    }
    return from->data;
}

void *
coroutine_yieldto(struct coroutine *to, void *arg)
{
    g_return_val_if_fail(!to->caller, NULL);
    g_return_val_if_fail(!to->exited, NULL);

    struct coroutine *from = get_current();
    to->caller = from;
    return coroutine_swap(from, to, arg);
}

void *
coroutine_yield(void *arg)
{
    struct coroutine *self = get_current();
    struct coroutine *to = self->caller;

    if (!to) {
        fprintf(stderr, "Co-routine is yielding to no one\n");
        abort();
    }
    self->caller = NULL;
    return coroutine_swap(self, to, arg);
}
