// A small WebSocket gateway of our own on libwebsockets, for tests and
// benchmarks that need a gateway which is never the bottleneck and keeps
// its data on close. The request path picks the behaviour:
//   /sink   counts what arrives
//   /echo   sends every message back
//   /talk   sends talkBytes of the pattern randomBytes(talkBytes, 7), then
//           closes normally once they are on the wire
//   /stall  never reads
#ifndef KSTV_TUNNEL_NATIVE_GATEWAY_H
#define KSTV_TUNNEL_NATIVE_GATEWAY_H

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <libwebsockets.h>

#include <testkit/testkit.h>

namespace tunnel_peers {

std::string randomBytes(size_t len, uint32_t seed);

class NativeGateway {
public:
    explicit NativeGateway(size_t talkBytes = 0) : talk_(talkBytes > 0 ? randomBytes(talkBytes, 7) : std::string())
    {
        port_ = testkit::freeLoopbackPort();
        protocols_[0] = {"kstv-gateway", &NativeGateway::callback, sizeof(Session), 1024 * 1024, 0, nullptr, 0};
        protocols_[1] = {nullptr, nullptr, 0, 0, 0, nullptr, 0};
        lws_context_creation_info info;
        std::memset(&info, 0, sizeof info);
        info.port = port_;
        info.iface = "127.0.0.1";
        info.protocols = protocols_;
        info.user = this;
        info.pt_serv_buf_size = 1024 * 1024;
        context_ = lws_create_context(&info);
        if (context_ != nullptr)
            thread_ = std::thread([this] {
                while (!stop_.load())
                    lws_service(context_, 0);
            });
    }
    ~NativeGateway()
    {
        if (context_ == nullptr)
            return;
        stop_ = true;
        lws_cancel_service(context_);
        thread_.join();
        lws_context_destroy(context_);
    }
    bool ok() const { return context_ != nullptr; }
    int port() const { return port_; }
    std::string url(const std::string &path) const { return "ws://127.0.0.1:" + std::to_string(port_) + path; }
    uint64_t received() const { return received_.load(); }
    int closed() const { return closed_.load(); }

private:
    enum class Mode { Sink, Echo, Talk, Stall };
    struct Session {
        Mode mode;
        size_t sent;
        std::vector<unsigned char> *queue; // echo: bytes to send back (after LWS_PRE)
    };

    static int callback(lws *wsi, lws_callback_reasons reason, void *user, void *in, size_t len)
    {
        lws_context *context = lws_get_context(wsi);
        auto *g = context != nullptr ? static_cast<NativeGateway *>(lws_context_user(context)) : nullptr;
        auto *s = static_cast<Session *>(user);
        switch (reason) {
        case LWS_CALLBACK_ESTABLISHED: {
            char uri[128] = "";
            lws_hdr_copy(wsi, uri, sizeof uri, WSI_TOKEN_GET_URI);
            s->sent = 0;
            s->queue = new std::vector<unsigned char>(LWS_PRE);
            s->mode = std::strcmp(uri, "/echo") == 0    ? Mode::Echo
                      : std::strcmp(uri, "/talk") == 0  ? Mode::Talk
                      : std::strcmp(uri, "/stall") == 0 ? Mode::Stall
                                                        : Mode::Sink;
            if (s->mode == Mode::Stall)
                lws_rx_flow_control(wsi, 0);
            if (s->mode == Mode::Talk)
                lws_callback_on_writable(wsi);
            return 0;
        }
        case LWS_CALLBACK_RECEIVE:
            g->received_ += len;
            if (s->mode == Mode::Echo) {
                s->queue->insert(s->queue->end(), static_cast<unsigned char *>(in),
                                 static_cast<unsigned char *>(in) + len);
                lws_callback_on_writable(wsi);
            }
            return 0;
        case LWS_CALLBACK_SERVER_WRITEABLE:
            if (s->mode == Mode::Echo && s->queue->size() > LWS_PRE) {
                size_t n = s->queue->size() - LWS_PRE;
                if (lws_write(wsi, s->queue->data() + LWS_PRE, n, LWS_WRITE_BINARY) < static_cast<int>(n))
                    return -1;
                s->queue->resize(LWS_PRE);
            } else if (s->mode == Mode::Talk) {
                if (s->sent >= g->talk_.size()) {
                    lws_close_reason(wsi, LWS_CLOSE_STATUS_NORMAL, nullptr, 0);
                    return -1;
                }
                size_t n = std::min<size_t>(64 * 1024, g->talk_.size() - s->sent);
                std::vector<unsigned char> buf(LWS_PRE + n);
                std::memcpy(buf.data() + LWS_PRE, g->talk_.data() + s->sent, n);
                if (lws_write(wsi, buf.data() + LWS_PRE, n, LWS_WRITE_BINARY) < static_cast<int>(n))
                    return -1;
                s->sent += n;
                lws_callback_on_writable(wsi);
            }
            return 0;
        case LWS_CALLBACK_CLOSED:
            delete s->queue;
            s->queue = nullptr;
            g->closed_++;
            return 0;
        default:
            return 0;
        }
    }

    std::string talk_;
    int port_ = 0;
    lws_protocols protocols_[2];
    lws_context *context_ = nullptr;
    std::thread thread_;
    std::atomic<bool> stop_{false};
    std::atomic<uint64_t> received_{0};
    std::atomic<int> closed_{0};
};

} // namespace tunnel_peers

#endif
