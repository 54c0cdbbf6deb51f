#include "kvstore.h"

#include <korvel/istoreutils.h>
#include <korvel/transaction.h>

#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

namespace kvtest {

std::set<std::string> indexed_packages(const std::string& index_dir) {
    FILE* f = std::fopen((index_dir + "/current").c_str(), "r");
    if (!f) return {"<no index>"};
    kv_index_t idx;
    kv_parse_index(&idx, f);
    std::fclose(f);
    std::set<std::string> out;
    for (size_t i = 0; i < idx.count; ++i)
        out.insert(std::string(idx.entries[i].repo) + "/" + idx.entries[i].name + "/" +
                   idx.entries[i].version);
    kv_free_index(&idx);
    return out;
}

bool make_user_store(unsigned uid, kv_context_t* live) {
    for (const char* d :
         {"/korvel/usr", "/korvel/usr/index", "/korvel/usr/store", "/korvel/usr/links", "/korvel/sys"})
        if (::mkdir(d, 0755) != 0) return false;
    return kv_init_user(uid, false) == 0 && kv_init_live_context(live, USR, uid) == 0;
}

std::string vdir(const std::string& store, const std::string& name) {
    return store + "/main/" + name + "/" + name + "-1.0.0";
}

void put(const std::string& path, const std::string& data) {
    std::error_code ec;
    std::filesystem::create_directories(std::filesystem::path(path).parent_path(), ec);
    std::ofstream(path, std::ios::binary | std::ios::trunc) << data;
}

bool make_ab_store(unsigned uid) {
    kv_context_t live;
    if (kv_init_live_context(&live, USR, uid) != 0) return false;
    std::error_code ec;
    std::filesystem::create_directories(live.index, ec);
    std::filesystem::create_directories(live.links, ec);
    put(vdir(live.store, "a") + "/bin/a", "a");
    put(vdir(live.store, "b") + "/bin/b", "b");
    return kv_rebuild_index(&live) == 0 && kv_relink_store(&live) == 0;
}

}  // namespace kvtest
