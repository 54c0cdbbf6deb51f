// Owners of libarchive readers, writers and entries, and the readers of
// package and backup archives (gzip filter, tar format, 10240-byte blocks).
#pragma once

#include <archive.h>
#include <archive_entry.h>

#include <memory>
#include <string_view>

namespace kv {

inline constexpr int kArchiveBlock = 10240;
inline constexpr size_t kCopyChunk = 8192;

struct ReaderFree {
    void operator()(archive* a) const noexcept { archive_read_free(a); }
};
using UniqueReader = std::unique_ptr<archive, ReaderFree>;

struct WriterFree {
    void operator()(archive* a) const noexcept { archive_write_free(a); }
};
using UniqueWriter = std::unique_ptr<archive, WriterFree>;

struct EntryFree {
    void operator()(archive_entry* e) const noexcept { archive_entry_free(e); }
};
using UniqueEntry = std::unique_ptr<archive_entry, EntryFree>;

// A reader on the archive at `path`, gzip filter and tar format, or null
// when it cannot be opened. The same on the open file fd (its offset as it
// is; the caller keeps the descriptor).
UniqueReader open_package(const char* path) noexcept;
UniqueReader open_package_fd(int fd) noexcept;

// The member's path without leading "./": `tar -C dir .` names every member
// "./...". Empty when the member has none.
std::string_view member_path(archive_entry* e) noexcept;

// A reader on the archive at `path` whose gzip stream is inflated on a
// second thread while the caller unpacks entries, as tar -z does with gzip
// beside it. Inflated bytes pass through a ring of a few fixed buffers, so
// memory stays bounded; the archive is read exactly as open_package reads it
// (same filter, same format).
class InflatingReader {
public:
    // Null when the archive cannot be opened or no thread can be had; the
    // caller then reads with open_package.
    static std::unique_ptr<InflatingReader> open(const char* path) noexcept;
    static std::unique_ptr<InflatingReader> open_fd(int fd) noexcept;
    ~InflatingReader();
    InflatingReader(const InflatingReader&) = delete;
    InflatingReader& operator=(const InflatingReader&) = delete;
    archive* get() const noexcept;

private:
    struct State;
    template <class Open>
    static std::unique_ptr<InflatingReader> open_with(Open open) noexcept;
    explicit InflatingReader(std::unique_ptr<State> s) noexcept;
    std::unique_ptr<State> s_;
};

}  // namespace kv
