#include "rdp_logs.h"

#include <liblog/log.hpp>

#include <initializer_list>

namespace {

void report(const char *text)
{
    KSTV_LOG(2, "%s", text);
}

} // namespace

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
    KSTV_LOG(level, "[FreeRDP] %s%s\n", prefix, kstv::peerText(text).c_str());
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
