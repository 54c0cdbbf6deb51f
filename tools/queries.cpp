#include "queries.h"

#include "status.h"

#include <korvel/log.h>

namespace kvtool {

int run_query(const char* tool, kv_scope_t, unsigned, const PkgArgs&) {
    lg_printf(LG_ERROR, "%s: this query is not built yet", tool);
    return EXIT_FAILED;
}

}  // namespace kvtool
