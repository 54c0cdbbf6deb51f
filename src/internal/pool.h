// A few threads for the walks whose cost grows with the store: the stage
// snapshot and the clearing of old state. A walk splits its tree at a fixed
// depth and each directory there becomes one task, named by its path below
// the walk's root, so that a task waiting in the queue holds no descriptor
// (a store may have 10^5 packages; the descriptor limit is often 1024).
//
// The walking thread coordinates: it does the levels above the split
// itself and queues every directory at the split; once enough are found it
// starts the threads, and at the end it works through the queue with them
// (alone when too few were found to be worth a thread). Threads start and end inside the
// call that owns the pool, with every signal blocked; they print nothing.
#pragma once

#include "fd.h"

#include <pthread.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <string>
#include <string_view>

namespace kv {

// Threads working on one walk at most, the calling thread included.
inline constexpr unsigned kMaxWalkThreads = 4;

// A walk that finds fewer tasks than this starts no thread (the calling
// thread does them at the end): starting and joining threads costs more than
// copying a small store.
inline constexpr size_t kPoolThreshold = 64;

// What a task returns when it gave up because an earlier one failed.
inline constexpr int kStopped = -ECANCELED;

// Below this soft descriptor limit a walk keeps to one thread: each walk
// holds two descriptors per level, and four at once must not run out where
// one would not.
inline constexpr unsigned long kPoolMinFiles = 1024;

// The threads a walk may use now: the CPUs this process may run on, at
// most kMaxWalkThreads; 1 under kPoolMinFiles descriptors.
// KORVEL_TEST_THREADS=N lowers that to N, read at every call; 1 turns the
// pool off, for the tests that count calls.
unsigned walk_threads() noexcept;

// Opens the parent of the task directory `rel` below rootfd (no symbolic
// link followed) and puts its last component in `base`.
int open_task_parent(int rootfd, std::string_view rel, UniqueFd& parent, char (&base)[256]) noexcept;

class TaskPool {
public:
    // Does task `index`, the directory `rel`; 0 or a negative errno. It
    // should check stop_before(index) between entries.
    using Run = int (*)(void* arg, std::string_view rel, size_t index) noexcept;

    // The position of the coordinator, after every task it has added.
    static constexpr size_t kCoordinator = static_cast<size_t>(-1);

    TaskPool(unsigned threads, Run run, void* arg) noexcept : wanted_(threads), run_(run), arg_(arg) {}
    ~TaskPool() { (void)finish(); }
    TaskPool(const TaskPool&) = delete;
    TaskPool& operator=(const TaskPool&) = delete;

    // Called by the coordinator for every task it finds, in order: true
    // when the task is to be added, false when the coordinator does it
    // itself now (one thread, or no thread could be started).
    bool offer() noexcept;
    // Whether tasks were added: they may be running elsewhere or later, so
    // what lies above them waits for finish.
    bool deferred() const noexcept { return added_ > 0; }
    // Queues a task; -ENOMEM when it cannot be recorded (the coordinator
    // then does it itself).
    int add(std::string_view rel) noexcept;
    // Whether the task at `index` (or the coordinator, kCoordinator) should
    // give up: a task before it has failed.
    bool stop_before(size_t index) const noexcept {
        return first_failed_.load(std::memory_order_relaxed) < index;
    }
    // The coordinator failed, after the tasks it has added.
    void fail(int err) noexcept;
    // The calling thread works through the queue too, then every thread is
    // joined. The first error by task order, the coordinator's counted after
    // the tasks it had added when it failed, so that the result does not
    // depend on timing; 0 when nothing failed.
    int finish() noexcept;
    // After finish: the path of the failed task that finish reported, empty
    // when none did (success, or the coordinator's failure came first).
    std::string_view failed_task() const noexcept;

private:
    struct Task {
        std::string rel;
        int result = 0;
    };

    static void* entry(void* self) noexcept;
    void start() noexcept;
    void work() noexcept;
    void note_failure(size_t index) noexcept;

    const unsigned wanted_;
    const Run run_;
    void* const arg_;
    size_t found_ = 0, added_ = 0;
    bool gave_up_ = false, finished_ = false;
    pthread_t threads_[kMaxWalkThreads - 1] = {};
    unsigned nthreads_ = 0;
    int coordinator_err_ = 0;
    std::atomic<size_t> first_failed_{kCoordinator};

    std::mutex m_;
    std::condition_variable cv_;
    std::deque<Task> tasks_;  // a deque keeps a task in place while others are added
    size_t next_ = 0;
    bool closed_ = false;
};

}  // namespace kv
