// Contention: many processes run install-or-remove transactions on one user's
// store while others do the same on a second user's store and on the system
// store. Every attempt either commits or meets the lock held; the final index,
// store tree and links equal the serial replay of what was committed, and no
// stage or old directory is left (sandbox only).
#include "kvarchive.h"
#include "kvstore.h"
#include "kvtest.h"

#include <korvel/istoreutils.h>
#include <korvel/transaction.h>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

using kvtest::exists;

constexpr int kPackages = 6;
constexpr int kTransactions = 100;

struct Store {
    kv_scope_t scope;
    unsigned uid;
    int workers;
    std::string index, store, links, stage, old;
};

const Store kStores[] = {
    {USR, 1000, 16, "/korvel/usr/index/1000", "/korvel/usr/store/1000", "/korvel/usr/links/1000",
     "/korvel/usr/stage/1000", "/korvel/usr/old/1000"},
    {USR, 1001, 4, "/korvel/usr/index/1001", "/korvel/usr/store/1001", "/korvel/usr/links/1001",
     "/korvel/usr/stage/1001", "/korvel/usr/old/1001"},
    {SYS, 0, 4, "/korvel/sys/index", "/korvel/sys/store", "/korvel/sys/links", "/korvel/sys/stage",
     "/korvel/sys/old"},
};
constexpr int kStoreCount = sizeof kStores / sizeof kStores[0];

std::string pkg(int k) {
    return "cc" + std::to_string(k);
}

// What one worker saw, in memory shared with the parent.
struct Tally {
    std::atomic<int> committed, lock_failed, aborted, unexpected;
    char first_unexpected[128];
};

