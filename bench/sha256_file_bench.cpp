// Prints "<hex>  <path>" for each file argument, the line format of the
// common checksum tools, so that its output and timing compare with theirs.
#include <korvel/sha256.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s FILE...\n", argv[0]);
        return 2;
    }
    int status = 0;
    for (int i = 1; i < argc; ++i) {
        char hex[65];
        if (kv_sha256_file(argv[i], hex) != 0) {
            std::fprintf(stderr, "%s: %s: %s\n", argv[0], argv[i], std::strerror(errno));
            status = 1;
            continue;
        }
        std::printf("%s  %s\n", hex, argv[i]);
    }
    return status;
}
