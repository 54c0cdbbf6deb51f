/*
 * Builds tar archives in memory from lists of Member records and writes them out gzip-compressed,
 * using libarchive for both steps. The tar is finished as a plain string first and compressed by a
 * second writer, which leaves a point between the two where a TarPatch can alter the raw bytes.
 * Members are written in the order given and their paths and links are not checked here, so a test
 * can describe archives that a normal packer would not produce.
 */
#include "kvarchive.h"

#include "kvtest.h"

#include <gtest/gtest.h>

#include <archive.h>
#include <archive_entry.h>
#include <sys/sysmacros.h>

namespace kvtest {

Member file(std::string path, std::string data, unsigned perm) {
    return {Member::File, std::move(path), std::move(data), perm, {}};
}
Member dir(std::string path, unsigned perm) {
    return {Member::Dir, std::move(path), {}, perm, {}};
}
// The link text matters only for the Symlink and Hardlink kinds; tar_bytes ignores it for the
// others.
Member special(Member::Kind kind, std::string path, std::string link) {
    return {kind, std::move(path), {}, 0644, std::move(link)};
}
Member symlink_to(std::string path, std::string target) {
    return {Member::Symlink, std::move(path), {}, 0777, std::move(target)};
}
Member hardlink_to(std::string path, std::string target) {
    return {Member::Hardlink, std::move(path), {}, 0644, std::move(target)};
}

namespace {
// libarchive's write callback: `out` is the string handed to archive_write_open2. Returning n
// reports the whole block as taken.
la_ssize_t append_to_string(archive*, void* out, const void* buf, size_t n) {
    static_cast<std::string*>(out)->append(static_cast<const char*>(buf), n);
    return static_cast<la_ssize_t>(n);
}
}  // namespace

// Uses EXPECT because gtest's ASSERT macros need a function returning void; after a failed step it
// carries on and still returns whatever was collected.
std::string tar_bytes(const std::vector<Member>& members) {
    std::string out;
    archive* a = archive_write_new();
    EXPECT_EQ(archive_write_set_format_pax_restricted(a), ARCHIVE_OK);
    EXPECT_EQ(archive_write_open2(a, &out, nullptr, append_to_string, nullptr, nullptr), ARCHIVE_OK);
    for (const Member& m : members) {
        archive_entry* e = archive_entry_new();
        archive_entry_set_pathname(e, m.path.c_str());
        archive_entry_set_perm(e, m.perm);
        // Every kind but File has no body, so the size starts at 0 and only File raises it.
        archive_entry_set_size(e, 0);
        switch (m.kind) {
        case Member::File:
            archive_entry_set_filetype(e, AE_IFREG);
            archive_entry_set_size(e, static_cast<la_int64_t>(m.data.size()));
            break;
        case Member::Dir: archive_entry_set_filetype(e, AE_IFDIR); break;
        case Member::Symlink:
            archive_entry_set_filetype(e, AE_IFLNK);
            archive_entry_set_symlink(e, m.link.c_str());
            break;
        case Member::Hardlink:
            // A hard link is written as a regular entry that names another member and carries no
            // data of its own.
            archive_entry_set_filetype(e, AE_IFREG);
            archive_entry_set_hardlink(e, m.link.c_str());
            break;
        case Member::CharDev:
            archive_entry_set_filetype(e, AE_IFCHR);
            archive_entry_set_rdev(e, makedev(1, 3));
            break;
        case Member::Fifo: archive_entry_set_filetype(e, AE_IFIFO); break;
        }
        EXPECT_EQ(archive_write_header(a, e), ARCHIVE_OK) << m.path;
        if (m.kind == Member::File && !m.data.empty()) {
            EXPECT_EQ(archive_write_data(a, m.data.data(), m.data.size()),
                      static_cast<la_ssize_t>(m.data.size()));
        }
        archive_entry_free(e);
    }
    // Closing writes the end-of-archive blocks and flushes the rest into `out`, which is
    // incomplete until then.
    EXPECT_EQ(archive_write_close(a), ARCHIVE_OK);
    archive_write_free(a);
    return out;
}

void write_gzip(const std::string& out, const std::string& data) {
    archive* a = archive_write_new();
    ASSERT_EQ(archive_write_add_filter_gzip(a), ARCHIVE_OK);
    // The raw format adds no framing, so the gzip stream holds exactly `data`. It still wants one
    // header for a regular file before the body.
    ASSERT_EQ(archive_write_set_format_raw(a), ARCHIVE_OK);
    ASSERT_EQ(archive_write_open_filename(a, out.c_str()), ARCHIVE_OK);
    archive_entry* e = archive_entry_new();
    archive_entry_set_filetype(e, AE_IFREG);
    ASSERT_EQ(archive_write_header(a, e), ARCHIVE_OK);
    ASSERT_EQ(archive_write_data(a, data.data(), data.size()), static_cast<la_ssize_t>(data.size()));
    archive_entry_free(e);
    ASSERT_EQ(archive_write_close(a), ARCHIVE_OK);
    archive_write_free(a);
}

// The patch runs before compression, so the gzip checksum covers the altered bytes: the file
// decompresses without error and the damage shows only to the tar reader.
void write_tar_gz(const std::string& out, const std::vector<Member>& members, const TarPatch& patch) {
    std::string tar = tar_bytes(members);
    if (patch) patch(tar);
    write_gzip(out, tar);
}

// For the name "demo" the members are manifest.kpm.cfg, demo-1.0.0/files, its bin directory,
// bin/demo and share/demo.txt. The share directory has no member of its own, so an extractor has
// to create it.
void write_package(const std::string& out, const std::string& name) {
    const std::string top = name + "-1.0.0/files";
    write_tar_gz(out, {file("manifest.kpm.cfg", manifest(name.c_str(), "1.0.0", "main", name.c_str())),
                       dir(top), dir(top + "/bin"), file(top + "/bin/" + name, name),
                       file(top + "/share/" + name + ".txt", "text")});
}

// A linear congruential generator: the same seed gives the same bytes, and unsigned overflow wraps
// by definition. Bits 16 to 23 are taken because the low bits repeat after short periods. Seed 1
// steps to 1103527590, which shifted by 16 is 16838, so the first byte is 0xC6.
std::string noise(size_t n, unsigned seed) {
    std::string s(n, '\0');
    for (char& c : s) {
        seed = seed * 1103515245u + 12345u;
        c = static_cast<char>(seed >> 16);
    }
    return s;
}

}  // namespace kvtest
