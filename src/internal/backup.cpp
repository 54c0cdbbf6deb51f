// Backup of a user's store: directories and regular files with their
// permission bits and nothing else (no owners, no times), so that a backup
// restores alike for any user on any machine.
#include "backup.h"

#include <korvel/istoreutils.h>

#include "archive.h"
#include "dir.h"
#include "errors.h"
#include "path.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

namespace kv {

namespace {

constexpr size_t kSourcePathMax = 1024;
constexpr size_t kTopNameMax = 512;

// Writes one tree into an open archive. The source is walked by
// descriptors; only the length of its path is followed alongside the entry
// name, so that what a path buffer could not hold fails the tree instead of
// being archived under a cut name.
class TreeWriter {
    archive* a_;
    archive_entry* entry_;
    bool carry_links_;  // the store's trees: a package's own links are part of it
    char name_[kPathMax];
    size_t name_len_ = 0;
    size_t path_len_ = 0;
    char buf_[kCopyChunk];

    int write_header(mode_t type, const struct stat& st) noexcept {
        archive_entry_clear(entry_);
        archive_entry_copy_pathname(entry_, name_);
        archive_entry_set_filetype(entry_, type);
        archive_entry_set_perm(entry_, st.st_mode & 0777);
        if (type == AE_IFREG) archive_entry_set_size(entry_, st.st_size);
        return archive_write_header(a_, entry_) == ARCHIVE_OK ? 0 : -EIO;
    }

    int add_link(int dirfd, const char* name) noexcept {
        char target[kPathMax];
        const ssize_t n = ::readlinkat(dirfd, name, target, sizeof target - 1);
        if (n < 0) return errno == EINVAL || errno == ENOENT ? 0 : neg_errno();  // no link by now
        target[n] = '\0';
        archive_entry_clear(entry_);
        archive_entry_copy_pathname(entry_, name_);
        archive_entry_set_filetype(entry_, AE_IFLNK);
        archive_entry_set_perm(entry_, 0777);
        archive_entry_copy_symlink(entry_, target);
        return archive_write_header(a_, entry_) == ARCHIVE_OK ? 0 : -EIO;
    }

    // Reads no more than the header's size: the archive would drop the rest
    // of a file that grew, and pads one that shrank, so a small file costs
    // one read and no second one to find its end.
    int add_file(int fd, const struct stat& st) noexcept {
        if (int r = write_header(AE_IFREG, st)) return r;
        for (off_t left = st.st_size; left > 0;) {
            const ssize_t n = ::read(fd, buf_, static_cast<size_t>(std::min<off_t>(left, sizeof buf_)));
            if (n == 0) return 0;
            if (n < 0) {
                if (errno == EINTR) continue;
                return neg_errno();
            }
            if (archive_write_data(a_, buf_, static_cast<size_t>(n)) < 0) return -EIO;
            left -= n;
        }
        return 0;
    }

    int add_dir(UniqueFd fd, const struct stat& st) noexcept {
        if (int r = write_header(AE_IFDIR, st)) return r;
        DirStream dir(std::move(fd));
        if (!dir) return -ENOMEM;
        const int dfd = dir.fd();
        for (;;) {
            const dirent* e = dir.next();
            if (!e) return errno == 0 ? 0 : neg_errno();  // a listing cut short is no whole tree
            if (is_dot_or_dotdot(e->d_name)) continue;
            if (int r = add_child(dfd, e->d_name, e->d_type)) return r;
        }
    }

    int add_child(int dirfd, const char* child, unsigned char type) noexcept {
        const size_t n = std::strlen(child);
        if (name_len_ + 1 + n >= kPathMax || path_len_ + 1 + n >= kPathMax) return -ENAMETOOLONG;
        const size_t name_len = name_len_;
        const size_t path_len = path_len_;
        name_[name_len_] = '/';
        std::memcpy(name_ + name_len_ + 1, child, n + 1);
        name_len_ += 1 + n;
        path_len_ += 1 + n;
        const int r = add_at(dirfd, child, type);
        name_len_ = name_len;
        path_len_ = path_len;
        name_[name_len_] = '\0';
        return r;
    }

public:
    TreeWriter(archive* a, archive_entry* entry, const char* path, const char* name, bool carry_links) noexcept
        : a_(a), entry_(entry), carry_links_(carry_links) {
        path_len_ = std::strlen(path);
        name_len_ = std::strlen(name);
        std::memcpy(name_, name, name_len_ + 1);
    }
    TreeWriter(const TreeWriter&) = delete;
    TreeWriter& operator=(const TreeWriter&) = delete;

