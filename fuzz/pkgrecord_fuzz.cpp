// kv::parse_record on arbitrary text; what it accepts must come back the
// same from its own text.
#include "internal/pkgrecord.h"

#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    kv::PkgRecord rec;
    if (kv::parse_record(std::string_view(reinterpret_cast<const char*>(data), size), rec) != 0) return 0;
    kv::PkgRecord back;
    if (kv::parse_record(kv::record_text(rec), back) != 0 || back.manifest != rec.manifest ||
        back.files.size() != rec.files.size())
        std::abort();
    for (size_t i = 0; i < rec.files.size(); ++i)
        if (back.files[i].path != rec.files[i].path || back.files[i].hex != rec.files[i].hex) std::abort();
    return 0;
}
