// Received bus messages: the input is split into frames at every zero byte
// (at most 8), decoded as the client decodes them, and every field a
// record reads is taken.
#include <cstddef>
#include <cstdint>

#include <QString>
#include <QStringList>

#include "kstvbus.h"

static int decodeMessage(const uint8_t *data, size_t size)
{
    QStringList frames;
    const char *p = reinterpret_cast<const char *>(data);
    size_t start = 0;
    for (size_t i = 0; i <= size && frames.size() < 8; ++i) {
        if (i == size || p[i] == '\0') {
            frames << QString::fromUtf8(p + start, int(i - start));
            start = i + 1;
        }
    }
    kstv_bus::Message m;
    if (!kstv_bus::decode(frames, &m))
        return 0;
    namespace info = kstv_bus::rpc::viewer::retFullInfo;
    const char *keys[] = {info::serverUrl, info::workplaceID, info::connectedUser, info::transportID,
                          info::viewerVersion, info::workplaceName, info::workplaceIdentifier, info::transportName};
    size_t total = m.rpc.size() + m.field(kstv_bus::json::from_id).size() +
                   m.field(kstv_bus::json::from_name).size() + m.field(kstv_bus::json::id_req).size();
    for (const char *key : keys)
        total += m.dataText(key).size();
    total += m.dataBool(info::isFullScreenMode);
    return total == size_t(-1) ? 1 : 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    return decodeMessage(data, size);
}

// Qt sets up some tables on first use and keeps them for the life of the
// process; do that before the leak checker starts counting.
extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    static const char warmUp[] =
        "to/1/client/all/\0{\"data\":{\"isFullScreenMode\":true,\"serverUrl\":1.5,\"transportID\":null,"
        "\"workplaceID\":[1],\"connectedUser\":{\"a\":false}},\"from_id\":\"{v}\",\"rpc\":\"viewer/retFullInfo\"}";
    decodeMessage(reinterpret_cast<const uint8_t *>(warmUp), sizeof warmUp - 1);
    return 0;
}