    // The entry `name` of dirfd under the current entry name; type is the
    // listing's d_type (DT_UNKNOWN to look it up).
    int add_at(int dirfd, const char* name, unsigned char type) noexcept {
        if (type == DT_UNKNOWN) {
            struct stat st;
            if (::fstatat(dirfd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return neg_errno();
            type = IFTODT(st.st_mode);
        }
        if (type == DT_LNK && carry_links_) return add_link(dirfd, name);
        if (type != DT_DIR && type != DT_REG) return 0;
        // O_NONBLOCK: a file swapped for a FIFO since the listing must not
        // hang the backup; the fstat below then leaves it out.
        UniqueFd fd(::openat(
            dirfd, name, (type == DT_DIR ? O_DIRECTORY : O_NONBLOCK) | O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
        if (!fd) return errno == ELOOP ? 0 : neg_errno();  // a symbolic link by now
        struct stat st;
        if (::fstat(fd.get(), &st) != 0) return neg_errno();
        if (S_ISDIR(st.st_mode)) return add_dir(std::move(fd), st);
        if (S_ISREG(st.st_mode)) return add_file(fd.get(), st);
        return 0;
    }
};

// Writes the file or directory tree at `path` into the archive under the
// entry name `name`.
int add_to_archive(archive* a, const char* path, const char* name, bool carry_links) noexcept {
    UniqueEntry entry(archive_entry_new());
    if (!entry) return -ENOMEM;
    if (std::strlen(path) >= kPathMax || std::strlen(name) >= kPathMax) return -ENAMETOOLONG;
    TreeWriter writer(a, entry.get(), path, name, carry_links);
    return writer.add_at(AT_FDCWD, path, DT_UNKNOWN);
}

// The tar stream is made on the caller's thread and deflated on a second
// one, as tar -z runs gzip beside it: with small files the deflate costs as
// much as the walk. The compressing end is libarchive's gzip filter behind
// its raw format, opened on the output as a single writer would be, so the
// output has the same bytes and is written in the same blocks. Tar blocks
// pass through a ring of a few fixed buffers, so memory stays bounded.
class DeflatingWriter {
    static constexpr size_t kChunk = 128 * 1024;
    static constexpr int kSlots = 4;

    UniqueWriter tar_;  // the pax format, unfiltered, its blocks to the ring
    UniqueWriter gz_;   // gzip filter, raw format, the output
    char* bufs_[kSlots] = {};
    size_t lens_[kSlots] = {};
    std::mutex m_;
    std::condition_variable cv_;
    int head_ = 0;   // the oldest filled slot (the one being deflated)
    int count_ = 0;  // filled slots, that one included
    bool closing_ = false;
    bool failed_ = false;  // the output failed: later blocks are refused
    std::thread deflater_;

    bool deflate_now(const void* buf, size_t n) noexcept {
        return archive_write_data(gz_.get(), buf, n) == static_cast<la_ssize_t>(n);
    }

    void deflate() noexcept {
        for (;;) {
            int slot;
            bool skip;
            {
                std::unique_lock lock(m_);
                cv_.wait(lock, [&] { return count_ > 0 || closing_; });
                if (count_ == 0) return;
                slot = head_;
                skip = failed_;
            }
            // Once the output failed the rest is drained unwritten, so that
            // the walk is not left waiting for a free slot.
            const bool ok = skip || deflate_now(bufs_[slot], lens_[slot]);
            std::lock_guard lock(m_);
            failed_ = failed_ || !ok;
            head_ = (head_ + 1) % kSlots;
            --count_;
            cv_.notify_all();
        }
    }

    la_ssize_t put(const void* buf, size_t n) noexcept {
        if (!deflater_.joinable()) {
            if (deflate_now(buf, n)) return static_cast<la_ssize_t>(n);
        } else {
            const char* p = static_cast<const char*>(buf);
            for (size_t left = n; left > 0;) {
                int slot;
                {
                    std::unique_lock lock(m_);
                    cv_.wait(lock, [&] { return count_ < kSlots || failed_; });
                    if (failed_) break;
                    slot = (head_ + count_) % kSlots;
                }
                const size_t len = std::min(left, kChunk);
                std::memcpy(bufs_[slot], p, len);
                p += len;
                left -= len;
                std::lock_guard lock(m_);
                lens_[slot] = len;
                ++count_;
                cv_.notify_all();
            }
            std::lock_guard lock(m_);
            if (!failed_) return static_cast<la_ssize_t>(n);
        }
        archive_set_error(tar_.get(), EIO, "the compressed output cannot be written");
        return -1;
    }

    static la_ssize_t write_cb(archive*, void* self, const void* buf, size_t n) {
        return static_cast<DeflatingWriter*>(self)->put(buf, n);
    }

    void stop() noexcept {
        if (!deflater_.joinable()) return;
        {
            std::lock_guard lock(m_);
            closing_ = true;
        }
        cv_.notify_all();
        deflater_.join();
    }

public:
    DeflatingWriter() noexcept = default;
    DeflatingWriter(const DeflatingWriter&) = delete;
    DeflatingWriter& operator=(const DeflatingWriter&) = delete;
    ~DeflatingWriter() {
        stop();
        tar_.reset();
        gz_.reset();
        for (char* b : bufs_) std::free(b);
    }

    // Opens the output with open(gzip writer): a file name or a descriptor.
    // BACKUP_OK, BACKUP_NO_WRITER or BACKUP_OPEN_FAILED.
    template <class Open>
    int open(Open open_output) noexcept {
        tar_.reset(archive_write_new());
        gz_.reset(archive_write_new());
        if (!tar_ || !gz_) return BACKUP_NO_WRITER;
        UniqueEntry stream(archive_entry_new());
        if (!stream) return BACKUP_NO_WRITER;
        archive_entry_set_filetype(stream.get(), AE_IFREG);
        // ARCHIVE_WARN: gzip through an external program, still usable.
        if (archive_write_add_filter_gzip(gz_.get()) < ARCHIVE_WARN ||
            archive_write_set_format_raw(gz_.get()) != ARCHIVE_OK ||
            archive_write_set_format_pax_restricted(tar_.get()) != ARCHIVE_OK ||
            open_output(gz_.get()) != ARCHIVE_OK ||
            archive_write_header(gz_.get(), stream.get()) != ARCHIVE_OK)
            return BACKUP_OPEN_FAILED;
        // Whole chunks to the ring and the last one as it is: the output's
        // own blocking and padding are the gzip writer's.
        if (archive_write_set_bytes_per_block(tar_.get(), static_cast<int>(kChunk)) != ARCHIVE_OK ||
            archive_write_set_bytes_in_last_block(tar_.get(), 1) != ARCHIVE_OK ||
            archive_write_open2(tar_.get(), this, nullptr, write_cb, nullptr, nullptr) != ARCHIVE_OK)
            return BACKUP_OPEN_FAILED;
        // Without the buffers or a thread the blocks are deflated in place.
        bool ring = true;
        for (char*& b : bufs_) ring = ring && (b = static_cast<char*>(std::malloc(kChunk))) != nullptr;
        if (ring) {
            try {
                deflater_ = std::thread([this] { deflate(); });
            } catch (...) {
            }
        }
        return BACKUP_OK;
    }

    archive* get() const noexcept { return tar_.get(); }

    // Ends the tar stream, waits for the deflater and closes the output:
    // true when every byte was written.
    bool close() noexcept {
        bool ok = archive_write_close(tar_.get()) == ARCHIVE_OK;
        stop();
        ok = !failed_ && ok;
        return archive_write_close(gz_.get()) == ARCHIVE_OK && ok;
    }
};

// Opens the output on the writer: a file name or a descriptor.
template <class Open>
int write_trees(Open open, const char* base, const char* user) noexcept {
    DeflatingWriter w;
    if (const int r = w.open(open); r != BACKUP_OK) return r;
    static constexpr struct {
        const char* dir;
        int failed;
    } kTrees[] = {
        {"index", BACKUP_INDEX_FAILED}, {"store", BACKUP_STORE_FAILED}, {"links", BACKUP_LINKS_FAILED}};
    for (const auto& t : kTrees) {
        // A cut path or name would archive some other tree, or this one
        // under a wrong name.
        char path[kSourcePathMax];
        char name[kTopNameMax];
        if (format_path(path, "%s/%s/%s", base, t.dir, user) != 0 ||
            format_path(name, "%s/%s", user, t.dir) != 0 ||
            add_to_archive(w.get(), path, name, t.failed == BACKUP_STORE_FAILED) != 0) {
            w.close();
            return t.failed;
        }
    }
    return w.close() ? BACKUP_OK : BACKUP_CLOSE_FAILED;
}

}  // namespace

int write_backup(const char* archive_path, const char* base, const char* user) noexcept {
    return write_trees([&](archive* a) { return archive_write_open_filename(a, archive_path); }, base, user);
}

int write_backup_fd(int fd, const char* base, const char* user) noexcept {
    return write_trees([&](archive* a) { return archive_write_open_fd(a, fd); }, base, user);
}

}  // namespace kv
