#pragma once
// A malloc() block of print bytes in flight between threads: whoever holds
// the last copy of the handle frees the block unless it was taken, so bytes
// in a queued call that never runs (its receiver went first) are not lost.

#include <cstdlib>
#include <memory>

class PrintBuffer {
public:
    static std::shared_ptr<PrintBuffer> adopt(void *block) { return std::make_shared<PrintBuffer>(block); }

    explicit PrintBuffer(void *block) : m_block(block) {}
    ~PrintBuffer() { std::free(m_block); }
    PrintBuffer(const PrintBuffer &) = delete;
    PrintBuffer &operator=(const PrintBuffer &) = delete;

    /** The block, now the caller's to free. */
    void *take()
    {
        void *block = m_block;
        m_block = nullptr;
        return block;
    }

private:
    void *m_block;
};
