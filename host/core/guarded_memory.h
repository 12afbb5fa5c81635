// Pin buffers with guards, for an engine that checks its modules: guard words
// on both sides of the samples, and an inaccessible page right after them, so
// a read past the end of an input faults at once and a stray write shows.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kvhost {

class GuardedBuffer {
public:
    // Guard words on each side; they hold a NaN pattern only a stray write changes.
    static constexpr int kGuardWords = 16;
    static constexpr uint32_t kGuardBits = 0x7FC0BEEFu;

    GuardedBuffer() = default;
    ~GuardedBuffer() { Free(); }
    GuardedBuffer(const GuardedBuffer&) = delete;
    GuardedBuffer& operator=(const GuardedBuffer&) = delete;

    // `samples` floats below 4 GiB (the host hands the address out through an
    // int), zeroed. `trailingGuard`: guard words between the samples and the
    // inaccessible page (outputs); without them the samples end at the page
    // (inputs: reading one past the end faults).
    bool Allocate(int samples, bool trailingGuard);
    void Free();
    float* Data() const { return m_data; }
    // Index of the first damaged guard word (negative: before the samples), or 0.
    int DamagedGuard() const;
    void RepairGuards();

private:
    void* m_map = nullptr;
    size_t m_bytes = 0;
    float* m_data = nullptr;
    int m_samples = 0;
    int m_trail = 0;
};

// The platform's part: the page size, and making one page inaccessible.
size_t PageSize();
bool ProtectNoAccess(void* page, size_t bytes);

}  // namespace kvhost
