// The socket of a connection attempt, ended from outside: the socket FreeRDP
// opened is shut down, and only that one, even once FreeRDP closed it and its
// number names another.

#include "connection_socket.h"

#include <freerdp/event.h>
#include <freerdp/transport_io.h>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>

namespace {

/** A listening socket on the loopback, on a free port. */
class Listener
{
public:
    Listener() : m_fd(socket(AF_INET, SOCK_STREAM, 0))
    {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (bind(m_fd, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0 && listen(m_fd, 8) == 0
            && getsockname(m_fd, reinterpret_cast<sockaddr *>(&address), &length) == 0)
            m_port = ntohs(address.sin_port);
    }
    ~Listener() { close(m_fd); }
    int port() const { return m_port; }
    int accept() const { return ::accept(m_fd, nullptr, nullptr); }

private:
    int m_fd;
    int m_port = 0;
};

struct ContextFree
{
    void operator()(freerdp *instance) const
    {
        freerdp_context_free(instance);
        freerdp_free(instance);
    }
};

class ConnectionSocketTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        m_instance.reset(freerdp_new());
        ASSERT_TRUE(m_instance);
        ASSERT_TRUE(freerdp_context_new(m_instance.get()));
        ASSERT_NE(m_listener.port(), 0);
    }

    rdpContext *context() const { return m_instance->context; }

    /** A connection as FreeRDP makes it, through the context's callbacks. */
    int connectThroughFreeRdp() const
    {
        const rdpTransportIo *io = freerdp_get_io_callbacks(context());
        return io->TCPConnect(context(), context()->settings, "127.0.0.1", m_listener.port(), 5000);
    }

    std::unique_ptr<freerdp, ContextFree> m_instance;
    Listener m_listener;
};

TEST_F(ConnectionSocketTest, ShutsDownTheAttemptsSocketOnce)
{
    ConnectionSocket holder(context());
    EXPECT_FALSE(holder.shutDown()) << "no attempt made a socket yet";
    const int fd = connectThroughFreeRdp();
    ASSERT_GE(fd, 0);
    const int server = m_listener.accept();
    ASSERT_GE(server, 0);

    EXPECT_TRUE(holder.shutDown());
    // A read blocked in the attempt returns at once, and the server sees the end.
    char byte = 0;
    EXPECT_EQ(recv(fd, &byte, 1, 0), 0);
    EXPECT_EQ(recv(server, &byte, 1, 0), 0);
    EXPECT_FALSE(holder.shutDown()) << "a socket is ended once";
    close(fd);
    close(server);
}

// Once the server activated the connection, the socket is the session's: a
// cancel that comes then leaves the connection the attempt made.
TEST_F(ConnectionSocketTest, LeavesTheSocketOfAnActivatedConnection)
{
    ConnectionSocket holder(context());
    const int fd = connectThroughFreeRdp();
    ASSERT_GE(fd, 0);
    const int server = m_listener.accept();
    ASSERT_GE(server, 0);

    ActivatedEventArgs activated = {};
    EventArgsInit(&activated, "test");
    activated.firstActivation = TRUE;
    ASSERT_GE(PubSub_OnActivated(context()->pubSub, context(), &activated), 0);
    EXPECT_FALSE(holder.shutDown());
    // The connection still carries data both ways.
    char byte = 'x';
    ASSERT_EQ(send(fd, &byte, 1, MSG_NOSIGNAL), 1);
    ASSERT_EQ(recv(server, &byte, 1, 0), 1);
    ASSERT_EQ(send(server, &byte, 1, MSG_NOSIGNAL), 1);
    EXPECT_EQ(recv(fd, &byte, 1, 0), 1);
    EXPECT_EQ(byte, 'x');
    close(fd);
    close(server);
}

TEST_F(ConnectionSocketTest, LeavesAloneWhatIsNotTheAttemptsSocket)
{
    ConnectionSocket holder(context());
    const struct
    {
        const char *name;
        bool reuseNumber;  ///< FreeRDP closed it and the number names another socket
    } rows[] = {{"forgotten at the next attempt", false}, {"closed, number reused", true}};
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        const int fd = connectThroughFreeRdp();
        ASSERT_GE(fd, 0);
        const int server = m_listener.accept();
        ASSERT_GE(server, 0);
        char byte = 0;
        if (!row.reuseNumber) {
            holder.forget();
            EXPECT_FALSE(holder.shutDown()) << "not the attempt's socket any more";
            EXPECT_EQ(send(fd, "x", 1, MSG_NOSIGNAL), 1) << "the socket still works";
            EXPECT_EQ(recv(server, &byte, 1, 0), 1);
            // The holder let it go: FreeRDP's close ends the connection.
            close(fd);
            EXPECT_EQ(recv(server, &byte, 1, 0), 0);
            close(server);
            continue;
        }
        close(fd);
        // Another part of the program connects and gets the number.
        const int other = socket(AF_INET, SOCK_STREAM, 0);
        ASSERT_EQ(other, fd);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(uint16_t(m_listener.port()));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(connect(other, reinterpret_cast<sockaddr *>(&address), sizeof address), 0);
        const int otherServer = m_listener.accept();
        ASSERT_GE(otherServer, 0);
        // The holder still names the attempt's socket, not the number.
        EXPECT_TRUE(holder.shutDown());
        EXPECT_EQ(recv(server, &byte, 1, 0), 0) << "the attempt's connection is ended";
        EXPECT_EQ(send(other, "x", 1, MSG_NOSIGNAL), 1) << "the socket that got the number still works";
        EXPECT_EQ(recv(otherServer, &byte, 1, 0), 1);
        close(other);
        close(otherServer);
        close(server);
    }
}

// The holder may end before its context: FreeRDP still connects through the
// callbacks it left, and a new holder records again.
TEST_F(ConnectionSocketTest, CallbacksOutliveTheHolder)
{
    { ConnectionSocket gone(context()); }
    const int first = connectThroughFreeRdp();
    ASSERT_GE(first, 0);
    close(first);

    ConnectionSocket holder(context());
    const int fd = connectThroughFreeRdp();
    ASSERT_GE(fd, 0);
    EXPECT_TRUE(holder.shutDown());
    close(fd);
}

} // namespace
