/*
 * Opens gzip-compressed tar archives through libarchive, either with one reader that does
 * everything on the caller's thread, or with two readers joined by a ring of buffers. In the
 * second case one thread fills slots through inflate(), while libarchive's tar reader drains them
 * through read_cb and next() as the caller asks for entries. A mutex and one condition variable
 * carry all hand-over between the two sides. Teardown stops and joins the thread before any reader
 * or buffer goes away.
 */
#include "archive.h"

#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <new>
#include <thread>

namespace kv {

namespace {

template <class Open>
UniqueReader open_tar_gz(Open open) noexcept {
    UniqueReader a(archive_read_new());
    if (!a) return nullptr;
    // ARCHIVE_WARN: gzip through an external program, still usable.
    if (archive_read_support_filter_gzip(a.get()) < ARCHIVE_WARN ||
        archive_read_support_format_tar(a.get()) != ARCHIVE_OK || open(a.get()) != ARCHIVE_OK)
        return nullptr;
    return a;
}

}  // namespace

UniqueReader open_package(const char* path) noexcept {
    return open_tar_gz([&](archive* a) { return archive_read_open_filename(a, path, kArchiveBlock); });
}

UniqueReader open_package_fd(int fd) noexcept {
    return open_tar_gz([&](archive* a) { return archive_read_open_fd(a, fd, kArchiveBlock); });
}

// The view points into the entry's own storage, so it lasts only as long as the entry keeps that
// pathname. Repeated prefixes all go: "././a" gives "a", and "./" gives an empty view.
std::string_view member_path(archive_entry* e) noexcept {
    const char* p = archive_entry_pathname(e);
    if (!p) return {};
    std::string_view s(p);
    while (s.starts_with("./")) s.remove_prefix(2);
    return s;
}

// The mutex guards the indices, lengths and flags, but not the buffer bytes: a slot outside the
// counted range belongs to the inflater, a counted one to the tar side.
struct InflatingReader::State {
    static constexpr size_t kChunk = 128 * 1024;
    static constexpr int kSlots = 4;

    UniqueReader raw;  // the file, gzip filter, raw format: inflated bytes
    UniqueReader tar;  // reads the tar format from the ring
    char* bufs[kSlots] = {};
    size_t lens[kSlots] = {};
    std::mutex m;
    std::condition_variable cv;
    int head = 0;   // the oldest filled slot (held by tar while it reads it)
    int count = 0;  // filled slots, the held one included
    bool held = false;
    bool done = false, failed = false, stop = false;
    std::thread inflater;

    // The join comes first because the thread uses raw and the buffers. A thread in the middle of
    // a chunk sees stop only once that chunk is done.
    ~State() {
        if (inflater.joinable()) {
            {
                std::lock_guard lock(m);
                stop = true;
            }
            cv.notify_all();
            inflater.join();
        }
        tar.reset();
        raw.reset();
        for (char* b : bufs) std::free(b);
    }

    void inflate() noexcept {
        archive_entry* e = nullptr;
        bool ok = archive_read_next_header(raw.get(), &e) == ARCHIVE_OK;
        for (bool end = !ok; !end;) {
            int slot;
            {
                std::unique_lock lock(m);
                cv.wait(lock, [&] { return stop || count < kSlots; });
                if (stop) return;
                // With head 3 and count 2, slots 3 and 0 are filled and this picks slot 1. The
                // choice stays valid after unlocking, since next() raises head and lowers count
                // together.
                slot = (head + count) % kSlots;
            }
            size_t len = 0;
            while (len < kChunk) {
                const la_ssize_t n = archive_read_data(raw.get(), bufs[slot] + len, kChunk - len);
                if (n <= 0) {
                    ok = n == 0;
                    end = true;
                    break;
                }
                len += static_cast<size_t>(n);
            }
            std::lock_guard lock(m);
            // Bytes inflated before an error are still handed on. An empty slot is not, because a
            // zero-length read would tell libarchive that the stream has ended.
            if (len > 0) {
                lens[slot] = len;
                ++count;
            }
            cv.notify_all();
        }
        std::lock_guard lock(m);
        done = true;
        failed = !ok;
        cv.notify_all();
    }

    // libarchive's read callback: hands out the next filled slot, giving the
    // one it held back to the inflater.
    la_ssize_t next(const void** out) noexcept {
        std::unique_lock lock(m);
        // libarchive may use the block until it asks for another, so the slot is given back only
        // now.
        if (held) {
            head = (head + 1) % kSlots;
            --count;
            held = false;
            cv.notify_all();
        }
        // Filled slots are served before done counts, so the end or an error is reported after the
        // last good byte.
        cv.wait(lock, [&] { return count > 0 || done; });
        if (count == 0) {
            if (!failed) return 0;
            archive_set_error(tar.get(), EIO, "damaged gzip stream");
            return -1;
        }
        held = true;
        *out = bufs[head];
        return static_cast<la_ssize_t>(lens[head]);
    }

    static la_ssize_t read_cb(archive*, void* self, const void** out) {
        return static_cast<State*>(self)->next(out);
    }
};

InflatingReader::InflatingReader(std::unique_ptr<State> s) noexcept : s_(std::move(s)) {}
InflatingReader::~InflatingReader() = default;
archive* InflatingReader::get() const noexcept {
    return s_->tar.get();
}

std::unique_ptr<InflatingReader> InflatingReader::open(const char* path) noexcept {
    return open_with([&](archive* a) { return archive_read_open_filename(a, path, kArchiveBlock); });
}

std::unique_ptr<InflatingReader> InflatingReader::open_fd(int fd) noexcept {
    return open_with([&](archive* a) { return archive_read_open_fd(a, fd, kArchiveBlock); });
}

template <class Open>
std::unique_ptr<InflatingReader> InflatingReader::open_with(Open open) noexcept {
    std::unique_ptr<State> s(new (std::nothrow) State);
    if (!s) return nullptr;
    for (char*& b : s->bufs)
        if (!(b = static_cast<char*>(std::malloc(State::kChunk)))) return nullptr;
    s->raw.reset(archive_read_new());
    s->tar.reset(archive_read_new());
    if (!s->raw || !s->tar || archive_read_support_filter_gzip(s->raw.get()) < ARCHIVE_WARN ||
        archive_read_support_format_raw(s->raw.get()) != ARCHIVE_OK ||
        archive_read_support_format_tar(s->tar.get()) != ARCHIVE_OK ||
        open(s->raw.get()) != ARCHIVE_OK)
        return nullptr;
    // std::thread throws when it cannot start, and an exception leaving this noexcept function
    // would end the process.
    try {
        s->inflater = std::thread([p = s.get()] { p->inflate(); });
    } catch (...) {
        return nullptr;
    }
    // The inflater must already run here: opening reads ahead to detect the format, and next()
    // would otherwise wait forever.
    if (archive_read_open(s->tar.get(), s.get(), nullptr, State::read_cb, nullptr) != ARCHIVE_OK)
        return nullptr;
    // Only ownership moves; the State keeps its address, which the thread and the read callback
    // both hold.
    std::unique_ptr<InflatingReader> r(new (std::nothrow) InflatingReader(std::move(s)));
    return r;
}

}  // namespace kv
