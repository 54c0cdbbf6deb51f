// kv_install_pkg on arbitrary archive bytes, into a stage context whose
// store is emptied after each run (no link step, a small index rebuild).
#include "fuzz_common.h"

#include <korvel/istoreutils.h>
#include <korvel/transaction.h>

#include <sys/stat.h>

#include <cstring>

namespace {

kv_context_t make_context() {
    kv_context_t ctx{};
    const std::string top = kvfuzz::scratch() + "/korvel";
    ctx.uid = getuid();
    ctx.staged = 1;
    ctx.scope = USR;
    ctx.lock_fd = -1;
    std::snprintf(ctx.root, sizeof ctx.root, "%s", top.c_str());
    std::snprintf(ctx.index, sizeof ctx.index, "%s/index", top.c_str());
    std::snprintf(ctx.store, sizeof ctx.store, "%s/store", top.c_str());
    std::snprintf(ctx.links, sizeof ctx.links, "%s/links", top.c_str());
    for (const char* d : {ctx.root, ctx.index, ctx.store, ctx.links}) mkdir(d, 0755);
    if (kv_rebuild_index(&ctx) != 0) std::abort();
    return ctx;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static kv_context_t ctx = make_context();
    const std::string path = kvfuzz::write_input("pkg.tar.gz", data, size);
    kv_install_pkg(&ctx, path.c_str());
    kvfuzz::clear_tree(ctx.store);
    mkdir(ctx.store, 0755);
    return 0;
}
