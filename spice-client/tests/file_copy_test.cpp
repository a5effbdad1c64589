// File copy to the guest against the scripted SPICE server, which plays the
// guest agent's side of the file-transfer protocol.
#include <gtest/gtest.h>

#include "session_support.h"

extern "C" {
#include "spice-session-priv.h"
#include "spice-channel-priv.h"
#include "channel-main.h"
#include "spice-file-transfer-task.h"
#include "spice-option.h"
}

#include <algorithm>
#include <chrono>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include <unistd.h>

using namespace session_test;

namespace {

struct Copy {
    bool done = false;
    gboolean ok = FALSE;
    GError *error = nullptr;
    std::vector<std::pair<goffset, goffset>> progress;
    std::vector<SpiceFileTransferTask *> tasks;
    std::vector<std::string> finished;  // task error message, "" for success
    GCancellable *cancelOnProgress = nullptr;
    std::string truncateOnProgress;  // this file shrinks at the first progress
    off_t truncateTo = 0;
    ~Copy()
    {
        g_clear_error(&error);
        for (auto *t : tasks)
            g_object_unref(t);
    }
};

void onProgress(goffset sent, goffset total, gpointer data)
{
    auto *c = static_cast<Copy *>(data);
    c->progress.emplace_back(sent, total);
    if (c->cancelOnProgress != nullptr)
        g_cancellable_cancel(c->cancelOnProgress);
    if (!c->truncateOnProgress.empty()) {
        EXPECT_EQ(truncate(c->truncateOnProgress.c_str(), c->truncateTo), 0);
        c->truncateOnProgress.clear();
    }
}

void onDone(GObject *source, GAsyncResult *res, gpointer data)
{
    auto *c = static_cast<Copy *>(data);
    c->ok = spice_main_channel_file_copy_finish(SPICE_MAIN_CHANNEL(source), res, &c->error);
    c->done = true;
}

void onNewTransfer(SpiceMainChannel *, SpiceFileTransferTask *task, Copy *c)
{
    c->tasks.push_back(SPICE_FILE_TRANSFER_TASK(g_object_ref(task)));
    g_signal_connect(task, "finished", G_CALLBACK(+[](SpiceFileTransferTask *, GError *e, Copy *c) {
        c->finished.push_back(e ? e->message : "");
    }), c);
}

std::string sha256(const std::string &data)
{
    gchar *s = g_compute_checksum_for_data(G_CHECKSUM_SHA256, (const guchar *)data.data(), data.size());
    std::string r = s;
    g_free(s);
    return r;
}

int countIn(const std::string &text, const std::string &needle)
{
    int n = 0;
    for (size_t p = text.find(needle); p != std::string::npos; p = text.find(needle, p + 1))
        n++;
    return n;
}

class FileCopy : public ::testing::Test {
protected:
    void SetUp() override
    {
        session = newCapturedSession();
        g_signal_connect(session, "channel-new", G_CALLBACK(+[](SpiceSession *, SpiceChannel *c, gpointer p) {
            if (SPICE_IS_MAIN_CHANNEL(c))
                *static_cast<SpiceChannel **>(p) = c;
        }), &main);
    }
    void TearDown() override { disconnectAndUnref(session); }
    bool start(ScriptedServer &server, bool agent = true)
    {
        if (!server.ok())
            return false;
        g_object_set(session, "host", "127.0.0.1", "port", std::to_string(server.port()).c_str(), nullptr);
        if (!spice_session_connect(session))
            return false;
        return runLoopUntil([&] {
            if (main == nullptr || spice_channel_get_state(main) != SPICE_CHANNEL_STATE_READY)
                return false;
            return !agent || spice_main_channel_agent_test_capability(SPICE_MAIN_CHANNEL(main), 1);
        });
    }
    std::string makeFile(const std::string &name, size_t size)
    {
        std::string data(size, '\0');
        std::mt19937 gen((unsigned)size);
        for (auto &ch : data)
            ch = (char)gen();
        std::ofstream(dir.file(name), std::ios::binary).write(data.data(), (std::streamsize)data.size());
        return data;
    }
    void copy(const std::vector<std::string> &names, Copy &c, GCancellable *cancellable = nullptr)
    {
        std::vector<GFile *> files;
        for (const auto &n : names)
            files.push_back(g_file_new_for_path(dir.file(n).c_str()));
        files.push_back(nullptr);
        gulong id = g_signal_connect(main, "new-file-transfer", G_CALLBACK(onNewTransfer), &c);
        spice_main_channel_file_copy_async(SPICE_MAIN_CHANNEL(main), files.data(), G_FILE_COPY_NONE, cancellable,
                                           onProgress, &c, onDone, &c);
        ASSERT_TRUE(runLoopUntil([&] { return c.done; }, std::chrono::seconds(30)));
        g_signal_handler_disconnect(main, id);
        for (GFile *f : files)
            if (f != nullptr)
                g_object_unref(f);
    }
    testkit::TempDir dir{"orva-xfer"};
    SpiceSession *session = nullptr;
    SpiceChannel *main = nullptr;
};

TEST_F(FileCopy, FilesArriveWholeWithProgress)
{
    ScriptedServer server("xfer", {"--linger", "30"});
    ASSERT_TRUE(start(server)) << server.log();
    const std::string big = makeFile("big.bin", 3 * 65536 + 1234);
    const std::string exact = makeFile("exact.bin", 65536);
    makeFile("empty.bin", 0);
    Copy c;
    copy({"big.bin", "exact.bin", "empty.bin"}, c);
    EXPECT_TRUE(c.ok) << (c.error ? c.error->message : "");
    const std::string report = server.report();
    EXPECT_EQ(countIn(report, "\"sha256\": \"" + sha256(big) + "\""), 1) << report;
    EXPECT_EQ(countIn(report, "\"sha256\": \"" + sha256(exact) + "\""), 1);
    EXPECT_EQ(countIn(report, "\"name\": \"big.bin\", \"size\": 197842, \"nul\": true"), 1);
    // the exact file goes in one block; the empty one as one empty data message
    EXPECT_EQ(countIn(report, "\"bytes\": 65536, \"blocks\": 1,"), 1);
    EXPECT_EQ(countIn(report, "\"bytes\": 0, \"blocks\": 1,"), 1);
    ASSERT_EQ(c.tasks.size(), 3u);
    EXPECT_EQ(c.finished, std::vector<std::string>({"", "", ""}));
    EXPECT_DOUBLE_EQ(spice_file_transfer_task_get_progress(c.tasks[0]), 1.0);
    EXPECT_EQ(spice_file_transfer_task_get_total_bytes(c.tasks[0]), big.size());
    gchar *name = spice_file_transfer_task_get_filename(c.tasks[1]);
    EXPECT_STREQ(name, "exact.bin");
    g_free(name);
    // progress grows to everything, never past the total
    ASSERT_FALSE(c.progress.empty());
    for (size_t i = 1; i < c.progress.size(); i++)
        EXPECT_GE(c.progress[i].first, c.progress[i - 1].first);
    for (auto &p : c.progress)
        EXPECT_LE(p.first, p.second);
    std::string seen;
    for (auto &p : c.progress)
        seen += std::to_string(p.first) + "/" + std::to_string(p.second) + " ";
    for (auto &l : LogCapture::lines())
        if (l.find("xfer") != std::string::npos || l.find("file") != std::string::npos)
            seen += "\n" + l;
    EXPECT_EQ(c.progress.back().first, (goffset)(big.size() + exact.size())) << seen;
}

struct Refusal {
    const char *mode;
    size_t size;
    const char *taskError;
};

class FileCopyRefused : public FileCopy, public ::testing::WithParamInterface<Refusal> {};

TEST_P(FileCopyRefused, AgentAnswersFailTheTransfer)
{
    const Refusal &r = GetParam();
    ScriptedServer server("xfer", {"--linger", "30", "--xfer", r.mode});
    ASSERT_TRUE(start(server)) << server.log();
    makeFile("f.bin", r.size);
    Copy c;
    copy({"f.bin"}, c);
    EXPECT_FALSE(c.ok);
    ASSERT_NE(c.error, nullptr);
    EXPECT_STREQ(c.error->message, "Transferring 1 files: 0 succeed, 0 cancelled, 1 failed");
    ASSERT_EQ(c.finished.size(), 1u);
    EXPECT_EQ(c.finished[0], r.taskError);
    // the client tells the agent about the error
    EXPECT_TRUE(runLoopUntil([&] { return countIn(server.report(), "\"event\": \"xfer-client-status\"") == 1; }));
    EXPECT_NE(server.report().find("\"result\": 2}"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Answers, FileCopyRefused, ::testing::Values(
    Refusal{"disabled", 100, "File transfer is disabled."},
    // sizes as GLib formats them, with a no-break space
    Refusal{"nospace", 2097152,
            "File transfer failed due to lack of free space on remote machine (1.0\u00a0MB free, 2.1\u00a0MB to transfer)"},
    Refusal{"badname", 100, "Invalid filename of transferred file"},
    Refusal{"unknown", 100, "unhandled status type: 9"},
    Refusal{"cancel-after-block", 300000, "The spice agent cancelled the file transfer"}));

TEST_F(FileCopy, CancelledByTheClient)
{
    ScriptedServer server("xfer", {"--linger", "30", "--xfer", "client-cancel"});
    ASSERT_TRUE(start(server)) << server.log();
    makeFile("f.bin", 40 * 65536);
    Copy c;
    GCancellable *cancellable = g_cancellable_new();
    c.cancelOnProgress = cancellable;
    copy({"f.bin"}, c, cancellable);
    EXPECT_FALSE(c.ok);
    ASSERT_NE(c.error, nullptr);
    EXPECT_TRUE(g_error_matches(c.error, G_IO_ERROR, G_IO_ERROR_CANCELLED)) << c.error->message;
    EXPECT_STREQ(c.error->message, "Transferring 1 files: 0 succeed, 1 cancelled, 0 failed");
    EXPECT_TRUE(runLoopUntil([&] { return countIn(server.report(), "\"event\": \"xfer-client-status\"") == 1; }));
    EXPECT_NE(server.report().find("\"result\": 1}"), std::string::npos);
    EXPECT_EQ(countIn(server.report(), "xfer-done"), 0);
    g_object_unref(cancellable);
}

// The agent was promised the size the file had when the copy began: a file
// that shrinks meanwhile ends its task with an error (and the agent hears
// of it) instead of leaving the agent waiting for bytes that never come.
TEST_F(FileCopy, FileThatShrinksDuringTheCopyFails)
{
    ScriptedServer server("xfer", {"--linger", "30"});
    ASSERT_TRUE(start(server)) << server.log();
    makeFile("shrinks.bin", 4 * 65536);
    const std::string whole = makeFile("whole.bin", 70000);
    Copy c;
    c.truncateOnProgress = dir.file("shrinks.bin");
    c.truncateTo = 65536 + 100;
    copy({"shrinks.bin", "whole.bin"}, c);
    EXPECT_FALSE(c.ok);
    ASSERT_NE(c.error, nullptr);
    EXPECT_STREQ(c.error->message, "Transferring 2 files: 1 succeed, 0 cancelled, 1 failed");
    ASSERT_EQ(c.tasks.size(), 2u);
    ASSERT_EQ(c.finished.size(), 2u);
    EXPECT_NE(std::find(c.finished.begin(), c.finished.end(),
                        "The file shrinks.bin ended after 65636 of its 262144 bytes"), c.finished.end());
    EXPECT_NE(std::find(c.finished.begin(), c.finished.end(), ""), c.finished.end());
    EXPECT_TRUE(runLoopUntil([&] { return countIn(server.report(), "\"event\": \"xfer-client-status\"") == 1; }));
    EXPECT_NE(server.report().find("\"result\": 2}"), std::string::npos);
    EXPECT_EQ(countIn(server.report(), sha256(whole)), 1);
}

TEST_F(FileCopy, WithoutAgentEveryTaskFails)
{
    ScriptedServer server("plain", {"--linger", "30"});
    ASSERT_TRUE(start(server, false)) << server.log();
    makeFile("a", 10);
    makeFile("b", 10);
    Copy c;
    copy({"a", "b"}, c);
    EXPECT_FALSE(c.ok);
    ASSERT_NE(c.error, nullptr);
    EXPECT_STREQ(c.error->message, "Transferring 2 files: 0 succeed, 0 cancelled, 2 failed");
    EXPECT_EQ(c.tasks.size(), 2u);
    EXPECT_EQ(c.finished, std::vector<std::string>({"The agent is not connected", "The agent is not connected"}));
}

TEST_F(FileCopy, MissingFileFailsOnlyItsTask)
{
    ScriptedServer server("xfer", {"--linger", "30"});
    ASSERT_TRUE(start(server)) << server.log();
    const std::string data = makeFile("here.bin", 5000);
    Copy c;
    copy({"here.bin", "missing.bin"}, c);
    EXPECT_FALSE(c.ok);
    ASSERT_NE(c.error, nullptr);
    EXPECT_STREQ(c.error->message, "Transferring 2 files: 1 succeed, 0 cancelled, 1 failed");
    EXPECT_EQ(countIn(server.report(), sha256(data)), 1);
}

// The file-copy bandwidth paces the reads with main-loop timers: a copy
// owes the regulator's growing delays, and the main loop keeps running.
TEST_F(FileCopy, BandwidthPacesTheCopy)
{
    ScriptedServer server("xfer", {"--linger", "30"});
    ASSERT_TRUE(start(server)) << server.log();
    const std::string data = makeFile("paced.bin", 8 * 65536);
    spice_set_file_copy_bandwidth(SPICE_MAIN_CHANNEL(main), 100);
    int ticks = 0;
    guint timer = g_timeout_add(20, +[](gpointer p) -> gboolean {
        ++*static_cast<int *>(p);
        return G_SOURCE_CONTINUE;
    }, &ticks);
    auto before = std::chrono::steady_clock::now();
    Copy c;
    copy({"paced.bin"}, c);
    auto elapsed = std::chrono::steady_clock::now() - before;
    g_source_remove(timer);
    EXPECT_TRUE(c.ok);
    EXPECT_EQ(countIn(server.report(), sha256(data)), 1);
    // 25 + 50 + ... + 200 ms owed after the eight blocks
    EXPECT_GE(elapsed, std::chrono::milliseconds(880));
    EXPECT_GE(ticks, 5);
}

} // namespace
