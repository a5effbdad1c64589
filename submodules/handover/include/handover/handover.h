// Work handed from other threads to an object that its own thread may destroy
// at any time: the bus client's receiver, the print manager and its worker,
// the SPICE session's channel wrappers.
#ifndef KSTV_HANDOVER_HANDOVER_H
#define KSTV_HANDOVER_HANDOVER_H

#include <mutex>
#include <utility>

namespace kstv {

/**
 * A pointer to the target under a lock, cleared before the target goes.
 *
 * Who may call what:
 *  - Any thread calls with(). The work runs at once, on the calling thread,
 *    with the target and under the lock, or not at all once the hand-over is
 *    closed (with() then returns false). The work is short: it calls the
 *    target, or posts a queued call to it (a QObject's posted calls are taken
 *    out of its queue, undelivered, when it is destroyed). It never waits for
 *    the thread that closes the hand-over, and never calls this hand-over again.
 *  - The thread that destroys the target closes the hand-over first (close(),
 *    closeIf(), or reset() to another target). close() waits for work under way on other
 *    threads; once it has returned, no work anywhere sees the old target.
 *  - Those who hand work over share the hand-over (a std::shared_ptr), so it
 *    outlives the target: after close() every with() is a no-op.
 */
template <class Target>
class Handover
{
public:
    explicit Handover(Target *target = nullptr) noexcept : m_target(target) {}
    Handover(const Handover &) = delete;
    Handover &operator=(const Handover &) = delete;

    /** Runs @p work(target) under the lock while there is a target; false when there is none. */
    template <class Work>
    bool with(Work &&work) const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_target == nullptr)
            return false;
        std::forward<Work>(work)(m_target);
        return true;
    }

    /** Whether a target is set; it may be closed right after the answer. */
    bool alive() const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_target != nullptr;
    }

    /** Points the hand-over at @p target (null closes it), once work under way is over. */
    void reset(Target *target = nullptr)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_target = target;
    }

    void close() { reset(nullptr); }

    /** Closes the hand-over while it still points at @p target: a target that goes
     *  after another took its place leaves the other in place. True when it closed. */
    bool closeIf(const Target *target)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_target != target || m_target == nullptr)
            return false;
        m_target = nullptr;
        return true;
    }

private:
    mutable std::mutex m_mutex;
    Target *m_target;
};

} // namespace kstv

#endif
