// Coroutines: switch semantics, socket waits woken by data or by
// g_coroutine_wakeup(), condition waits and their cancellation, and signals
// emitted from a coroutine reaching their handlers in the main context.
#include <gtest/gtest.h>
#include <testkit/skip.h>

#include <gio/gio.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "gio-coroutine.h"

// Present in a sanitizer build only.
extern "C" void __sanitizer_set_report_path(const char *path) __attribute__((weak));

namespace {

// The overflow below is wanted: its report belongs in the dying child's
// standard error, which the death test reads, not with the run's reports
// (the sanitizer run fails on any report left in its folder).
void expectedReportToStderr()
{
    if (__sanitizer_set_report_path)
        __sanitizer_set_report_path("stderr");
}

// Runs the main loop until done() holds or 5 s pass.
template <typename F> bool iterateUntil(F done)
{
    gint64 deadline = g_get_monotonic_time() + 5 * G_USEC_PER_SEC;
    while (!done() && g_get_monotonic_time() < deadline)
        g_main_context_iteration(nullptr, FALSE), g_usleep(100);
    return done();
}

struct Co {
    GCoroutine co{};
    explicit Co(void *(*entry)(void *), size_t stack = 256 * 1024)
    {
        co.coroutine.stack_size = stack;
        co.coroutine.entry = entry;
        EXPECT_EQ(coroutine_init(&co.coroutine), 0);
    }
    ~Co() { coroutine_release(&co.coroutine); }
};

void *echoTwice(void *arg)
{
    intptr_t v = (intptr_t)arg;
    v = (intptr_t)coroutine_yield((void *)(v + 1));
    v = (intptr_t)coroutine_yield((void *)(v + 1));
    return (void *)(v * 100);
}

TEST(Coroutine, SwitchesPassValuesAndExitReturnsTheResult)
{
    Co c(echoTwice);
    EXPECT_TRUE(coroutine_is_main(coroutine_self()));
    EXPECT_EQ((intptr_t)coroutine_yieldto(&c.co.coroutine, (void *)1), 2);
    EXPECT_EQ((intptr_t)coroutine_yieldto(&c.co.coroutine, (void *)10), 11);
    EXPECT_FALSE(c.co.coroutine.exited);
    EXPECT_EQ((intptr_t)coroutine_yieldto(&c.co.coroutine, (void *)5), 500);
    EXPECT_TRUE(c.co.coroutine.exited);
    EXPECT_TRUE(coroutine_is_main(coroutine_self()));
    // An exited coroutine is refused (precondition, no switch).
    g_test_expect_message("GOrva", G_LOG_LEVEL_CRITICAL, "*exited*");
    EXPECT_EQ(coroutine_yieldto(&c.co.coroutine, nullptr), nullptr);
    g_test_assert_expected_messages();
}

// Waits in a frame with a buffer of its own (red zones around it under the
// address sanitizer), until released without being resumed.
void *waitsInAFrameWithABuffer(void *)
{
    volatile char buffer[512];
    memset(const_cast<char *>(buffer), 1, sizeof buffer);
    coroutine_yield(const_cast<char *>(buffer));
    return nullptr;
}

// The stack of a coroutine released while it waits goes back clean: memory
// mapped at its addresses afterwards (a file GStreamer maps, a buffer) reads
// as any other, not as the red zones of frames that were never unwound. The
// default stack is too large for the sanitizer's own clean-up at a switch.
TEST(Coroutine, MemoryMappedWhereAReleasedStackWasReadsCleanly)
{
    void *where = nullptr;
    size_t size = 0;
    {
        Co c(waitsInAFrameWithABuffer, 0);
        ASSERT_NE(coroutine_yieldto(&c.co.coroutine, nullptr), nullptr);
        where = c.co.coroutine.stack_map;
        size = c.co.coroutine.stack_map_size;
    }
    ASSERT_NE(where, nullptr);
    void *again = mmap(where, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
    if (again == MAP_FAILED)
        TESTKIT_SKIP_ON_PURPOSE() << "the released stack's addresses were taken meanwhile";
    ASSERT_EQ(again, where);
    char *bytes = static_cast<char *>(again);
    memset(bytes, 'x', size - 1);
    bytes[size - 1] = '\0';
    EXPECT_EQ(strnlen(bytes, size), size - 1);
    munmap(again, size);
}

void *innerYieldsOnce(void *)
{
    return (void *)((intptr_t)coroutine_yield((void *)1) + 1);
}

void *outerEntersInner(void *arg)
{
    EXPECT_EQ((intptr_t)coroutine_yieldto((struct coroutine *)arg, nullptr), 1);
    return (void *)3;
}

// The inner coroutine yields to the outer one that entered it; the outer one
// exits and its memory goes to something else (here: a coroutine that has
// just exited, the case most likely to mislead). Resumed later from the main
// context, the inner coroutine gets what it was resumed with and finishes.
TEST(Coroutine, ResumedAfterTheCoroutineItYieldedToIsGone)
{
    Co inner(innerYieldsOnce);
    alignas(Co) unsigned char memory[sizeof(Co)];
    Co *outer = new (memory) Co(outerEntersInner);
    EXPECT_EQ((intptr_t)coroutine_yieldto(&outer->co.coroutine, &inner.co.coroutine), 3);
    EXPECT_TRUE(outer->co.coroutine.exited);
    outer->~Co();
    struct coroutine reused {};
    reused.ret = 1;
    reused.data = (void *)-1;
    std::memcpy(memory, &reused, sizeof(reused));

    EXPECT_EQ((intptr_t)coroutine_yieldto(&inner.co.coroutine, (void *)41), 42);
    EXPECT_TRUE(inner.co.coroutine.exited);
    EXPECT_TRUE(coroutine_is_main(coroutine_self()));
}

void *recurse(void *arg)
{
    // Uses a few hundred KiB of stack: the stack must be the requested size.
    volatile char buf[512 * 1024];
    buf[0] = 1;
    buf[sizeof(buf) - 1] = 2;
    return (void *)(intptr_t)(buf[0] + buf[sizeof(buf) - 1]);
}

TEST(Coroutine, DefaultStackIsLarge)
{
    Co c(recurse, 0);
    EXPECT_EQ((intptr_t)coroutine_yieldto(&c.co.coroutine, nullptr), 3);
}

// Grows the stack a little at a time, as real recursion does.
__attribute__((noinline)) int deep(int n)
{
    volatile char frame[512];
    frame[0] = (char)n;
    frame[sizeof(frame) - 1] = (char)n;
    return n == 0 ? frame[0] : deep(n - 1) + frame[sizeof(frame) - 1];
}

void *overflow(void *)
{
    return (void *)(intptr_t)deep(100000);
}

TEST(CoroutineDeathTest, StackOverflowHitsTheGuardPage)
{
    EXPECT_DEATH(
        {
            expectedReportToStderr();
            Co c(overflow, 64 * 1024);
            coroutine_yieldto(&c.co.coroutine, nullptr);
        },
        "");
}

TEST(CoroutineDeathTest, YieldFromTheLeaderAborts)
{
    EXPECT_DEATH(coroutine_yield(nullptr), "Co-routine is yielding to no one");
}

struct SocketWait {
    GSocket *sock = nullptr;
    GIOCondition result = (GIOCondition)0xdead;
    bool done = false;
};
SocketWait *g_sw;

void *waitReadable(void *arg)
{
    GCoroutine *self = g_coroutine_self();
    g_sw->result = g_coroutine_socket_wait(self, g_sw->sock, G_IO_IN);
    g_sw->done = true;
    return nullptr;
}

struct Pair {
    int fds[2];
    GSocket *a = nullptr;
    Pair()
    {
        EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
        a = g_socket_new_from_fd(fds[0], nullptr);
    }
    ~Pair()
    {
        g_object_unref(a);
        close(fds[1]);
    }
};

TEST(GCoroutine, SocketWaitReturnsWhenDataArrives)
{
    Pair p;
    SocketWait sw;
    sw.sock = p.a;
    g_sw = &sw;
    Co c(waitReadable);
    coroutine_yieldto(&c.co.coroutine, nullptr);
    EXPECT_FALSE(sw.done);
    EXPECT_NE(c.co.wait_id, 0u);
    ASSERT_EQ(write(p.fds[1], "x", 1), 1);
    ASSERT_TRUE(iterateUntil([&] { return sw.done; }));
    EXPECT_TRUE(sw.result & G_IO_IN);
    EXPECT_EQ(c.co.wait_id, 0u);
}

TEST(GCoroutine, SocketWaitWokenUpReturnsZeroAndLeavesNoSource)
{
    Pair p;
    SocketWait sw;
    sw.sock = p.a;
    g_sw = &sw;
    Co c(waitReadable);
    coroutine_yieldto(&c.co.coroutine, nullptr);
    guint id = c.co.wait_id;
    ASSERT_NE(id, 0u);
    g_coroutine_wakeup(&c.co);
    EXPECT_TRUE(sw.done);
    EXPECT_EQ(sw.result, 0);
    EXPECT_EQ(g_main_context_find_source_by_id(nullptr, id), nullptr);
    // Data arriving later wakes nothing.
    ASSERT_EQ(write(p.fds[1], "x", 1), 1);
    g_main_context_iteration(nullptr, FALSE);
}

TEST(GCoroutine, WakeupOfACoroutineNotWaitingDoesNothing)
{
    Co c(echoTwice);
    coroutine_yieldto(&c.co.coroutine, (void *)1);
    g_coroutine_wakeup(&c.co);  // not waiting on a socket
    EXPECT_EQ((intptr_t)coroutine_yieldto(&c.co.coroutine, (void *)3), 4);
    coroutine_yieldto(&c.co.coroutine, (void *)3);
}

struct CondWait {
    bool flag = false;
    gboolean result = FALSE;
    bool done = false;
    int evaluations = 0;
};
CondWait *g_cw;

gboolean condFlag(gpointer data)
{
    auto *cw = (CondWait *)data;
    cw->evaluations++;
    return cw->flag;
}

void *waitCondition(void *)
{
    g_cw->result = g_coroutine_condition_wait(g_coroutine_self(), condFlag, g_cw);
    g_cw->done = true;
    return nullptr;
}

void *waitConditionThenSocket(void *)
{
    g_cw->result = g_coroutine_condition_wait(g_coroutine_self(), condFlag, g_cw);
    g_cw->done = true;
    g_sw->result = g_coroutine_socket_wait(g_coroutine_self(), g_sw->sock, G_IO_IN);
    g_sw->done = true;
    return nullptr;
}

TEST(GCoroutine, ConditionAlreadyTrueReturnsWithoutYielding)
{
    CondWait cw;
    cw.flag = true;
    g_cw = &cw;
    Co c(waitCondition);
    coroutine_yieldto(&c.co.coroutine, nullptr);
    EXPECT_TRUE(cw.done);
    EXPECT_TRUE(cw.result);
    EXPECT_EQ(c.co.condition_id, 0u);
}

TEST(GCoroutine, ConditionWaitResumesWhenItHolds)
{
    CondWait cw;
    g_cw = &cw;
    Co c(waitCondition);
    coroutine_yieldto(&c.co.coroutine, nullptr);
    EXPECT_FALSE(cw.done);
    g_main_context_iteration(nullptr, FALSE);
    EXPECT_FALSE(cw.done);
    cw.flag = true;
    ASSERT_TRUE(iterateUntil([&] { return cw.done; }));
    EXPECT_TRUE(cw.result);
    EXPECT_EQ(c.co.condition_id, 0u);
}

TEST(GCoroutine, CancelledConditionWaitReturnsTheCurrentValue)
{
    Pair p;
    SocketWait sw;
    sw.sock = p.a;
    g_sw = &sw;
    CondWait cw;
    g_cw = &cw;
    Co c(waitConditionThenSocket);
    coroutine_yieldto(&c.co.coroutine, nullptr);
    ASSERT_NE(c.co.condition_id, 0u);
    g_coroutine_condition_cancel(&c.co);
    EXPECT_EQ(c.co.condition_id, 0u);
    EXPECT_FALSE(cw.done);  // cancelling does not resume
    g_coroutine_wakeup(&c.co);  // the wake-up that follows does
    EXPECT_TRUE(cw.done);
    EXPECT_FALSE(cw.result);
    // It now waits on its socket; a wakeup ends that wait.
    g_coroutine_wakeup(&c.co);
    EXPECT_TRUE(sw.done);
    EXPECT_EQ(sw.result, 0);
}

TEST(GCoroutine, ConditionWaitAfterACancelDoesNotWait)
{
    // A disconnect cancels while the coroutine is busy (a handler of a
    // message already read); the wait it then starts has no one to end it.
    CondWait cw;
    g_cw = &cw;
    Co c(waitCondition);
    g_coroutine_condition_cancel(&c.co);
    coroutine_yieldto(&c.co.coroutine, nullptr);
    EXPECT_TRUE(cw.done);
    EXPECT_FALSE(cw.result);
    EXPECT_EQ(c.co.condition_id, 0u);
    EXPECT_EQ(cw.evaluations, 1);
}

// A small object with one signal and one property.
struct Emitter {
    GObject parent;
    int value;
};
struct EmitterClass {
    GObjectClass parent;
};
G_DEFINE_TYPE(Emitter, emitter, G_TYPE_OBJECT)
guint g_signal;
GParamSpec *g_prop;
void emitter_set(GObject *o, guint, const GValue *v, GParamSpec *) { ((Emitter *)o)->value = g_value_get_int(v); }
void emitter_get(GObject *o, guint, GValue *v, GParamSpec *) { g_value_set_int(v, ((Emitter *)o)->value); }
void emitter_init(Emitter *) {}
void emitter_class_init(EmitterClass *k)
{
    G_OBJECT_CLASS(k)->set_property = emitter_set;
    G_OBJECT_CLASS(k)->get_property = emitter_get;
    g_prop = g_param_spec_int("value", "", "", 0, 100, 0, G_PARAM_READWRITE);
    g_object_class_install_property(G_OBJECT_CLASS(k), 1, g_prop);
    g_signal = g_signal_new("ping", G_TYPE_FROM_CLASS(k), G_SIGNAL_RUN_LAST, 0, nullptr, nullptr, nullptr,
                            G_TYPE_NONE, 2, G_TYPE_INT, G_TYPE_STRING);
}

struct EmitState {
    GObject *obj;
    std::vector<std::string> log;
    bool inLeader = false;
};
EmitState *g_es;

void onPing(GObject *, int n, const char *s, gpointer)
{
    g_es->inLeader = coroutine_is_main(coroutine_self());
    g_es->log.push_back("ping " + std::to_string(n) + " " + s);
}

void onNotify(GObject *, GParamSpec *, gpointer)
{
    g_es->log.push_back("notify");
}

void *emitFromCoroutine(void *)
{
    g_coroutine_signal_emit(g_es->obj, g_signal, 0, 42, "hello");
    g_es->log.push_back("after emit");
    g_coroutine_object_notify(g_es->obj, "value");
    g_es->log.push_back("after notify");
    return nullptr;
}

TEST(GCoroutine, SignalsFromACoroutineReachHandlersBeforeTheCallReturns)
{
    EmitState es;
    es.obj = (GObject *)g_object_new(emitter_get_type(), nullptr);
    g_es = &es;
    g_signal_connect(es.obj, "ping", G_CALLBACK(onPing), nullptr);
    g_signal_connect(es.obj, "notify::value", G_CALLBACK(onNotify), nullptr);
    Co c(emitFromCoroutine);
    coroutine_yieldto(&c.co.coroutine, nullptr);
    ASSERT_TRUE(iterateUntil([&] { return c.co.coroutine.exited; }));
    EXPECT_EQ(es.log, (std::vector<std::string>{"ping 42 hello", "after emit", "notify", "after notify"}));
    EXPECT_TRUE(es.inLeader);
    // From the main context the emission is direct.
    g_coroutine_signal_emit(es.obj, g_signal, 0, 1, "direct");
    EXPECT_EQ(es.log.back(), "ping 1 direct");
    g_object_unref(es.obj);
}

// A main loop that always has work of the default priority ready (redraw
// timers that are always due, a flood of socket events): signals and
// notifications from a coroutine still reach their handlers, and the
// coroutine goes on. A coroutine waiting for them does nothing else, so they
// must not wait for the main loop to become idle.
TEST(GCoroutine, SignalsFromACoroutineGoThroughABusyMainLoop)
{
    EmitState es;
    es.obj = (GObject *)g_object_new(emitter_get_type(), nullptr);
    g_es = &es;
    g_signal_connect(es.obj, "ping", G_CALLBACK(onPing), nullptr);
    g_signal_connect(es.obj, "notify::value", G_CALLBACK(onNotify), nullptr);
    int busyRuns = 0;
    guint busy = g_idle_add_full(G_PRIORITY_DEFAULT, [](gpointer data) -> gboolean {
        ++*static_cast<int *>(data);
        return G_SOURCE_CONTINUE;
    }, &busyRuns, nullptr);
    Co c(emitFromCoroutine);
    coroutine_yieldto(&c.co.coroutine, nullptr);
    for (int i = 0; i < 1000 && !c.co.coroutine.exited; i++)
        g_main_context_iteration(nullptr, FALSE);
    g_source_remove(busy);
    EXPECT_TRUE(c.co.coroutine.exited);
    EXPECT_GT(busyRuns, 0);
    EXPECT_EQ(es.log, (std::vector<std::string>{"ping 42 hello", "after emit", "notify", "after notify"}));
    if (!c.co.coroutine.exited)
        iterateUntil([&] { return c.co.coroutine.exited; });
    g_object_unref(es.obj);
}

TEST(GCoroutine, PreconditionsRefuseWithoutSwitching)
{
    g_test_expect_message("GOrva", G_LOG_LEVEL_CRITICAL, "*self != NULL*");
    EXPECT_EQ(g_coroutine_socket_wait(nullptr, nullptr, G_IO_IN), 0);
    g_test_assert_expected_messages();
    g_test_expect_message("GOrva", G_LOG_LEVEL_CRITICAL, "*func != NULL*");
    GCoroutine co{};
    EXPECT_FALSE(g_coroutine_condition_wait(&co, nullptr, nullptr));
    g_test_assert_expected_messages();
}

} // namespace
