// Helpers shared by the fuzz targets: a private scratch file for the inputs
// the libraries read by path or stream, and recursive removal.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>
#include <unistd.h>

namespace kvfuzz {

// A directory under /tmp made once per process and removed at exit.
struct Scratch {
    std::string dir;
    Scratch() {
        char tmpl[] = "/tmp/kvfuzz.XXXXXX";
        const char* d = mkdtemp(tmpl);
        if (!d) std::abort();
        dir = d;
    }
    ~Scratch() {
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }
};

inline const std::string& scratch() {
    static const Scratch s;
    return s.dir;
}

// Writes the input to <scratch>/<name> and returns the path.
inline std::string write_input(const char* name, const uint8_t* data, size_t size) {
    std::string path = scratch() + "/" + name;
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) std::abort();
    if (size && std::fwrite(data, 1, size, f) != size) std::abort();
    std::fclose(f);
    return path;
}

inline void clear_tree(const std::string& path) {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
}

}  // namespace kvfuzz
