// kv_restore_istore on arbitrary archive bytes; the target tree is removed
// after each run.
#include "fuzz_common.h"

#include <korvel/istoreutils.h>

#include <sys/stat.h>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string path = kvfuzz::write_input("backup.tar.gz", data, size);
    const std::string base = kvfuzz::scratch() + "/base";
    mkdir(base.c_str(), 0755);
    kv_restore_istore(path.c_str(), base.c_str(), "1000");
    kvfuzz::clear_tree(base);
    return 0;
}
