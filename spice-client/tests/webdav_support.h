// The guest's side of the WebDAV port in the QEMU tests: the multiplexed
// frames (client id, length, data) the guest and the client's WebDAV server
// exchange, and the HTTP requests and responses they carry.
#ifndef WEBDAV_SUPPORT_H
#define WEBDAV_SUPPORT_H

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

namespace webdav_test {

// What the guest side received for one client id.
struct Conn {
    std::string data;
    std::vector<size_t> frames;  // data lengths of the frames, in order
    bool closed = false;         // a zero-length frame came
};

struct HttpResponse {
    int status = 0;
    std::map<std::string, std::string> headers;  // names in lower case
    std::string body;
    size_t length = 0;  // bytes of the whole response
};

// One complete HTTP response at the start of `data`, if there is one.
inline bool parseResponse(const std::string &data, HttpResponse *out)
{
    const size_t end = data.find("\r\n\r\n");
    if (end == std::string::npos || data.compare(0, 5, "HTTP/") != 0)
        return false;
    HttpResponse r;
    r.status = std::atoi(data.c_str() + data.find(' ') + 1);
    size_t pos = data.find("\r\n") + 2;
    while (pos < end) {
        const size_t eol = data.find("\r\n", pos);
        const std::string line = data.substr(pos, eol - pos);
        const size_t colon = line.find(':');
        if (colon != std::string::npos) {
            std::string name = line.substr(0, colon);
            std::transform(name.begin(), name.end(), name.begin(), ::tolower);
            std::string value = line.substr(colon + 1);
            value.erase(0, value.find_first_not_of(' '));
            r.headers[name] = value;
        }
        pos = eol + 2;
    }
    size_t body = end + 4;
    if (r.headers.count("content-length")) {
        const size_t n = std::stoul(r.headers["content-length"]);
        if (data.size() < body + n)
            return false;
        r.body = data.substr(body, n);
        r.length = body + n;
    } else if (r.headers["transfer-encoding"] == "chunked") {
        for (;;) {
            const size_t eol = data.find("\r\n", body);
            if (eol == std::string::npos)
                return false;
            const size_t n = std::stoul(data.substr(body, eol - body), nullptr, 16);
            if (data.size() < eol + 2 + n + 2)
                return false;
            r.body.append(data, eol + 2, n);
            body = eol + 2 + n + 2;
            if (n == 0)
                break;
        }
        r.length = body;
    } else {
        r.length = body;  // no body
    }
    *out = r;
    return true;
}

inline std::string frame(uint64_t id, const std::string &data)
{
    std::string f(10, '\0');
    for (int i = 0; i < 8; i++)
        f[i] = (char)(id >> (8 * i));
    f[8] = (char)(data.size() & 0xff);
    f[9] = (char)(data.size() >> 8);
    return f + data;
}

inline std::string request(const std::string &method, const std::string &path, const std::string &body = "",
                    const std::string &extra = "")
{
    return method + " " + path + " HTTP/1.1\r\nHost: localhost\r\n" + extra +
           "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

} // namespace webdav_test

#endif
