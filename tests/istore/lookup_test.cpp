// Repository lookup: which repositories of a store hold a package, in the
// store's listing order, and the release of the list.
#include "kvfault.h"
#include "kvtest.h"

#include <korvel/istoreutils.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

using kvtest::write_file;

std::vector<std::string> names(const kv_repo_list_t& l) {
    std::vector<std::string> out;
    for (size_t i = 0; i < l.count; ++i) out.emplace_back(l.repos[i]);
    return out;
}

class LookupTest : public ::testing::Test {
protected:
    kvtest::TempDir tmp;
    std::string store = tmp / "store";
    kv_context_t ctx{};

    void SetUp() override {
        ASSERT_EQ(mkdir(store.c_str(), 0755), 0);
        std::snprintf(ctx.store, sizeof ctx.store, "%s", store.c_str());
        // Repositories that hold "foo" as a directory, through a link or not.
        for (const char* r : {"alpha", "beta", "gamma", "delta", "epsilon"})
            mkdir((store + "/" + r).c_str(), 0755);
        mkdir((store + "/alpha/foo").c_str(), 0755);
        mkdir((store + "/gamma/foo").c_str(), 0755);
        mkdir((store + "/delta/real").c_str(), 0755);
        ASSERT_EQ(symlink("real", (store + "/delta/foo").c_str()), 0);
        ASSERT_EQ(symlink("alpha", (store + "/zlink").c_str()), 0);  // a repository reached by a link
        // Never matches: a file named like the package, a dot repository, a
        // dangling link, and a plain file among the repositories.
        write_file(store + "/beta/foo", "not a directory");
        mkdir((store + "/.hidden").c_str(), 0755);
        mkdir((store + "/.hidden/foo").c_str(), 0755);
        ASSERT_EQ(symlink("nowhere", (store + "/epsilon/foo").c_str()), 0);
        write_file(store + "/README", "x");
    }

    // The matching repositories in the store's own listing order.
    std::vector<std::string> expected() {
        std::vector<std::string> out;
        for (const std::string& r : kvtest::names_in(store, kvtest::Order::Listing))
            if (r == "alpha" || r == "gamma" || r == "delta" || r == "zlink") out.push_back(r);
        return out;
    }
};

TEST_F(LookupTest, FindsEveryRepositoryInListingOrder) {
    const std::vector<std::string> want = expected();
    ASSERT_EQ(want.size(), 4u);

    kv_repo_list_t l = kv_find_pkg_repos(&ctx, "foo");
    EXPECT_EQ(names(l), want);
    kv_free_repo_list(&l);

    char* first = kv_find_pkg_repo(&ctx, "foo");
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(std::string(first), want.front());
    std::free(first);
}

TEST_F(LookupTest, NoMatchGivesNullAndEmptyList) {
    for (const char* name : {"bar", "fo", "", ".", "..", "foo/..", "README"}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(kv_find_pkg_repo(&ctx, name), nullptr);
        kv_repo_list_t l = kv_find_pkg_repos(&ctx, name);
        EXPECT_EQ(l.repos, nullptr);
        EXPECT_EQ(l.count, 0u);
    }
    EXPECT_EQ(kv_find_pkg_repo(&ctx, nullptr), nullptr);
    EXPECT_EQ(kv_find_pkg_repo(nullptr, "foo"), nullptr);
    EXPECT_EQ(kv_find_pkg_repos(nullptr, "foo").count, 0u);
}

TEST_F(LookupTest, MissingStoreGivesNullAndEmptyList) {
    std::snprintf(ctx.store, sizeof ctx.store, "%s", (tmp / "none").c_str());
    EXPECT_EQ(kv_find_pkg_repo(&ctx, "foo"), nullptr);
    kv_repo_list_t l = kv_find_pkg_repos(&ctx, "foo");
    EXPECT_EQ(l.repos, nullptr);
    EXPECT_EQ(l.count, 0u);
}

// A path that would not fit its buffer is no match: cut at 4095
// characters, "<store>/alpha/foo" would be "<store>/alpha/", a directory.
TEST_F(LookupTest, OverlongPathIsNoMatch) {
    std::string s = store;
    while (s.size() < 4095 - std::strlen("/alpha/")) s += "/";
    std::snprintf(ctx.store, sizeof ctx.store, "%s", s.c_str());
    EXPECT_EQ(kv_find_pkg_repos(&ctx, "foo").count, 0u);
    EXPECT_EQ(kv_find_pkg_repo(&ctx, "foo"), nullptr);
}

TEST_F(LookupTest, FreeIsNullSafeAndIdempotent) {
    kv_free_repo_list(nullptr);
    kv_repo_list_t l = kv_find_pkg_repos(&ctx, "foo");
    ASSERT_GT(l.count, 0u);
    kv_free_repo_list(&l);
    EXPECT_EQ(l.repos, nullptr);
    EXPECT_EQ(l.count, 0u);
    kv_free_repo_list(&l);
    kv_repo_list_t empty{nullptr, 0};
    kv_free_repo_list(&empty);
}

// Out of memory at the k-th copy: the walk stops with the k names gathered
// (the sanitizer build checks that the failed step leaks nothing).
TEST_F(LookupTest, ShortageReturnsWhatWasGathered) {
    const std::vector<std::string> want = expected();
    for (int k = 0; k < static_cast<int>(want.size()); ++k) {
        SCOPED_TRACE(k);
        kvfault::fail_at(k + 1, ENOMEM, {"strdup"}, kvfault::kIstoreutils);
        kv_repo_list_t l = kv_find_pkg_repos(&ctx, "foo");
        kvfault::disarm();
        EXPECT_EQ(names(l), std::vector<std::string>(want.begin(), want.begin() + k));
        kv_free_repo_list(&l);
    }
    kvfault::fail_at(1, ENOMEM, {"strdup"}, kvfault::kIstoreutils);
    char* first = kv_find_pkg_repo(&ctx, "foo");
    kvfault::disarm();
    EXPECT_EQ(first, nullptr);
}

TEST_F(LookupTest, NoDescriptorLeft) {
    const int before = kvtest::open_fd_count();
    kv_repo_list_t l = kv_find_pkg_repos(&ctx, "foo");
    kv_free_repo_list(&l);
    std::free(kv_find_pkg_repo(&ctx, "foo"));
    std::free(kv_find_pkg_repo(&ctx, "bar"));
    EXPECT_EQ(kvtest::open_fd_count(), before);
}

}  // namespace
