// kv_parse_index on arbitrary bytes.
#include <korvel/istoreutils.h>

#include <cstdio>

// Parses the input through a read-only memory stream, then frees the index whatever the parser
// returned.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FILE* f = fmemopen(const_cast<uint8_t*>(data), size, "r");
    if (!f) return 0;
    kv_index_t idx;
    kv_parse_index(&idx, f);
    kv_free_index(&idx);
    std::fclose(f);
    return 0;
}
