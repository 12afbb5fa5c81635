/*
 * Allocates pin sample buffers in memory below 4 GiB, with guard words before the samples,
 * optional guard words after them, and a no-access page after that. Allocate lays out the block
 * and fills the guards, and DamagedGuard and RepairGuards later read and rewrite the same
 * positions relative to Data().
 */
#include "guarded_memory.h"

#include <algorithm>
#include <cstring>

#include "library.h"

#if defined(_WIN32)
#include <windows.h>
#else
#include <sys/mman.h>
#include <unistd.h>
#endif

namespace kvhost {

#if defined(_WIN32)
size_t PageSize() {
    SYSTEM_INFO si;
    GetSystemInfo(&si);
    return si.dwPageSize;
}

bool ProtectNoAccess(void* page, size_t bytes) {
    DWORD old = 0;
    return VirtualProtect(page, bytes, PAGE_NOACCESS, &old) != 0;
}
#else
size_t PageSize() { return static_cast<size_t>(sysconf(_SC_PAGESIZE)); }

bool ProtectNoAccess(void* page, size_t bytes) { return mprotect(page, bytes, PROT_NONE) == 0; }
#endif

namespace {

float GuardValue() {
    float f;
    uint32_t b = GuardedBuffer::kGuardBits;
    std::memcpy(&f, &b, sizeof f);
    return f;
}

bool IsGuard(float f) {
    uint32_t b;
    std::memcpy(&b, &f, sizeof b);
    return b == GuardedBuffer::kGuardBits;
}

}  // namespace

// Sizing example with 4096-byte pages, 64 samples and trailing guards: 16+64+16 words is 384
// bytes, plus 16 bytes of alignment slack is 400, rounded up to one body page; with the guard page
// that maps 8192 bytes. Free runs first so that a repeated Allocate releases the old block.
bool GuardedBuffer::Allocate(int samples, bool trailingGuard) {
    Free();
    size_t page = PageSize();
    m_samples = samples;
    m_trail = trailingGuard ? kGuardWords : 0;
    size_t used = static_cast<size_t>(kGuardWords + samples + m_trail) * sizeof(float) + 16;
    size_t body = (used + page - 1) / page * page;
    m_bytes = body + page;
    m_map = AllocateLow(m_bytes);
    if (!m_map) return false;
    char* guardPage = static_cast<char*>(m_map) + body;
    if (!ProtectNoAccess(guardPage, page)) {
        Free();
        return false;
    }
    // The samples end at the page (or at the trailing guard words), 16-byte aligned.
    uintptr_t end = reinterpret_cast<uintptr_t>(guardPage) - static_cast<uintptr_t>(samples + m_trail) * sizeof(float);
    m_data = reinterpret_cast<float*>(end & ~static_cast<uintptr_t>(15));
    RepairGuards();
    std::fill(m_data, m_data + samples, 0.0f);
    return true;
}

void GuardedBuffer::Free() {
    if (m_map) FreeLow(m_map, m_bytes);
    m_map = nullptr;
    m_data = nullptr;
}

// The leading guards are scanned from the word next to the samples outward, so a damaged
// m_data[-1] gives -1; damaged trailing words give their own index, from m_samples up.
int GuardedBuffer::DamagedGuard() const {
    for (int k = 0; k < kGuardWords; ++k)
        if (!IsGuard(m_data[-1 - k])) return -1 - k;
    for (int k = 0; k < m_trail; ++k)
        if (!IsGuard(m_data[m_samples + k])) return m_samples + k;
    return 0;
}

void GuardedBuffer::RepairGuards() {
    for (int k = 0; k < kGuardWords; ++k) m_data[-1 - k] = GuardValue();
    for (int k = 0; k < m_trail; ++k) m_data[m_samples + k] = GuardValue();
}

}  // namespace kvhost
