// The strict restore of kstore -r on arbitrary tar bytes, gzip-compressed
// here so that the mutations reach the members and not only the deflate
// stream (whose CRC-32 would refuse them all); the target tree is removed
// after each run.
#include "fuzz_common.h"

#include "internal/restore.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string path = kvfuzz::scratch() + "/backup.tar.gz";
    archive* a = archive_write_new();
    archive_entry* e = archive_entry_new();
    archive_entry_set_filetype(e, AE_IFREG);
    if (archive_write_add_filter_gzip(a) != ARCHIVE_OK || archive_write_set_format_raw(a) != ARCHIVE_OK ||
        archive_write_open_filename(a, path.c_str()) != ARCHIVE_OK ||
        archive_write_header(a, e) != ARCHIVE_OK ||
        (size && archive_write_data(a, data, size) != static_cast<la_ssize_t>(size)) ||
        archive_write_close(a) != ARCHIVE_OK)
        std::abort();
    archive_entry_free(e);
    archive_write_free(a);

    const std::string top = kvfuzz::scratch() + "/stage";
    mkdir(top.c_str(), 0700);
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) std::abort();
    kv::RestoreRefusal why;
    kv::restore_store_fd(fd, top.c_str(), "1000", why);
    close(fd);
    kvfuzz::clear_tree(top);
    return 0;
}
