// The sandbox that every /korvel test relies on: a private, empty /korvel
// and a /usr whose changes vanish with the test process.
#include "kvtest.h"

#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>
#include <linux/magic.h>

#include <cstdlib>

namespace {

class Sandbox : public kvtest::KorvelRootTest {};

TEST_F(Sandbox, KorvelIsAPrivateEmptyTmpfsAndUsrIsWritable) {
    ASSERT_TRUE(kvtest::in_sandbox());
    struct statfs fs;
    ASSERT_EQ(statfs("/korvel", &fs), 0);
    EXPECT_EQ(fs.f_type, static_cast<decltype(fs.f_type)>(TMPFS_MAGIC));

    // A write to /usr lands in the overlay, never on the host.
    kvtest::write_file("/usr/.kvsandbox_probe", "x");
    EXPECT_EQ(access("/usr/.kvsandbox_probe", F_OK), 0);
    unlink("/usr/.kvsandbox_probe");

    ASSERT_EQ(mkdir("/korvel/usr", 0755), 0);
}

TEST_F(Sandbox, EveryTestStartsWithAnEmptyKorvel) {
    // Runs after the test above created /korvel/usr.
    EXPECT_NE(access("/korvel/usr", F_OK), 0);
}

}  // namespace
