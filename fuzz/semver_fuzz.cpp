// kv_parse_semver on arbitrary text.
#include <korvel/pkg.h>

#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // The copy adds the terminating NUL that data lacks; an embedded NUL ends the text early.
    const std::string text(reinterpret_cast<const char*>(data), size);
    semver_t v = kv_parse_semver(text.c_str());
    kv_free_semver(&v);
    return 0;
}
