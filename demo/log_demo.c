/* Prints the help screens, one console message of each kind and two log-file
 * lines with the earlier logging module compiled into this program. */
#include <korvel/log.h>

int main(int argc, char* argv[]) {
    lg_kpkg_help(argc, argv);
    lg_syspkg_help(argc, argv);

    lg_printf(0, "info");
    lg_printf(1, "warning");
    lg_printf(2, "error");
    lg_printf(3, "success");

    /* A fixed number, so that the line is the same in every run. */
    lg_log(true, "./korvel.log", 6, "Korvel started with PID %d", 12345);
    lg_log(true, "./korvel.log", 3, "Failed to install package %s", "glibc");
    return 0;
}
