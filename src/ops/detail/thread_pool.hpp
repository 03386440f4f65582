#pragma once
// A small process-wide pool of worker threads for the strip loops of the fused
// edge pipeline. The caller always takes part in its own job, so a job makes
// progress even when no worker is free, and a result never depends on how
// many threads ran it: every task writes only its own rows.

#include <cstddef>
#include <functional>

namespace orvandel::ops::detail {

// The number of threads `requested` stands for: 0 means one per core.
int resolve_threads(int requested) noexcept;

// Step `step` (1, 2, ...) of a loop that waits for another thread: a pause,
// and every 64th step a yield to another thread on this core.
void spin_pause(unsigned step) noexcept;

// Runs body(0) .. body(tasks - 1), each exactly once, on up to `threads`
// threads (the caller included), and returns when all have finished. The
// first exception a task throws is rethrown here once every task has ended.
// When another job holds the pool, the caller runs its tasks alone rather
// than wait. Safe across fork(): a child starts with no workers and builds
// new ones the first time it asks for more than one thread.
void parallel_for(int threads, std::size_t tasks, const std::function<void(std::size_t)>& body);

}  // namespace orvandel::ops::detail
