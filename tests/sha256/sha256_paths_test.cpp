// The two block compression routines against each other, and the buffering
// of update and final around each of them. Built with the library's source
// compiled in, so that the routine the CPU would not pick is reachable too.
#include "sha256/sha256_internal.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <random>
#include <string>
#include <vector>

namespace {

using kv::sha256::transform_fn;

std::vector<uint8_t> random_bytes(std::mt19937& rng, size_t n) {
    std::vector<uint8_t> v(n);
    for (auto& b : v) b = uint8_t(rng());
    return v;
}

std::vector<uint8_t> digest_with(transform_fn transform, const uint8_t* data, size_t len) {
    kv_sha256_ctx_t ctx;
    kv_sha256_init(&ctx);
    kv::sha256::update_with(&ctx, data, len, transform);
    std::vector<uint8_t> digest(32);
    kv::sha256::final_with(&ctx, digest.data(), transform);
    return digest;
}

bool cpuinfo_has_sha_ni() {
    std::ifstream in("/proc/cpuinfo");
    for (std::string line; std::getline(in, line);)
        if (line.rfind("flags", 0) == 0) return (line + " ").find(" sha_ni ") != std::string::npos;
    return false;
}

TEST(Sha256Cpu, DetectionAgreesWithKernel) {
    EXPECT_EQ(kv::sha256::cpu_has_shani(), cpuinfo_has_sha_ni());
}

TEST(Sha256Routines, ShaniMatchesPortableOnRandomRuns) {
    if (!kv::sha256::cpu_has_shani()) GTEST_SKIP() << "this CPU has no SHA instructions";
    std::mt19937 rng(7);
    for (size_t nblocks : {1, 2, 3, 7, 16, 101}) {
        for (int round = 0; round < 20; ++round) {
            // An arbitrary chaining value and an odd address: the routines
            // must not assume the initial state or aligned input.
            kv_sha256_ctx_t a{}, b{};
            for (auto& w : a.state) w = uint32_t(rng());
            std::memcpy(b.state, a.state, sizeof a.state);
            std::vector<uint8_t> buf = random_bytes(rng, 64 * nblocks + 1);
            kv::sha256::transform_portable(&a, buf.data() + 1, nblocks);
            kv::sha256::transform_shani(&b, buf.data() + 1, nblocks);
            ASSERT_EQ(std::memcmp(a.state, b.state, sizeof a.state), 0)
                << nblocks << " blocks, round " << round;
        }
    }
}

struct Path {
    const char* name;
    transform_fn transform;
};

class Sha256Feeding : public ::testing::TestWithParam<Path> {
protected:
    void SetUp() override {
        if (GetParam().transform == kv::sha256::transform_shani && !kv::sha256::cpu_has_shani())
            GTEST_SKIP() << "this CPU has no SHA instructions";
    }
};

TEST_P(Sha256Feeding, KnownDigests) {
    struct Case {
        std::string msg;
        const char* hex;
    } cases[] = {
        {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
        {std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
    };
    for (const auto& c : cases) {
        auto d =
            digest_with(GetParam().transform, reinterpret_cast<const uint8_t*>(c.msg.data()), c.msg.size());
        char hex[65];
        kv_sha256_to_hex(d.data(), hex);
        EXPECT_STREQ(hex, c.hex) << c.msg.size() << " bytes";
    }
}

TEST_P(Sha256Feeding, PiecesGiveTheOneShotDigest) {
    const transform_fn transform = GetParam().transform;
    std::mt19937 rng(42);
    for (int round = 0; round < 300; ++round) {
        const size_t len = rng() % 2000;
        const std::vector<uint8_t> msg = random_bytes(rng, len);
        // The reference is the portable routine fed at once, so the SHA path is
        // checked against independent code and not just against itself.
        const auto want = digest_with(kv::sha256::transform_portable, msg.data(), len);

        kv_sha256_ctx_t ctx;
        kv_sha256_init(&ctx);
        size_t fed = 0;
        while (fed < len) {
            // Mostly short pieces so that many land inside a block, sometimes
            // long ones that carry whole blocks past the buffer.
            size_t piece = rng() % 4 == 0 ? rng() % 300 : rng() % 70;
            piece = std::min(piece, len - fed);
            kv::sha256::update_with(&ctx, msg.data() + fed, piece, transform);
            fed += piece;
            ASSERT_LT(ctx.block_len, 64u);
            ASSERT_EQ(ctx.block_len, fed % 64);
            ASSERT_EQ(ctx.bit_count, uint64_t(fed / 64) * 512);
            ASSERT_EQ(std::memcmp(ctx.block, msg.data() + fed - fed % 64, ctx.block_len), 0);
        }
        std::vector<uint8_t> got(32);
        kv::sha256::final_with(&ctx, got.data(), transform);
        ASSERT_EQ(got, want) << "length " << len << ", round " << round;
    }
}

TEST_P(Sha256Feeding, ByteAtATimeAcrossBlocks) {
    const transform_fn transform = GetParam().transform;
    std::mt19937 rng(3);
    const std::vector<uint8_t> msg = random_bytes(rng, 64 * 5 + 9);
    kv_sha256_ctx_t ctx;
    kv_sha256_init(&ctx);
    for (uint8_t b : msg) kv::sha256::update_with(&ctx, &b, 1, transform);
    std::vector<uint8_t> got(32);
    kv::sha256::final_with(&ctx, got.data(), transform);
    EXPECT_EQ(got, digest_with(kv::sha256::transform_portable, msg.data(), msg.size()));
}

INSTANTIATE_TEST_SUITE_P(Paths, Sha256Feeding,
                         ::testing::Values(Path{"portable", kv::sha256::transform_portable},
                                           Path{"shani", kv::sha256::transform_shani}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
