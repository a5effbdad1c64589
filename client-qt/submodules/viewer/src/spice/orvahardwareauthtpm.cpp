#include "orvahardwareauthtpm.h"

#include <liblog/log.h>

#include <cstring>

void OrvaHardwareAuthTpm::appendNow(GByteArray *out)
{
    GDateTime *now = g_date_time_new_now_local();
    gchar *text = g_date_time_format_iso8601(now);
    if (text != nullptr)
        g_byte_array_append(out, reinterpret_cast<const guint8 *>(text), (guint)strlen(text));
    g_free(text);
    g_date_time_unref(now);
}

void OrvaHardwareAuthTpm::channel_new(unsigned long long key, unsigned long long main)
{
    if (m_channels.count(key))
        return;
    if (key == main && !m_channels.empty()) {
        KSTV_LOG(LOG_ERROR, "Can't add a new main channel with the existing old ones\n");
        return;
    }
    tpm_channel_t record;
    record.slave = key != main;
    record.main = main;
    m_channels[key] = record;
}

void OrvaHardwareAuthTpm::channel_destroy(unsigned long long key)
{
    auto it = m_channels.find(key);
    if (it == m_channels.end())
        return;
    if (!it->second.slave && m_channels.size() > 1) {
        KSTV_LOG(LOG_WARNING, "The removal of the main channel was detected when the slaves were not removed\n");
        for (auto i = m_channels.begin(); i != m_channels.end();) {
            if (i->first != key && i->second.main == key)
                i = m_channels.erase(i);
            else
                ++i;
        }
    }
    m_channels.erase(key);
}

int OrvaHardwareAuthTpm::start(unsigned long long key, GByteArray *out)
{
    auto it = m_channels.find(key);
    if (out == nullptr || it == m_channels.end())
        return Failure;
    if (!it->second.slave) {
        appendNow(out);
        return Continue;
    }
    auto main = m_channels.find(it->second.main);
    if (main == m_channels.end() || main->second.saved.empty())
        return Failure;
    g_byte_array_append(out, main->second.saved.data(), (guint)main->second.saved.size());
    return Done;
}

int OrvaHardwareAuthTpm::step(unsigned long long key, GBytes *in, GByteArray *out)
{
    auto it = m_channels.find(key);
    if (out == nullptr || it == m_channels.end())
        return Failure;
    if (it->second.slave)
        return Done;
    gsize size = 0;
    const guint8 *data = in ? static_cast<const guint8 *>(g_bytes_get_data(in, &size)) : nullptr;
    it->second.saved.assign(data, data + size);
    if (size > 0)
        g_byte_array_append(out, data, (guint)size);
    appendNow(out);
    return Continue;
}
