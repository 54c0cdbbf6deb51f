// Crafted tar archives for the installation and restore tests.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace kvtest {

struct Member {
    enum Kind { File, Dir, Symlink, Hardlink, CharDev, Fifo } kind = File;
    std::string path;
    std::string data;
    unsigned perm = 0644;
    std::string link;  // target of a symbolic or hard link
};

Member file(std::string path, std::string data = "x", unsigned perm = 0644);
Member dir(std::string path, unsigned perm = 0755);
Member special(Member::Kind kind, std::string path, std::string link = {});
// A symbolic link member with the target text `target`, and a hard-link
// member naming the member `target`.
Member symlink_to(std::string path, std::string target);
Member hardlink_to(std::string path, std::string target);

// The bytes of a tar archive (pax, so that any path length fits) of members.
std::string tar_bytes(const std::vector<Member>& members);

// Writes data gzip-compressed to the file out.
void write_gzip(const std::string& out, const std::string& data);

// Changes the bytes of an uncompressed tar before it is compressed.
using TarPatch = std::function<void(std::string& tar)>;

// Writes the gzip-compressed tar archive of members to the file out.
void write_tar_gz(const std::string& out, const std::vector<Member>& members, const TarPatch& patch = {});

// The package <name> 1.0.0 of repository main: bin/<name> holding its name
// and share/<name>.txt holding "text".
void write_package(const std::string& out, const std::string& name);

// Bytes that gzip cannot shrink, so that a cut of the compressed file falls
// inside them.
std::string noise(size_t n, unsigned seed = 1);

}  // namespace kvtest
