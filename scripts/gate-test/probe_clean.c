// Nothing wrong: one switch to a coroutine and back.
#include <stdio.h>
#include <ucontext.h>

static ucontext_t mainContext, coroutineContext;
static char stack[64 * 1024];
static int steps;

static void coroutine(void)
{
    steps++;
    swapcontext(&coroutineContext, &mainContext);
}

int main(void)
{
    getcontext(&coroutineContext);
    coroutineContext.uc_stack.ss_sp = stack;
    coroutineContext.uc_stack.ss_size = sizeof stack;
    coroutineContext.uc_link = &mainContext;
    makecontext(&coroutineContext, coroutine, 0);
    swapcontext(&mainContext, &coroutineContext);
    printf("clean: %d step\n", steps);
    return steps == 1 ? 0 : 1;
}
