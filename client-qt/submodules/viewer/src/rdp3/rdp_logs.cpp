#include "rdp_logs.h"

#include <liblog/log.hpp>

#include <cctype>
#include <cstring>
#include <initializer_list>
#include <mutex>
#include <string>
#include <unordered_map>

namespace {

void report(const char *text)
{
    KSTV_LOG(2, "%s", text);
}

// The WLog tags of the engine's own code. Their lines are either the engine's
// own story (a connection, a plug-in loaded) or already told at the 1st, 2nd,
// 4th... time where they are written (the printer's, the H.264 guard's, the
// device redirection guard's).
const char *const kEngineModules[] = {
    "EntryPoints", "FreeRDPThread", "dvc_loader", "ConnectionSocket", "RAIL", "RailWindowsManager",
    "H264Guard", "rdpsnd_guard", "rdpdr_guard", "GfxBudget", "com.freerdp.channels.printer_win",
    "smartcard_guard",
};

// Lines written from each place in FreeRDP, by doublings. The places are
// FreeRDP's own (a few thousand call sites) and the words of their texts; a
// server that fills kRdpLogMaxPlaces with texts of its own (channel names)
// shares one count past them: at most that many lines of 1 KiB once, then
// doublings.
struct Places
{
    std::mutex mutex;
    std::unordered_map<std::string, unsigned long long> counts;
    unsigned long long others = 0;
};

Places &places()
{
    static Places *p = new Places; // lives as long as WLog may call us, past static destruction
    return *p;
}

// The module name of a prefix "[%mn] - [%fn]...".
std::string moduleOf(const char *prefix)
{
    const char *open = std::strchr(prefix, '[');
    const char *close = open ? std::strchr(open + 1, ']') : nullptr;
    return close ? std::string(open + 1, close) : std::string();
}

// A place: the logger, the file and line, and the text's words that do not
// start with a digit (its first 64 bytes of them). Numbers and ids a server
// chose make no new place; the lines of one backtrace, all from one line of
// WinPR, each keep their own.
std::string placeOf(const wLogMessage &message, const char *prefix)
{
    std::string key = moduleOf(prefix);
    key += '|';
    key += message.FileName ? message.FileName : "";
    key += ':';
    key += std::to_string(message.LineNumber);
    key += '|';
    const char *text = message.TextString ? message.TextString : "";
    const size_t end = key.size() + 64;
    bool skipping = false, inWord = false;
    for (const char *c = text; *c && key.size() < end; ++c) {
        const bool word = std::isalnum(static_cast<unsigned char>(*c)) || *c == '_';
        if (word && !inWord)
            skipping = std::isdigit(static_cast<unsigned char>(*c)) != 0;
        inWord = word;
        if (!(word && skipping))
            key += *c;
    }
    return key;
}

// Counts one more line from @p place; 0 when it is not to be written, or the count.
unsigned long long countLine(const std::string &place)
{
    Places &p = places();
    std::lock_guard<std::mutex> lock(p.mutex);
    unsigned long long *count = nullptr;
    auto it = p.counts.find(place);
    if (it != p.counts.end())
        count = &it->second;
    else if (p.counts.size() < kRdpLogMaxPlaces)
        count = &p.counts.emplace(place, 0ULL).first->second;
    else
        count = &p.others;
    if (*count == ~0ULL)
        return 0;
    const unsigned long long n = ++*count;
    return (n & (n - 1)) == 0 ? n : 0;
}

} // namespace

bool rdp_log_is_engine_module(const char *module)
{
    if (!module)
        return false;
    for (const char *own : kEngineModules)
        if (std::strcmp(own, module) == 0)
            return true;
    return false;
}

size_t rdp_log_places()
{
    Places &p = places();
    std::lock_guard<std::mutex> lock(p.mutex);
    return p.counts.size();
}

int rdp_log_level(DWORD wlogLevel)
{
    switch (wlogLevel) {
    case WLOG_TRACE:
    case WLOG_DEBUG:
        return 1024;
    case WLOG_INFO:
        return 16;
    case WLOG_WARN:
        return 4;
    case WLOG_ERROR:
        return 2;
    case WLOG_FATAL:
        return 1;
    default:
        return 0;
    }
}

BOOL message_cb(const wLogMessage *message)
{
    if (!message)
        return TRUE;
    const int level = rdp_log_level(message->Level);
    const char *prefix = message->PrefixString ? message->PrefixString : "";
    const char *text = message->TextString ? message->TextString : "";
    if (!is_log_cli_mode() && !check_log_level(level))
        return TRUE;
    // One library call per line: lines from the FreeRDP thread, channel
    // threads and the GUI thread never interleave. FreeRDP's messages and
    // the channels' carry what the server sent (names, texts, errors): each
    // goes in as a peer's text, cut and escaped.
    if (rdp_log_is_engine_module(moduleOf(prefix).c_str())) {
        KSTV_LOG(level, "[FreeRDP] %s%s\n", prefix, kstv::peerText(text).c_str());
        return TRUE;
    }
    const unsigned long long count = countLine(placeOf(*message, prefix));
    if (count == 1)
        KSTV_LOG(level, "[FreeRDP] %s%s\n", prefix, kstv::peerText(text).c_str());
    else if (count > 1)
        KSTV_LOG(level, "[FreeRDP] %s%s (said %llu times from this place; told at the 1st, 2nd, 4th...)\n", prefix,
                 kstv::peerText(text).c_str(), count);
    return TRUE;
}

BOOL data_cb(const wLogMessage *)
{
    return TRUE;
}

BOOL image_cb(const wLogMessage *)
{
    return TRUE;
}

BOOL package_cb(const wLogMessage *)
{
    return TRUE;
}

bool init_rdp_log()
{
    static wLogCallbacks callbacks = {data_cb, image_cb, message_cb, package_cb};
    wLog *root = WLog_GetRoot();
    if (!root) {
        report("rdp_log: error getting WLog root\n");
        return false;
    }
    if (!WLog_SetLogAppenderType(root, WLOG_APPENDER_CALLBACK)) {
        report("rdp_logs: error setting log type");
        return false;
    }
    if (!WLog_ConfigureAppender(WLog_GetLogAppender(root), "callbacks", &callbacks)) {
        report("rdp_logs: error configure appender\n");
        return false;
    }
    WLog_Layout_SetPrefixFormat(root, WLog_GetLogLayout(root), "[%mn] - [%fn]%{[%ctx]%}:");
    // The engine's own lines at information level, whatever FreeRDP's default.
    for (const char *tag : {"EntryPoints", "FreeRDPThread"}) {
        wLog *log = WLog_Get(tag);
        if (log && WLog_GetLogLevel(log) > WLOG_INFO)
            WLog_SetLogLevel(log, WLOG_INFO);
    }
    return true;
}
