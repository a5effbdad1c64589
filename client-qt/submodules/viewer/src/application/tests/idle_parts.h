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

} // namespace viewertesting

#endif
