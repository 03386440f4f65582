// Element storage of every tensor: image-sized arrays are recycled mappings,
// small ones come from the ordinary allocator.
#include <atomic>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <new>
#include <unordered_map>
#include <utility>

#include "tensor/tensor.hpp"

#if defined(__SANITIZE_ADDRESS__)
#define ORVANDEL_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define ORVANDEL_ASAN 1
#endif
#endif

#if defined(__linux__) && !defined(ORVANDEL_ASAN)
#include <pthread.h>
#include <sys/mman.h>
#define ORVANDEL_LARGE_BLOCKS 1
#endif

namespace tensor::detail {

namespace {

// Bytes of live mapped blocks; arrays from the ordinary allocator are seen by
// whoever watches operator new.
std::atomic<std::size_t> live_bytes{0};
std::atomic<std::size_t> peak_bytes{0};

[[maybe_unused]] void count_in(std::size_t bytes) noexcept {
    const std::size_t now = live_bytes.fetch_add(bytes) + bytes;
    std::size_t peak = peak_bytes.load();
    while (now > peak && !peak_bytes.compare_exchange_weak(peak, now)) {
    }
}

#if ORVANDEL_LARGE_BLOCKS
// Image-sized arrays get mappings of their own, on huge pages where the system
// offers them, and a few freed ones are kept for the next result. A fresh
// mapping of a few megabytes costs more in first-touch page faults than the
// pass that fills it, and an edge-detection chain frees and asks for arrays of
// the same size over and over. Only the first 64 MiB of kept blocks keep their
// pages (two 4K images, what a chain of stages trades back and forth); the
// pages of the rest are handed back to the system at once, so that a program
// that has freed its tensors does not stay hundreds of megabytes larger. Such
// a block keeps its addresses and reads as zero when it is used again. (Under
// AddressSanitizer every array comes from the ordinary allocator, so that
// out-of-bounds accesses are still caught.)
constexpr std::size_t huge_page = std::size_t{2} << 20;
constexpr std::size_t large_threshold = std::size_t{4} << 20;
constexpr int max_cached = 4;
constexpr std::size_t max_cached_bytes = std::size_t{512} << 20;
constexpr std::size_t max_resident_bytes = std::size_t{64} << 20;

struct block {
    void* p;
    std::size_t size;
    bool resident;  // false: its pages were given back and read as zero
};

std::mutex cache_mutex;
block cache[max_cached];
int cached = 0;
std::size_t cached_bytes = 0;
std::size_t resident_bytes = 0;

// fork() copies only the thread that calls it: a child forked while another
// thread held the cache would find it locked forever. The cache is held
// across fork() instead, and released on both sides. (Registered as the
// library loads, before any fork handler of a thread pool, so those run first
// in a fork's preparation: a pool job waited for there may still use the
// cache.)
void hold_cache() { cache_mutex.lock(); }
void release_cache() { cache_mutex.unlock(); }
[[maybe_unused]] const int cache_fork_handlers = ::pthread_atfork(hold_cache, release_cache, release_cache);

std::size_t mapping_size(std::size_t bytes) { return (bytes + huge_page - 1) & ~(huge_page - 1); }

void* map_block(std::size_t size) {
    // Over-map by a huge page and trim, so the block starts on a huge-page
    // boundary and every page of it can be a huge one.
    const std::size_t span = size + huge_page;
    void* raw = ::mmap(nullptr, span, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (raw == MAP_FAILED) throw std::bad_alloc();
    const auto start = reinterpret_cast<std::uintptr_t>(raw);
    const std::uintptr_t aligned = (start + huge_page - 1) & ~(std::uintptr_t{huge_page} - 1);
    if (aligned > start) ::munmap(raw, aligned - start);
    const std::uintptr_t end = aligned + size;
    if (start + span > end) ::munmap(reinterpret_cast<void*>(end), start + span - end);
    void* p = reinterpret_cast<void*>(aligned);
#if defined(MADV_HUGEPAGE)
    (void)::madvise(p, size, MADV_HUGEPAGE);  // advice only: harmless where huge pages are off
#endif
    return p;
}

// Every block lent to a tensor, with the size of its mapping. A recycled
// block may be up to a quarter larger than the array it holds, and the whole
// mapping must go back to the cache (or the system), not the part the array's
// byte count names: a block handed back by that count loses its tail, mapped
// and resident, for the rest of the process. Guarded by cache_mutex, and
// never destroyed, since tensors owned by other static objects are freed
// after this file's own are gone.
std::unordered_map<void*, std::size_t>& lent_blocks() {
    static auto* const blocks = new std::unordered_map<void*, std::size_t>();
    return *blocks;
}

// The smallest cached block that fits without wasting more than a quarter,
// one that still has its pages first.
block take_cached(std::size_t size) {
    std::lock_guard<std::mutex> lock(cache_mutex);
    int best = -1;
    for (int i = 0; i < cached; ++i) {
        const block& b = cache[i];
        if (b.size < size || b.size - size > size / 4) continue;
        if (best < 0 || b.resident > cache[best].resident ||
            (b.resident == cache[best].resident && b.size < cache[best].size))
            best = i;
    }
    if (best < 0) return {nullptr, 0, false};
    const block b = cache[best];
    cached_bytes -= b.size;
    if (b.resident) resident_bytes -= b.size;
    cache[best] = cache[--cached];
    return b;
}

void lend(const block& b) {
    try {
        std::lock_guard<std::mutex> lock(cache_mutex);
        lent_blocks().emplace(b.p, b.size);
    } catch (...) {
        ::munmap(b.p, b.size);
        throw;
    }
}

// `bytes` is the array's own size, used only for a block that was never lent
// (which would be a fault elsewhere): unmapping that much is the best guess.
void give_back(void* p, std::size_t bytes) noexcept {
    std::size_t size = mapping_size(bytes);
    {
        std::lock_guard<std::mutex> lock(cache_mutex);
        auto& lent = lent_blocks();
        if (const auto it = lent.find(p); it != lent.end()) {
            size = it->second;
            lent.erase(it);
        }
        if (cached < max_cached && cached_bytes + size <= max_cached_bytes) {
            const bool resident = resident_bytes + size <= max_resident_bytes;
            // If the advice fails the pages merely stay; the block is still
            // counted as reading zero only when they went.
            const bool dropped = !resident && ::madvise(p, size, MADV_DONTNEED) == 0;
            cache[cached++] = {p, size, !dropped};
            cached_bytes += size;
            if (!dropped) resident_bytes += size;
            return;
        }
    }
    ::munmap(p, size);
}
#endif

}  // namespace

void* allocate_elements(std::size_t bytes, bool clear) {
#if ORVANDEL_LARGE_BLOCKS
    if (bytes >= large_threshold) {
        const std::size_t size = mapping_size(bytes);
        block b = take_cached(size);
        if (b.p) {
            if (clear && b.resident) std::memset(b.p, 0, bytes);
        } else {
            b = {map_block(size), size, false};  // fresh mappings read as zero
        }
        lend(b);
        count_in(bytes);
        return b.p;
    }
#endif
    void* p = ::operator new(bytes > 0 ? bytes : 1);
    if (clear) std::memset(p, 0, bytes);
    return p;
}

void release_elements(void* p, [[maybe_unused]] std::size_t bytes) noexcept {
#if ORVANDEL_LARGE_BLOCKS
    if (bytes >= large_threshold) {
        live_bytes.fetch_sub(bytes);
        give_back(p, bytes);
        return;
    }
#endif
    ::operator delete(p);
}

void release_cached_blocks() noexcept {
#if ORVANDEL_LARGE_BLOCKS
    block kept[max_cached];
    int n = 0;
    {
        std::lock_guard<std::mutex> lock(cache_mutex);
        for (n = 0; n < cached; ++n) kept[n] = cache[n];
        cached = 0;
        cached_bytes = 0;
        resident_bytes = 0;
    }
    for (int i = 0; i < n; ++i) ::munmap(kept[i].p, kept[i].size);
#endif
}

std::size_t storage_live_bytes() noexcept { return live_bytes.load(); }
std::size_t storage_peak_bytes() noexcept { return peak_bytes.load(); }
void reset_storage_peak() noexcept { peak_bytes.store(live_bytes.load()); }

}  // namespace tensor::detail