// One line, appended while the store's lock is held, so the lines come in the
// order the lock was taken.
bool append(const std::string& log, const std::string& line) {
    const int fd = ::open(log.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    const std::string l = line + "\n";
    const bool ok = ::write(fd, l.data(), l.size()) == static_cast<ssize_t>(l.size());
    ::close(fd);
    return ok;
}

void note(Tally& t, const std::string& what) {
    if (t.unexpected.fetch_add(1) == 0)
        std::snprintf(t.first_unexpected, sizeof t.first_unexpected, "%s", what.c_str());
}

// One transaction: stage, install or remove package k, commit. The log line
// is "+k" / "-k" for a commit and "!+k" / "!-k" for an attempt the stage
// refused (already installed, not installed), which was aborted.
// False when the lock was someone else's.
bool transaction(const Store& s, const std::string& archives, const std::string& log, bool install, int k,
                 Tally& t) {
    kv_context_t ctx;
    const int r = kv_init_stage_context(&ctx, s.scope, s.uid);
    if (r == TXN_LOCK_FAILED) {
        t.lock_failed++;
        return false;
    }
    if (r != TXN_OK) {
        note(t, "stage " + std::to_string(r));
        return true;
    }
    const std::string op = (install ? "+" : "-") + std::to_string(k);
    int done;
    bool refused;
    if (install) {
        done = kv_install_pkg(&ctx, (archives + "/" + pkg(k) + ".tar.gz").c_str());
        refused = done == INSTALL_EXISTS;
        if (done != INSTALL_OK && !refused) note(t, "install " + std::to_string(done));
    } else {
        done = kv_remove_pkg(&ctx, pkg(k).c_str(), "main");
        refused = done == REMOVE_NOT_FOUND;
        if (done != REMOVE_OK && !refused) note(t, "remove " + std::to_string(done));
    }
    if (done != 0) {
        if (refused && !append(log, "!" + op)) note(t, "log");
        kv_abort_transaction(&ctx);
        if (refused) t.aborted++;
        return true;
    }
    if (!append(log, op)) note(t, "log");
    const int c = kv_commit_transaction(&ctx);
    if (c != TXN_OK) {
        note(t, "commit " + std::to_string(c));
        kv_abort_transaction(&ctx);
        return true;
    }
    t.committed++;
    return true;
}

int worker(const Store& s, const std::string& archives, const std::string& log, unsigned seed, Tally& t) {
    std::mt19937 rng(seed);
    for (int i = 0; i < kTransactions; ++i) {
        const bool install = rng() % 2 == 0;
        const int k = static_cast<int>(rng() % kPackages);
        // A random pause, longer after a held lock, so that the attempts
        // spread over the holders' work instead of all failing at once.
        const bool got = transaction(s, archives, log, install, k, t);
        usleep(static_cast<useconds_t>(rng() % (got ? 1000 : 20000)));
    }
    return 0;
}

class ConcurrencyTest : public kvtest::KorvelRootTest {};

TEST_F(ConcurrencyTest, ContendedTransactionsEqualTheirSerialReplay) {
    kvtest::TempDir tmp;
    for (int k = 0; k < kPackages; ++k) kvtest::write_package(tmp / (pkg(k) + ".tar.gz"), pkg(k));

    for (const char* d : {"/korvel/usr/index", "/korvel/usr/store", "/korvel/usr/links"}) {
        kvtest::mkdirs(d);
        ASSERT_EQ(::chmod(d, 01777), 0) << d;
    }
    ASSERT_EQ(kv_init_user(1000, false), 0);
    ASSERT_EQ(kv_init_user(1001, false), 0);
    ASSERT_EQ(::mkdir("/korvel/sys", 0755), 0);
    ASSERT_EQ(kv_init_sys(false), 0);
    {
        kv_context_t ctx;
        ASSERT_EQ(kv_init_stage_context(&ctx, SYS, 0), TXN_OK);
        ASSERT_EQ(kv_rebuild_index(&ctx), 0);
        ASSERT_EQ(kv_commit_transaction(&ctx), TXN_OK);
    }

    std::vector<int> store_of;
    for (int i = 0; i < kStoreCount; ++i)
        for (int w = 0; w < kStores[i].workers; ++w) store_of.push_back(i);
    const size_t bytes = sizeof(Tally) * store_of.size();
    void* mem = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(mem, MAP_FAILED);
    auto* tallies = static_cast<Tally*>(mem);
    for (size_t w = 0; w < store_of.size(); ++w) new (&tallies[w]) Tally{};

    std::fflush(nullptr);
    std::vector<pid_t> pids;
    for (size_t w = 0; w < store_of.size(); ++w) {
        const Store& s = kStores[store_of[w]];
        const pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0)
            _exit(worker(s, tmp.path(), tmp / ("log" + std::to_string(store_of[w])),
                         static_cast<unsigned>(w + 1), tallies[w]));
        pids.push_back(pid);
    }
    for (pid_t pid : pids) {
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "worker status " << status;
    }

    for (int i = 0; i < kStoreCount; ++i) {
        const Store& s = kStores[i];
        SCOPED_TRACE(s.scope == SYS ? std::string("system store") : "user " + std::to_string(s.uid));
        int committed = 0, lock_failed = 0, aborted = 0;
        for (size_t w = 0; w < store_of.size(); ++w) {
            if (store_of[w] != i) continue;
            const Tally& t = tallies[w];
            EXPECT_EQ(t.unexpected.load(), 0) << "worker " << w << ": " << t.first_unexpected;
            committed += t.committed;
            lock_failed += t.lock_failed;
            aborted += t.aborted;
        }
        EXPECT_EQ(committed + lock_failed + aborted, s.workers * kTransactions);
        EXPECT_GT(committed, 0);
        EXPECT_GT(lock_failed, 0) << "the workers never met";

        // The replay: each committed step must fit the state before it, and
        // each refusal must be the one that state predicts.
        std::set<int> model;
        int replayed = 0, refusals = 0;
        std::istringstream log(kvtest::read_file(tmp / ("log" + std::to_string(i))));
        for (std::string line; std::getline(log, line);) {
            const bool refused = line[0] == '!';
            const std::string op = refused ? line.substr(1) : line;
            const int k = std::stoi(op.substr(1));
            const bool installed = model.count(k) != 0;
            if (op[0] == '+') {
                EXPECT_EQ(installed, refused) << line << " at step " << replayed + refusals;
                model.insert(k);
            } else {
                EXPECT_EQ(!installed, refused) << line << " at step " << replayed + refusals;
                model.erase(k);
            }
            (refused ? refusals : replayed)++;
        }
        EXPECT_EQ(replayed, committed);
        EXPECT_EQ(refusals, aborted);

        std::set<std::string> expect;
        for (int k : model) expect.insert("main/" + pkg(k) + "/1.0.0");
        EXPECT_EQ(kvtest::indexed_packages(s.index), expect);
        EXPECT_EQ(kvtest::stored_packages(s.store), expect);
        for (int k = 0; k < kPackages; ++k) {
            const std::string link = s.links + "/bin/" + pkg(k);
            if (model.count(k)) {
                EXPECT_EQ(kvtest::link_target(link),
                          s.store + "/main/" + pkg(k) + "/" + pkg(k) + "-1.0.0/bin/" + pkg(k));
                EXPECT_EQ(kvtest::read_file(link), pkg(k));
            } else {
                EXPECT_FALSE(exists(link)) << link;
            }
        }
        // The stage and the old directory stay the store's own, emptied.
        EXPECT_TRUE(kvtest::is_empty_dir(s.stage));
        EXPECT_TRUE(kvtest::is_empty_dir(s.old));
        std::printf("%s: %d committed, %d lock-failed, %d aborted\n",
                    s.scope == SYS ? "sys" : std::to_string(s.uid).c_str(), committed, lock_failed, aborted);
    }
    munmap(mem, bytes);
}

}  // namespace
