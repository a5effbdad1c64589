// Parts of the program a test does not look at: they start as told and
// carry nothing.
#ifndef KSTV_VIEWER_TESTS_IDLE_PARTS_H
#define KSTV_VIEWER_TESTS_IDLE_PARTS_H

#include "application/viewerparts.h"

namespace viewertesting {

class IdleProxy : public InViewerProxy
{
public:
    explicit IdleProxy(Error answer = NoError) : m_answer(answer) {}
    Error start(const ProxySettings &) override { return m_answer; }
    QString address() const override { return QString(); }
    int port() const override { return 0; }
    void stop() override {}

private:
    Error m_answer;
};

class IdleSpice : public SpiceSessionLayer
{
public:
    explicit IdleSpice(bool starts = true) : m_starts(starts) {}
    bool start(const SpiceStart &) override { return m_starts; }
    void stop() override {}

private:
    bool m_starts;
};

class IdleBus : public BusClient
{
public:
    bool start(const BusIdentity &) override { return true; }
    void sendBye() override {}
};

/** The parts of a program whose sessions are RDP through @p rdp: no gateway, no SPICE, a bus that answers. */
inline ViewerParts rdpOnlyParts(std::unique_ptr<RdpEngine> rdp)
{
    ViewerParts parts;
    parts.proxy = std::make_unique<IdleProxy>(InViewerProxy::StartError);
    parts.spice = std::make_unique<IdleSpice>(false);
    parts.rdp = std::move(rdp);
    parts.bus = std::make_unique<IdleBus>();
    return parts;
}

} // namespace viewertesting

#endif
