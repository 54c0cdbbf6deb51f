/*
 * Runs the directory tasks of a walk on a few threads and settles on one error by task order. The
 * coordinator calls offer for each directory and add for those accepted; the offer that reaches
 * kPoolThreshold starts the threads, and finish closes the queue, helps to drain it and joins.
 * Tasks are claimed under m_ but run outside it, while first_failed_ only ever moves down.
 */
#include "pool.h"

#include "beneath.h"

#include <sched.h>
#include <signal.h>
#include <sys/resource.h>

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <thread>

namespace kv {

namespace {

// The walks recurse once per level; a thread gets the stack the main
// thread usually has, whatever RLIMIT_STACK says.
constexpr size_t kStackSize = 8 << 20;

}  // namespace

unsigned walk_threads() noexcept {
    unsigned n = kMaxWalkThreads;
    cpu_set_t set;
    if (::sched_getaffinity(0, sizeof set, &set) == 0)
        n = std::min(n, static_cast<unsigned>(CPU_COUNT(&set)));
    else
        n = std::min(n, std::max(1u, std::thread::hardware_concurrency()));
    struct rlimit files;
    if (::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < kPoolMinFiles) n = 1;
    if (const char* v = std::getenv("KORVEL_TEST_THREADS")) {
        unsigned cap = 0;
        const char* end = v + std::strlen(v);
        const auto [p, ec] = std::from_chars(v, end, cap);
        // The whole value must be a positive number: "2x", "0" or an empty one changes nothing,
        // and a large one cannot raise n.
        if (ec == std::errc() && p == end && cap > 0) n = std::min(n, cap);
    }
    return std::max(n, 1u);
}

int open_task_parent(int rootfd, std::string_view rel, UniqueFd& parent, char (&base)[256]) noexcept {
    const size_t slash = rel.rfind('/');
    const std::string_view name = slash == rel.npos ? rel : rel.substr(slash + 1);
    // A name of 255 bytes still fits with its terminator; an empty one, as from "a/", is refused
    // too.
    if (name.empty() || name.size() >= sizeof base) return -ENAMETOOLONG;
    std::memcpy(base, name.data(), name.size());
    base[name.size()] = '\0';
    return open_dir_beneath(rootfd, slash == rel.npos ? std::string_view() : rel.substr(0, slash), 0, parent);
}

bool TaskPool::offer() noexcept {
    if (wanted_ <= 1 || gave_up_) return false;
    // Equality makes start run once. The 63 tasks accepted before it stay queued for finish even
    // if no thread starts.
    if (++found_ == kPoolThreshold) start();
    return !gave_up_;
}

// Every signal is blocked while the threads are made, so they inherit a
// full mask and the caller's handlers run on the caller's thread only.
void TaskPool::start() noexcept {
    sigset_t all, saved;
    ::sigfillset(&all);
    ::pthread_sigmask(SIG_SETMASK, &all, &saved);
    pthread_attr_t attr;
    const bool sized = ::pthread_attr_init(&attr) == 0;
    if (sized) (void)::pthread_attr_setstacksize(&attr, kStackSize);
    // A thread that cannot be had (EAGAIN under RLIMIT_NPROC, ENOMEM) leaves
    // the work to those that started, or to the caller alone.
    while (nthreads_ + 1 < wanted_ &&
           ::pthread_create(&threads_[nthreads_], sized ? &attr : nullptr, entry, this) == 0)
        ++nthreads_;
    if (sized) ::pthread_attr_destroy(&attr);
    ::pthread_sigmask(SIG_SETMASK, &saved, nullptr);
    gave_up_ = nthreads_ == 0;
}

void* TaskPool::entry(void* self) noexcept {
    static_cast<TaskPool*>(self)->work();
    return nullptr;
}

int TaskPool::add(std::string_view rel) noexcept {
    try {
        Task t{std::string(rel)};
        std::lock_guard lock(m_);
        tasks_.push_back(std::move(t));
    } catch (...) {
        return -ENOMEM;
    }
    ++added_;
    cv_.notify_one();
    return 0;
}

void TaskPool::work() noexcept {
    for (;;) {
        Task* t;
        size_t i;
        {
            std::unique_lock lock(m_);
            // Closing wakes idle threads, but a thread leaves only once the queue is drained as
            // well.
            cv_.wait(lock, [&] { return next_ < tasks_.size() || closed_; });
            if (next_ == tasks_.size()) return;
            i = next_++;
            t = &tasks_[i];
        }
        // Written without the lock: index i was claimed by this thread alone, and finish reads
        // results after the joins.
        t->result = stop_before(i) ? kStopped : run_(arg_, t->rel, i);
        if (t->result != 0 && t->result != kStopped) note_failure(i);
    }
}

void TaskPool::note_failure(size_t index) noexcept {
    size_t cur = first_failed_.load();
    // A failed exchange reloads cur, so the lowest index wins: after 7, a failure at 3 replaces it
    // and one at 5 does not.
    while (index < cur && !first_failed_.compare_exchange_weak(cur, index)) {
    }
}

void TaskPool::fail(int err) noexcept {
    std::lock_guard lock(m_);
    coordinator_err_ = err;
    // With five tasks added this is 5: tasks 0 to 4 still run, and a failure among them outranks
    // the coordinator's.
    note_failure(tasks_.size());
}

int TaskPool::finish() noexcept {
    // The destructor calls this again; a repeated call only reads the outcome.
    if (!finished_) {
        finished_ = true;
        {
            std::lock_guard lock(m_);
            closed_ = true;
        }
        cv_.notify_all();
        work();
        for (unsigned k = 0; k < nthreads_; ++k) ::pthread_join(threads_[k], nullptr);
    }
    const size_t first = first_failed_.load();
    return first < tasks_.size() ? tasks_[first].result : coordinator_err_;
}

std::string_view TaskPool::failed_task() const noexcept {
    const size_t first = first_failed_.load();
    return finished_ && first < tasks_.size() ? std::string_view(tasks_[first].rel) : std::string_view();
}

}  // namespace kv
