#include "kvstore.h"

#include <korvel/istoreutils.h>

#include <cstdio>

namespace kvtest {

std::set<std::string> indexed_packages(const std::string& index_dir) {
    FILE* f = std::fopen((index_dir + "/current").c_str(), "r");
    if (!f) return {"<no index>"};
    kv_index_t idx;
    kv_parse_index(&idx, f);
    std::fclose(f);
    std::set<std::string> out;
    for (size_t i = 0; i < idx.count; ++i)
        out.insert(std::string(idx.entries[i].repo) + "/" + idx.entries[i].name + "/" + idx.entries[i].version);
    kv_free_index(&idx);
    return out;
}

}  // namespace kvtest
