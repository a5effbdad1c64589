// The single-instance socket lives where only this user can reach it, and
// a folder or a listener of another user is never trusted.
#include "app/singleinstance.h"

#include <QFileInfo>
#include <gtest/gtest.h>
#include <testkit/testkit.h>
#include <testkit/skip.h>

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <string>

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

constexpr uid_t kOtherUid = 65534;

// Sets (or unsets, for nullptr) an environment variable for one scope.
class EnvGuard {
public:
    EnvGuard(const char *name, const char *value) : m_name(name)
    {
        const char *old = getenv(name);
        m_had = old != nullptr;
        if (m_had)
            m_old = old;
        if (value)
            setenv(name, value, 1);
        else
            unsetenv(name);
    }
    ~EnvGuard()
    {
        if (m_had)
            setenv(m_name, m_old.c_str(), 1);
        else
            unsetenv(m_name);
    }

private:
    const char *m_name;
    bool m_had = false;
    std::string m_old;
};

QString q(const std::string &s) { return QString::fromStdString(s); }

TEST(SingleInstance, OnlyAFolderOfThisUserAloneIsPrivate)
{
    testkit::TempDir dir("kstv-si");
    struct Case {
        const char *name;
        mode_t mode;
        bool link;
        bool otherOwner;
        bool expected;
    };
    const Case cases[] = {
        {"own0700", 0700, false, false, true},   {"own0755", 0755, false, false, false},
        {"own0770", 0770, false, false, false},  {"own0701", 0701, false, false, false},
        {"link0700", 0700, true, false, false},  {"other0700", 0700, false, true, false},
    };
    for (const Case &c : cases) {
        const std::string path = dir.file(c.name);
        const std::string real = c.link ? path + "-target" : path;
        ASSERT_EQ(mkdir(real.c_str(), 0700), 0) << c.name;
        ASSERT_EQ(chmod(real.c_str(), c.mode), 0) << c.name;
        if (c.link) {
            ASSERT_EQ(symlink(real.c_str(), path.c_str()), 0) << c.name;
        }
        if (c.otherOwner && chown(real.c_str(), kOtherUid, kOtherUid) != 0)
            continue; // only root can hand a folder to another user
        EXPECT_EQ(SingleInstance::isPrivateFolder(q(path)), c.expected) << c.name;
    }
    EXPECT_FALSE(SingleInstance::isPrivateFolder(q(dir.file("missing"))));
    testkit::writeFile(dir.file("plain-file"), "x");
    chmod(dir.file("plain-file").c_str(), 0600);
    EXPECT_FALSE(SingleInstance::isPrivateFolder(q(dir.file("plain-file"))));
    EXPECT_FALSE(SingleInstance::isPrivateFolder(QString()));
}

TEST(SingleInstance, WithoutARuntimeFolderTheSocketGoesToAPrivateTempFolder)
{
    testkit::TempDir tmp("kstv-si");
    EnvGuard runtime("XDG_RUNTIME_DIR", nullptr);
    EnvGuard temp("TMPDIR", tmp.path().c_str());
    const std::string own = tmp.file("kstv-" + std::to_string(getuid()));
    {
        SingleInstance first(QStringLiteral("si-test"));
        EXPECT_EQ(QFileInfo(first.socketPath()).absolutePath(), q(own));
        struct stat st;
        ASSERT_EQ(lstat(own.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0700u);
        ASSERT_TRUE(first.claim());
        EXPECT_TRUE(first.isPrimary());
        SingleInstance second(QStringLiteral("si-test"));
        EXPECT_FALSE(second.claim());
    }

    // A folder of that name that others may write to (a squatter made it)
    // is not used: the client runs without the socket.
    ASSERT_EQ(chmod(own.c_str(), 0777), 0);
    SingleInstance squatted(QStringLiteral("si-test"));
    EXPECT_TRUE(squatted.socketPath().isEmpty()) << qPrintable(squatted.socketPath());
    EXPECT_TRUE(squatted.claim());
    EXPECT_FALSE(squatted.isPrimary());
    EXPECT_FALSE(squatted.sendMessage(SingleInstance::raiseMessage(), 200));
}

// The peer check reads the credentials of the process at the other end.
TEST(SingleInstance, PeerOfAnotherUserIsNotTrusted)
{
    int pair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
    EXPECT_TRUE(SingleInstance::isSameUserPeer(pair[0]));
    close(pair[0]);
    close(pair[1]);
    EXPECT_FALSE(SingleInstance::isSameUserPeer(-1));

    if (getuid() != 0)
        TESTKIT_SKIP_MACHINE_LACKS() << "root rights (a peer of another user needs them to start)";
    // An abstract socket: the other user needs no way into our folders.
    const std::string name = "kstv-si-peer-" + std::to_string(getpid());
    const int listener = socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(listener, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    memcpy(addr.sun_path + 1, name.c_str(), name.size());
    const socklen_t addrLen = socklen_t(offsetof(sockaddr_un, sun_path) + 1 + name.size());
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr *>(&addr), addrLen), 0);
    ASSERT_EQ(listen(listener, 1), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        if (setgid(kOtherUid) != 0 || setuid(kOtherUid) != 0)
            _exit(2);
        const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
        if (fd < 0 || connect(fd, reinterpret_cast<sockaddr *>(&addr), addrLen) != 0)
            _exit(3);
        char byte;
        (void)!read(fd, &byte, 1); // until the test closes its end
        _exit(0);
    }
    pollfd ready{listener, POLLIN, 0};
    const int accepted = poll(&ready, 1, 20000) == 1 ? accept(listener, nullptr, nullptr) : -1;
    EXPECT_GE(accepted, 0);
    EXPECT_FALSE(SingleInstance::isSameUserPeer(accepted));
    if (accepted >= 0)
        close(accepted);
    close(listener);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

} // namespace
