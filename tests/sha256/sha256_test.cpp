// The SHA-256 library as callers see it: known digests, the text form and
// whole-file digests.
#include <korvel/sha256.h>

#include "kvtest.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>

namespace {

// Hashes the message in a single update, which makes it the reference for the file tests below.
// The buffer holds 64 hex digits and the terminating NUL.
std::string hex_of(const std::string& msg) {
    kv_sha256_ctx_t ctx;
    kv_sha256_init(&ctx);
    kv_sha256_update(&ctx, reinterpret_cast<const uint8_t*>(msg.data()), msg.size());
    uint8_t digest[32];
    kv_sha256_final(&ctx, digest);
    char hex[65];
    kv_sha256_to_hex(digest, hex);
    return hex;
}

struct KnownDigest {
    const char* name;
    std::string msg;
    const char* hex;
};

// Later tests use entries 0 and 1 by index as the empty message and "abc", so new rows belong
// after them. For the padding rows, one marker byte and eight length bytes follow the message: 55
// + 1 + 8 = 64 just fills a block, while 56 spills into a second one.
const KnownDigest known[] = {
    {"empty", "", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
    {"abc", "abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
    {"448 bits", "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
     "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
    {"896 bits",
     "abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqrlmnopqrsmnopqrs"
     "tnopqrstu",
     "cf5b16a778af8380036ce59e7b0492370b249b11e8f07a51afac45037afee9d1"},
    {"million a", std::string(1000000, 'a'),
     "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
    // Around the padding branch: up to 55 bytes the length still fits in the
    // last block, from 56 on it needs a block of its own.
    {"55 a", std::string(55, 'a'), "9f4390f8d30c2dd92ec9f095b65e2b9ae9b0a925a5258e241c9f1e910f734318"},
    {"56 a", std::string(56, 'a'), "b35439a4ac6f0948b6d6f9e3c6af0f5f590ce20f1bde7090ef7970686ec6738a"},
    {"63 a", std::string(63, 'a'), "7d3e74a05d7db15bce4ad9ec0658ea98e3f06eeecf16b4c6fff2da457ddc2f34"},
    {"64 a", std::string(64, 'a'), "ffe054fe7ae0cb6dc65c3af9b61d5209f439851db43d0ba5997337df154668eb"},
    {"65 a", std::string(65, 'a'), "635361c48bb9eab14198e76ea8ab7f1a41685d6ad62aa9146d301d4f17eb0ae0"},
};

TEST(Sha256Digest, KnownMessages) {
    for (const auto& c : known) EXPECT_EQ(hex_of(c.msg), c.hex) << c.name;
}

TEST(Sha256Digest, OneContextReusedAfterInit) {
    // final leaves the context dirty; init alone must make it fresh again.
    kv_sha256_ctx_t ctx;
    // Fills the context with non-zero bytes so that the first init cannot get by on memory that
    // happens to be zero.
    std::memset(&ctx, 0xa5, sizeof ctx);
    for (const auto& c : known) {
        kv_sha256_init(&ctx);
        kv_sha256_update(&ctx, reinterpret_cast<const uint8_t*>(c.msg.data()), c.msg.size());
        uint8_t digest[32];
        kv_sha256_final(&ctx, digest);
        char hex[65];
        kv_sha256_to_hex(digest, hex);
        EXPECT_STREQ(hex, c.hex) << c.name;
    }
}

TEST(Sha256Digest, EmptyUpdatesChangeNothing) {
    kv_sha256_ctx_t ctx;
    kv_sha256_init(&ctx);
    // A null pointer is accepted when the length is 0. The empty updates come both before and
    // after the data, so they are tried on a fresh and on a partly filled block.
    kv_sha256_update(&ctx, nullptr, 0);
    const uint8_t abc[] = {'a', 'b', 'c'};
    kv_sha256_update(&ctx, abc, 3);
    kv_sha256_update(&ctx, abc, 0);
    uint8_t digest[32];
    kv_sha256_final(&ctx, digest);
    char hex[65];
    kv_sha256_to_hex(digest, hex);
    EXPECT_STREQ(hex, known[1].hex);
}

TEST(Sha256Hex, EveryByteValueInOrder) {
    std::string want;
    // Eight digests of 32 consecutive values, starting at 0, 32 and so on up to 224, cover each
    // byte value once.
    for (int base = 0; base < 256; base += 32) {
        uint8_t digest[32];
        for (int i = 0; i < 32; ++i) digest[i] = uint8_t(base + i);
        // One byte more than the text needs; the '#' in the last place reveals a write past the
        // end.
        char hex[66];
        std::memset(hex, '#', sizeof hex);
        kv_sha256_to_hex(digest, hex);
        EXPECT_EQ(hex[64], '\0');
        EXPECT_EQ(hex[65], '#') << "wrote past the 65-byte buffer";
        want.clear();
        for (int i = 0; i < 32; ++i) {
            const unsigned byte = static_cast<unsigned>(base + i) & 0xffu;
            // The high four bits come first, so byte 0xa5 has to appear as "a5", in lower case.
            want += "0123456789abcdef"[byte >> 4];
            want += "0123456789abcdef"[byte & 0xfu];
        }
        EXPECT_EQ(std::string(hex), want);
    }
}

class Sha256File : public ::testing::Test {
protected:
    kvtest::TempDir dir;
    char hex[65];
    // '#' is not a hex digit, so even a partly written result can be told from an untouched
    // buffer.
    void SetUp() override { std::memset(hex, '#', sizeof hex); }
    bool hex_untouched() const {
        for (char c : hex)
            if (c != '#') return false;
        return true;
    }
};

TEST_F(Sha256File, MatchesIncrementalDigestAcrossChunkSizes) {
    // The fixed seed makes the file contents the same on every run. The largest size leaves 77
    // bytes after three full chunks, which is one block of 64 and 13 bytes over.
    std::mt19937 rng(20240611);
    // Around the 65536-byte read chunk and well past it, with a tail that
    // leaves a partial block.
    for (size_t size :
         {size_t(0), size_t(1), size_t(65535), size_t(65536), size_t(65537), size_t(3 * 65536 + 77)}) {
        std::string data(size, '\0');
        for (auto& ch : data) ch = char(rng());
        const std::string path = dir / ("f" + std::to_string(size));
        kvtest::write_file(path, data);
        ASSERT_EQ(kv_sha256_file(path.c_str(), hex), 0) << size;
        // Takes exactly 64 characters without relying on a terminator, which the next line checks
        // by itself.
        EXPECT_EQ(std::string(hex, 64), hex_of(data)) << size;
        EXPECT_EQ(hex[64], '\0');
    }
}

TEST_F(Sha256File, EmptyFileGivesEmptyMessageDigest) {
    kvtest::write_file(dir / "empty", "");
    ASSERT_EQ(kv_sha256_file((dir / "empty").c_str(), hex), 0);
    EXPECT_STREQ(hex, known[0].hex);
}

TEST_F(Sha256File, MissingFileIsEnoent) {
    const int fds = kvtest::open_fd_count();
    // Cleared first so that an ENOENT left by an earlier call cannot satisfy the check.
    errno = 0;
    EXPECT_EQ(kv_sha256_file((dir / "absent").c_str(), hex), -1);
    EXPECT_EQ(errno, ENOENT);
    // On failure the caller's buffer must stay as it was, without even an empty string written to
    // it.
    EXPECT_TRUE(hex_untouched());
    EXPECT_EQ(kvtest::open_fd_count(), fds);
}

TEST_F(Sha256File, DirectoryIsReadErrorEio) {
    const int fds = kvtest::open_fd_count();
    errno = 0;
    // On Linux a directory can be opened for reading, but the read then fails with EISDIR. Callers
    // are to see EIO, so this covers the path after a successful open, where the stream still has
    // to be closed.
    EXPECT_EQ(kv_sha256_file(dir.path().c_str(), hex), -1);
    EXPECT_EQ(errno, EIO);
    EXPECT_TRUE(hex_untouched());
    EXPECT_EQ(kvtest::open_fd_count(), fds) << "stream left open after the read error";
}

}  // namespace
