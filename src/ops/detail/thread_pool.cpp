// The pool behind parallel_for. Workers sleep on a condition variable between
// jobs and claim tasks from a shared counter while a job runs. Waking a
// sleeping thread takes tens of microseconds, as long as a small image's
// whole stage, and a call runs several jobs back to back: so a worker that
// finishes a job, and a caller waiting for its workers, first spin a little
// on an atomic before they sleep.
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
        if (k % 64 == 0) {
            if (std::chrono::steady_clock::now() > until) return done();
            // Lets another thread on this core run (and a serialising
            // tool such as valgrind switch to one).
            std::this_thread::yield();
        }
#if defined(__x86_64__) || defined(__i386__)
        __builtin_ia32_pause();
#endif
    }
}

struct pool {
    std::mutex m;
    std::condition_variable wake;
    std::condition_variable idle;
    std::vector<std::thread> workers;

    // The current job, guarded by m (`next` is claimed without it).
    const std::function<void(std::size_t)>* body = nullptr;
    std::size_t tasks = 0;
    std::atomic<std::size_t> next{0};
    int wanted = 0;                        // how many workers may still join
    std::atomic<int> active{0};            // workers inside the job; joined under m
    std::uint64_t generation = 0;          // the job's number
    std::atomic<std::uint64_t> posted{0};  // generation, for spinning without m
    std::exception_ptr error;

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

    // `seen` is the generation before the job the worker was started for, so
    // a worker that gets going late still joins that job.
    void work(std::uint64_t seen) {
        std::unique_lock lock(m);
        for (;;) {
            if (generation == seen) {
                lock.unlock();
                spin_until([&] { return posted.load(std::memory_order_acquire) != seen; });
                lock.lock();
            }
            wake.wait(lock, [&] { return generation != seen; });
            seen = generation;
            if (wanted == 0) continue;  // the job is full or already over
            --wanted;
            active.fetch_add(1, std::memory_order_relaxed);
            lock.unlock();
            run_tasks();
            // The last one out tells a caller that sleeps; one that spins
            // sees the count.
            const bool last = active.fetch_sub(1, std::memory_order_acq_rel) == 1;
            lock.lock();
            if (last) idle.notify_all();
        }
    }

    void grow(int count) {
        while (static_cast<int>(workers.size()) < count) workers.emplace_back([this, g = generation] { work(g); });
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
    {
        const std::lock_guard lock(p.m);
        p.grow(threads - 1);  // may throw std::system_error: nothing is started yet
        p.body = &body;
        p.tasks = tasks;
        p.next.store(0, std::memory_order_relaxed);
        p.wanted = threads - 1;
        p.error = nullptr;
        ++p.generation;
        p.posted.store(p.generation, std::memory_order_release);
    }
    p.wake.notify_all();
    p.run_tasks();

    std::exception_ptr error;
    {
        std::unique_lock lock(p.m);
        // Every task has been claimed; the ones still running belong to
        // active workers. Closing the job keeps late risers out of it.
        p.wanted = 0;
        const auto done = [&] { return p.active.load(std::memory_order_acquire) == 0; };
        if (!done()) {
            lock.unlock();
            spin_until(done);
            lock.lock();
            p.idle.wait(lock, done);
        }
        p.body = nullptr;
        error = std::exchange(p.error, nullptr);
    }
    if (error) std::rethrow_exception(error);
}

}  // namespace orvandel::ops::detail
