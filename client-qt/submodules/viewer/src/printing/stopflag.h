#pragma once

/**
 * The flag that abandons the printer redirection's waits once set: print
 * server calls, host name lookups and conversions. Set and read from any
 * thread. The print system's library takes it too, as the plain int its
 * connect polls while the print server has not answered (cancelFlag()):
 * the flag is that int, written and read atomically here.
 */
class StopFlag {
public:
    constexpr StopFlag(bool set = false) noexcept
        : m_set(set ? 1 : 0)
    {
    }
    StopFlag(const StopFlag &) = delete;
    StopFlag &operator=(const StopFlag &) = delete;

    void store(bool set) noexcept { __atomic_store_n(&m_set, set ? 1 : 0, __ATOMIC_SEQ_CST); }
    bool load() const noexcept { return __atomic_load_n(&m_set, __ATOMIC_SEQ_CST) != 0; }
    /** The flag as the print system's library takes it: non-zero once set.
     *  The library only reads it. */
    int *cancelFlag() const noexcept { return const_cast<int *>(&m_set); }

private:
    int m_set;
};
