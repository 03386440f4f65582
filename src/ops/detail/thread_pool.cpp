// The pool behind parallel_for. Workers claim tasks from a shared counter
// while a job runs and sleep on a condition variable between jobs. Waking a
// sleeping thread takes tens of microseconds, as long as a small image's
// whole stage, and a call runs several jobs back to back: so a worker that
// finishes a job, and a caller waiting for its workers, first spin a little
// on an atomic before they sleep. A spinning worker joins a job without the
// mutex (taking it in turn cost each job a microsecond a worker): the job's
// number is odd while the caller sets a job up, and the caller changes the
// job only once no worker is inside it, so a worker that counts itself in
// and then still sees the number it joined for reads that job whole.
//
// fork() copies only the thread that calls it: a child would inherit a pool
// whose workers do not exist and whose mutexes may be held by them. The fork
// handlers therefore hold the job lock across fork() (so no job is half done
// in the copy) and make the child forget the inherited pool without touching
// it; the child's first parallel job builds a fresh one.

#include "ops/detail/thread_pool.hpp"

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace orvandel::ops::detail {

namespace {

// Far beyond any core count we run on; a caller asking for a million
// threads gets this many instead of exhausting the process.
constexpr int max_threads = 256;

// How long to spin before sleeping: past the gaps between one call's jobs
// and between calls made one after another.
constexpr auto spin_for = std::chrono::microseconds(100);

// Spins until done() or spin_for has passed; returns done().
template <class Done>
bool spin_until(Done&& done) {
    const auto until = std::chrono::steady_clock::now() + spin_for;
    for (unsigned k = 1;; ++k) {
        if (done()) return true;
        if (k % 64 == 0 && std::chrono::steady_clock::now() > until) return done();
        spin_pause(k);
    }
}

struct pool {
    std::mutex m;  // for sleeping, waking and the first error
    std::condition_variable wake;
    std::condition_variable idle;
    std::vector<std::thread> workers;

    // The current job: written by the caller while `generation` is odd. The
    // counters each have a cache line of their own: spinning workers read
    // `generation` while the others change.
    const std::function<void(std::size_t)>* body = nullptr;
    std::size_t tasks = 0;
    alignas(64) std::atomic<std::uint64_t> generation{0};
    alignas(64) std::atomic<std::size_t> next{0};
    alignas(64) std::atomic<int> slots{0};     // how many more workers may take tasks
    alignas(64) std::atomic<int> inside{0};    // workers counted into the current job
    alignas(64) std::atomic<int> sleepers{0};  // workers asleep on `wake`, or about to be
    std::atomic<bool> caller_asleep{false};
    std::exception_ptr error;  // guarded by m

    void run_tasks() {
        for (;;) {
            const std::size_t k = next.fetch_add(1, std::memory_order_relaxed);
            if (k >= tasks) return;
            try {
                (*body)(k);
            } catch (...) {
                const std::lock_guard lock(m);
                if (!error) error = std::current_exception();
                next.store(tasks, std::memory_order_relaxed);  // leave the rest undone
            }
        }
    }

    // The number of a job set up after `seen`, waiting for one (spinning,
    // then asleep).
    std::uint64_t next_job(std::uint64_t seen) {
        std::uint64_t g = seen;
        const auto posted = [&] {
            g = generation.load();
            return g != seen && g % 2 == 0;
        };
        if (!spin_until(posted)) {
            std::unique_lock lock(m);
            sleepers.fetch_add(1);
            wake.wait(lock, posted);
            sleepers.fetch_sub(1);
        }
        return g;
    }

    // Leaves the job; the last one out tells a caller that sleeps.
    void leave() {
        if (inside.fetch_sub(1) == 1 && caller_asleep.load()) {
            const std::lock_guard lock(m);
            idle.notify_all();
        }
    }

    // `seen` is the job before the one the worker was started for, so a
    // worker that gets going late still joins that one.
    void work(std::uint64_t seen) {
        for (;;) {
            const std::uint64_t g = next_job(seen);
            inside.fetch_add(1);
            if (generation.load() != g) {  // set up again meanwhile: not this one
                leave();
                continue;
            }
            seen = g;
            if (slots.fetch_sub(1) > 0) run_tasks();
            leave();
        }
    }

    void grow(int count) {
        const std::uint64_t g = generation.load();
        while (static_cast<int>(workers.size()) < count) workers.emplace_back([this, g] { work(g); });
    }

    // Waits until no worker is inside the job.
    void wait_for_workers() {
        const auto done = [&] { return inside.load() == 0; };
        if (spin_until(done)) return;
        std::unique_lock lock(m);
        caller_asleep.store(true);
        idle.wait(lock, done);
        caller_asleep.store(false);
    }
};

// Held by the caller for the whole of a job, and across fork().
std::mutex job_lock;
// Never destroyed: at exit the workers may still be waiting on it, and a
// forked child abandons its copy on purpose.
pool* shared_pool = nullptr;

void before_fork() { job_lock.lock(); }
void after_fork_in_parent() { job_lock.unlock(); }
void after_fork_in_child() {
    shared_pool = nullptr;  // its workers were not copied; its mutex may be held
    job_lock.unlock();
}

pool& get_pool() {
    static std::once_flag registered;
    std::call_once(registered, [] { pthread_atfork(before_fork, after_fork_in_parent, after_fork_in_child); });
    if (!shared_pool) shared_pool = new pool;
    return *shared_pool;
}

void run_alone(std::size_t tasks, const std::function<void(std::size_t)>& body) {
    for (std::size_t k = 0; k < tasks; ++k) body(k);
}

}  // namespace

void spin_pause(unsigned step) noexcept {
    // Lets another thread on this core run (and a serialising tool such as
    // valgrind switch to one).
    if (step % 64 == 0) std::this_thread::yield();
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
}

int resolve_threads(int requested) noexcept {
    if (requested <= 0) {
        // Read once: reading it opens a file under /sys, which costs more
        // than a small image's whole edge chain.
        static const int cores = [] {
            const unsigned n = std::thread::hardware_concurrency();
            return n == 0 ? 1 : static_cast<int>(std::min<unsigned>(n, max_threads));
        }();
        requested = cores;
    }
    return std::min(requested, max_threads);
}

void parallel_for(int threads, std::size_t tasks, const std::function<void(std::size_t)>& body) {
    threads = static_cast<int>(std::min<std::size_t>(static_cast<std::size_t>(resolve_threads(threads)), tasks));
    if (threads <= 1) return run_alone(tasks, body);
    std::unique_lock job(job_lock, std::try_to_lock);
    if (!job.owns_lock()) return run_alone(tasks, body);

    pool& p = get_pool();
    p.grow(threads - 1);  // may throw std::system_error: nothing is started yet
    // Closed to workers while it changes, and changed only once no worker
    // is inside the last one.
    const std::uint64_t g = p.generation.load();
    p.generation.store(g + 1);
    p.wait_for_workers();
    p.body = &body;
    p.tasks = tasks;
    p.next.store(0, std::memory_order_relaxed);
    p.slots.store(threads - 1);
    p.generation.store(g + 2);
    if (p.sleepers.load() > 0) {
        {
            const std::lock_guard lock(p.m);
        }  // a worker about to sleep has checked the number by now
        p.wake.notify_all();
    }
    p.run_tasks();
    // Every task has been claimed; the ones still running belong to workers
    // inside the job.
    p.slots.store(0);
    p.wait_for_workers();
    std::exception_ptr error;
    {
        const std::lock_guard lock(p.m);
        error = std::exchange(p.error, nullptr);
    }
    if (error) std::rethrow_exception(error);
}

}  // namespace orvandel::ops::detail
