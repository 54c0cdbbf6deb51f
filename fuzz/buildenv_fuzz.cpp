// parse_buildenv on an arbitrary configuration file. The environment is
// emptied each run so that one input's assignments do not feed the next.
#include "fuzz_common.h"

#include <korvel/buildenv.h>

#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string path = kvfuzz::write_input("build.env", data, size);
    clearenv();
    setenv("HOME", "/root", 1);
    parse_buildenv(path.c_str());
    return 0;
}
