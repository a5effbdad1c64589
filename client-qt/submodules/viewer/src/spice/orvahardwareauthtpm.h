// Answers of the Orva hardware (TPM) authentication exchange.
#ifndef VIEWER_SPICE_ORVAHARDWAREAUTHTPM_H
#define VIEWER_SPICE_ORVAHARDWAREAUTHTPM_H

#include <glib.h>

#include <map>
#include <vector>

/**
 * The main channel opens with the host's local date and time and answers
 * every server message with that message followed by the date and time
 * again; every other channel replays, as its only answer, the server data
 * that the main channel received last. No TPM device is used, so is_ready()
 * is false: a session that demands a TPM is refused.
 *
 * Keys are the identities of the channel wrappers. Used on the GLib thread only.
 */
class OrvaHardwareAuthTpm
{
public:
    enum Result { Done = 0, Continue = 1, Failure = 2 };

    struct tpm_channel_t {
        bool slave = false;
        unsigned long long main = 0;
        std::vector<guint8> saved;
    };

    OrvaHardwareAuthTpm() = default;

    bool is_ready() const { return false; }
    void channel_new(unsigned long long key, unsigned long long main);
    void channel_destroy(unsigned long long key);
    int start(unsigned long long key, GByteArray *out);
    int step(unsigned long long key, GBytes *in, GByteArray *out);

    bool isRegistered(unsigned long long key) const { return m_channels.count(key) != 0; }
    size_t size() const { return m_channels.size(); }

private:
    static void appendNow(GByteArray *out);
    std::map<unsigned long long, tpm_channel_t> m_channels;
};

#endif
