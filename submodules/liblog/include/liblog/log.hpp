// C++ call sites: KSTV_LOG works as in C; KSTV_LOGT logs a ready-made text
// (std::string, C string, or any string type with toUtf8(), such as QString)
// as one line.
#ifndef KSTV_LIBLOG_LOG_HPP
#define KSTV_LIBLOG_LOG_HPP

#include <string>
#include <liblog/log.h>

namespace kstv {

inline const char *logText(const char *s) { return s ? s : ""; }
inline const char *logText(const std::string &s) { return s.c_str(); }
template <class Text>
inline auto logText(const Text &s) -> decltype(s.toUtf8().toStdString()) { return s.toUtf8().toStdString(); }

/** A peer's text as a log line takes it (log_peer_text): cut to
 *  KSTV_LOG_PEER_TEXT_MAX bytes, its control characters escaped. */
inline std::string peerText(const char *data, size_t length)
{
    char out[KSTV_LOG_PEER_TEXT_SIZE];
    return log_peer_text(out, data, length);
}
/** The same cut to @p max bytes (a text the log keeps more of, such as a broker's answer). */
inline std::string peerText(const char *data, size_t length, size_t max)
{
    std::string out(KSTV_LOG_PEER_TEXT_ROOM(max), '\0');
    out.resize(std::char_traits<char>::length(log_peer_text_max(&out[0], data, length, max)));
    return out;
}
inline std::string peerText(const char *s) { return peerText(s, s ? std::char_traits<char>::length(s) : 0); }
inline std::string peerText(const std::string &s) { return peerText(s.data(), s.size()); }
template <class Text>
inline auto peerText(const Text &s) -> decltype(std::string(s.toUtf8().constData()))
{
    const auto bytes = s.toUtf8();
    return peerText(bytes.constData(), size_t(bytes.size()));
}

inline const char *cstr(const char *s) { return s; }
inline const char *cstr(const std::string &s) { return s.c_str(); }

} // namespace kstv

// The text gets the trailing newline of a log line.
#define KSTV_LOGT(level, text)                                          \
    do {                                                                \
        if (is_log_cli_mode() || check_log_level(level)) {              \
            const auto &kstv_log_src_ = (text);                         \
            KSTV_LOG((level), "%s\n", kstv::cstr(kstv::logText(kstv_log_src_))); \
        }                                                               \
    } while (0)

#endif
