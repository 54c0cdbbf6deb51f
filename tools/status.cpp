/*
 * Runs a tool's body and turns an escaping standard exception into a logged error and a failure
 * status.
 */
#include "status.h"

#include <korvel/log.h>

#include <exception>

namespace kvtool {

int guarded_main(const char* tool, int (*run)(int, char*[]), int argc, char* argv[]) noexcept {
    try {
        return run(argc, argv);
    } catch (const std::exception& e) {
        lg_printf(LG_ERROR, "%s: %s", tool, e.what());
        return EXIT_FAILED;
    }
}

}  // namespace kvtool
