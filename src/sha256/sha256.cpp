// SHA-256 (FIPS 180-4): incremental digests, their text form and whole-file
// digests. Blocks are compressed with the CPU's SHA instructions when it has
// them and with portable code otherwise.
#include "sha256_internal.h"

#include <korvel/sha256.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <utility>

#include <unistd.h>

#if defined(__x86_64__) || defined(__i386__)
#define KV_SHA256_X86 1
#include <cpuid.h>
#include <immintrin.h>
#endif

// The order matters to both routines: the portable rounds read k[t] singly, while shani_quad loads
// four neighbours from k[4 * i].
static constexpr uint32_t k[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2,
};

static constexpr uint32_t initial_state[8] = {
    0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a, 0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19,
};

static constexpr char hexchars[] = "0123456789abcdef";

// A multiple of 64, so a full read after other full reads is compressed straight from the read
// buffer as 65536 / 64 = 1024 blocks.
static constexpr size_t file_chunk = 65536;

// Assembling the word by shifts makes the result independent of the host's byte order and of the
// alignment of p.
static inline uint32_t load_be32(const uint8_t* p) noexcept {
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | uint32_t(p[3]);
}

static inline void store_be32(uint8_t* p, uint32_t v) noexcept {
    p[0] = uint8_t(v >> 24);
    p[1] = uint8_t(v >> 16);
    p[2] = uint8_t(v >> 8);
    p[3] = uint8_t(v);
}

// n must stay within 1..31, since a shift by 32 is undefined.
static inline uint32_t rotr(uint32_t x, int n) noexcept {
    return x >> n | x << (32 - n);
}

#ifdef KV_SHA256_X86

// One group of four rounds, i = 0..15. msg[i % 4] holds schedule words 4i..4i+3;
// the schedule of later groups is built in the same pass so that it overlaps
// the round latency. The indices are constants, so msg stays in registers.
template <int i>
__attribute__((target("sha,sse4.1,ssse3"), always_inline)) static inline void shani_quad(
    __m128i& abef, __m128i& cdgh, __m128i (&msg)[4]) noexcept {
    __m128i wk = _mm_add_epi32(msg[i & 3], _mm_loadu_si128(reinterpret_cast<const __m128i*>(&k[4 * i])));
    // Two rounds, fed by the low two lanes of wk. The result is the new ABEF, while the old ABEF
    // serves as the new CDGH; writing into cdgh therefore swaps the roles, and the second call
    // below swaps them back.
    cdgh = _mm_sha256rnds2_epu32(cdgh, abef, wk);
    if constexpr (i >= 3 && i <= 14) {
        // Completes the words of group i + 1. The alignr picks the words seven back: at i = 3 it
        // takes words 9..12 for words 16..19. Group 15 is the last, so nothing is left to build
        // after i = 14.
        __m128i next = _mm_add_epi32(msg[(i + 1) & 3], _mm_alignr_epi8(msg[i & 3], msg[(i + 3) & 3], 4));
        msg[(i + 1) & 3] = _mm_sha256msg2_epu32(next, msg[i & 3]);
    }
    // 0x0e moves the upper two lanes of wk down, where the instruction reads them, for the other
    // two rounds.
    abef = _mm_sha256rnds2_epu32(abef, cdgh, _mm_shuffle_epi32(wk, 0x0e));
    // Starts the words of group i + 3 in the slot of group i - 1, adding sigma0 of the following
    // words. It overwrites that slot, so it must come after the alignr above has read it. At i = 1
    // words 0..3 begin to turn into words 16..19, which i = 3 finishes.
    if constexpr (i >= 1 && i <= 12) msg[(i + 3) & 3] = _mm_sha256msg1_epu32(msg[(i + 3) & 3], msg[i & 3]);
}

// The comma fold runs the groups strictly from 0 to 15, which is needed because each one uses the
// state and schedule left by the one before.
template <int... i>
__attribute__((target("sha,sse4.1,ssse3"), always_inline)) static inline void shani_rounds(
    __m128i& abef, __m128i& cdgh, __m128i (&msg)[4], std::integer_sequence<int, i...>) noexcept {
    (shani_quad<i>(abef, cdgh, msg), ...);
}

__attribute__((target("sha,sse4.1,ssse3"))) static void shani_blocks(uint32_t state[8], const uint8_t* data,
                                                                     size_t nblocks) noexcept {
    // Reverses the bytes within each 32-bit lane, as the message words are big-endian.
    const __m128i bswap = _mm_set_epi64x(0x0c0d0e0f08090a0bULL, 0x0405060700010203ULL);

    // The round instructions want the state as ABEF and CDGH.
    __m128i dcba = _mm_loadu_si128(reinterpret_cast<const __m128i*>(&state[0]));
    __m128i hgfe = _mm_loadu_si128(reinterpret_cast<const __m128i*>(&state[4]));
    // Lane names run from high to low. 0xb1 swaps neighbours (DCBA to CDAB) and 0x1b reverses all
    // four (HGFE to EFGH); alignr then joins AB with EF, and the blend joins CD with GH.
    __m128i cdab = _mm_shuffle_epi32(dcba, 0xb1);
    __m128i efgh = _mm_shuffle_epi32(hgfe, 0x1b);
    __m128i abef = _mm_alignr_epi8(cdab, efgh, 8);
    __m128i cdgh = _mm_blend_epi16(efgh, cdab, 0xf0);

    for (; nblocks > 0; --nblocks, data += 64) {
        // The state before the block is kept because it is added back after the 64 rounds.
        const __m128i abef_in = abef, cdgh_in = cdgh;
        const __m128i* in = reinterpret_cast<const __m128i*>(data);
        __m128i msg[4] = {
            _mm_shuffle_epi8(_mm_loadu_si128(in + 0), bswap),
            _mm_shuffle_epi8(_mm_loadu_si128(in + 1), bswap),
            _mm_shuffle_epi8(_mm_loadu_si128(in + 2), bswap),
            _mm_shuffle_epi8(_mm_loadu_si128(in + 3), bswap),
        };
        shani_rounds(abef, cdgh, msg, std::make_integer_sequence<int, 16>{});
        abef = _mm_add_epi32(abef, abef_in);
        cdgh = _mm_add_epi32(cdgh, cdgh_in);
    }

    // Undoes the reordering: FEBA and DCHG recombine into DCBA and HGFE, so state[] has the same
    // layout as after portable_blocks.
    __m128i feba = _mm_shuffle_epi32(abef, 0x1b);
    __m128i dchg = _mm_shuffle_epi32(cdgh, 0xb1);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(&state[0]), _mm_blend_epi16(feba, dchg, 0xf0));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(&state[4]), _mm_alignr_epi8(dchg, feba, 8));
}

#endif

static void portable_blocks(uint32_t state[8], const uint8_t* data, size_t nblocks) noexcept {
    for (; nblocks > 0; --nblocks, data += 64) {
        uint32_t w[64];
        for (int t = 0; t < 16; ++t) w[t] = load_be32(data + 4 * t);
        // Must ascend: from t = 18 on, w[t - 2] is itself a word computed by this loop.
        for (int t = 16; t < 64; ++t) {
            uint32_t s0 = rotr(w[t - 15], 7) ^ rotr(w[t - 15], 18) ^ (w[t - 15] >> 3);
            uint32_t s1 = rotr(w[t - 2], 17) ^ rotr(w[t - 2], 19) ^ (w[t - 2] >> 10);
            w[t] = w[t - 16] + s0 + w[t - 7] + s1;
        }

        uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
        uint32_t e = state[4], f = state[5], g = state[6], h = state[7];
        for (int t = 0; t < 64; ++t) {
            uint32_t t1 = h + (rotr(e, 6) ^ rotr(e, 11) ^ rotr(e, 25)) + ((e & f) ^ (~e & g)) + k[t] + w[t];
            uint32_t t2 = (rotr(a, 2) ^ rotr(a, 13) ^ rotr(a, 22)) + ((a & b) ^ (a & c) ^ (b & c));
            // The shift runs from h down to a so that each variable takes its neighbour's old
            // value; e needs d before d is replaced.
            h = g;
            g = f;
            f = e;
            e = d + t1;
            d = c;
            c = b;
            b = a;
            a = t1 + t2;
        }
        state[0] += a;
        state[1] += b;
        state[2] += c;
        state[3] += d;
        state[4] += e;
        state[5] += f;
        state[6] += g;
        state[7] += h;
    }
}

// Compresses whole blocks with the best routine this CPU offers.
static void sha256_transform(kv_sha256_ctx_t* ctx, const uint8_t* blocks, size_t nblocks) noexcept {
    // The CPU is asked once, on the first call, and the answer then holds for all contexts.
    static const bool use_shani = kv::sha256::cpu_has_shani();
    if (use_shani)
        kv::sha256::transform_shani(ctx, blocks, nblocks);
    else
        kv::sha256::transform_portable(ctx, blocks, nblocks);
}

namespace {

struct FileCloser {
    void operator()(FILE* f) const noexcept { std::fclose(f); }
};
using UniqueFile = std::unique_ptr<FILE, FileCloser>;

}  // namespace

namespace kv::sha256 {

void transform_portable(kv_sha256_ctx_t* ctx, const uint8_t* blocks, size_t nblocks) noexcept {
    portable_blocks(ctx->state, blocks, nblocks);
}

#ifdef KV_SHA256_X86

// Call this only when cpu_has_shani() is true; otherwise the CPU may fault on an unknown
// instruction.
void transform_shani(kv_sha256_ctx_t* ctx, const uint8_t* blocks, size_t nblocks) noexcept {
    shani_blocks(ctx->state, blocks, nblocks);
}

// All three features are required because shani_blocks is compiled for all three.
bool cpu_has_shani() noexcept {
    unsigned eax, ebx, ecx, edx;
    if (!__get_cpuid(1, &eax, &ebx, &ecx, &edx)) return false;
    // Saved now, because the next query overwrites ecx.
    const bool sse41 = ecx & bit_SSE4_1, ssse3 = ecx & bit_SSSE3;
    if (!__get_cpuid_count(7, 0, &eax, &ebx, &ecx, &edx)) return false;
    return sse41 && ssse3 && (ebx & bit_SHA);
}

#else

// Without x86 the name still works and gives the same digest through the portable code.
void transform_shani(kv_sha256_ctx_t* ctx, const uint8_t* blocks, size_t nblocks) noexcept {
    portable_blocks(ctx->state, blocks, nblocks);
}

bool cpu_has_shani() noexcept {
    return false;
}

#endif

// Between calls block_len stays within 0..63, and bit_count covers only compressed blocks;
// final_with adds the rest. With 10 bytes pending and 150 arriving, 54 complete the block, 64 are
// compressed directly and 32 are kept, adding 1024 bits.
void update_with(kv_sha256_ctx_t* ctx, const uint8_t* data, size_t len, transform_fn transform) noexcept {
    // Also keeps a null data pointer with zero length away from memcpy.
    if (len == 0) return;
    if (ctx->block_len > 0) {
        size_t take = 64 - ctx->block_len;
        if (take > len) take = len;
        std::memcpy(ctx->block + ctx->block_len, data, take);
        ctx->block_len += take;
        data += take;
        len -= take;
        if (ctx->block_len < 64) return;
        transform(ctx, ctx->block, 1);
        ctx->bit_count += 512;
        ctx->block_len = 0;
    }
    // Whole blocks go straight from the caller's buffer: copying them through
    // ctx->block would cost a pass over the data for no change in the result.
    if (size_t nblocks = len / 64; nblocks > 0) {
        transform(ctx, data, nblocks);
        ctx->bit_count += uint64_t(nblocks) * 512;
        data += nblocks * 64;
        len -= nblocks * 64;
    }
    if (len > 0) std::memcpy(ctx->block, data, len);
    ctx->block_len = len;
}

// Pads with 0x80, zeros and the bit length in bytes 56..63. With p = 55 the marker just fits
// before the length; p = 56 needs a second block. The state is changed, so the context needs
// kv_sha256_init before another message.
void final_with(kv_sha256_ctx_t* ctx, uint8_t digest[32], transform_fn transform) noexcept {
    const size_t p = ctx->block_len;
    ctx->block[p] = 0x80;
    if (p <= 55) {
        std::memset(ctx->block + p + 1, 0, 55 - p);
    } else {
        std::memset(ctx->block + p + 1, 0, 63 - p);
        transform(ctx, ctx->block, 1);
        std::memset(ctx->block, 0, 56);
    }
    // Padding is not counted: for "abc" p is 3, so 24 bits are added and the last byte becomes
    // 0x18.
    ctx->bit_count += 8 * uint64_t(p);
    for (int i = 0; i < 8; ++i) ctx->block[56 + i] = uint8_t(ctx->bit_count >> (56 - 8 * i));
    transform(ctx, ctx->block, 1);
    for (int i = 0; i < 8; ++i) store_be32(digest + 4 * i, ctx->state[i]);
}

}  // namespace kv::sha256

extern "C" {

void kv_sha256_init(kv_sha256_ctx_t* ctx) {
    std::memcpy(ctx->state, initial_state, sizeof ctx->state);
    ctx->bit_count = 0;
    ctx->block_len = 0;
}

void kv_sha256_update(kv_sha256_ctx_t* ctx, const uint8_t* data, size_t len) {
    kv::sha256::update_with(ctx, data, len, sha256_transform);
}

void kv_sha256_final(kv_sha256_ctx_t* ctx, uint8_t digest[32]) {
    kv::sha256::final_with(ctx, digest, sha256_transform);
}

// hex needs room for 65 bytes, 64 lower-case digits and the terminator; the byte 0xa5 becomes
// "a5".
void kv_sha256_to_hex(const uint8_t digest[32], char hex[65]) {
    for (int i = 0; i < 32; ++i) {
        hex[2 * i] = hexchars[digest[i] >> 4];
        hex[2 * i + 1] = hexchars[digest[i] & 0x0f];
    }
    hex[64] = '\0';
}

// Returns 0, or -1 with errno set; hex is written only on success.
int kv_sha256_file(const char* path, char hex[65]) {
    UniqueFile file(std::fopen(path, "rb"));
    if (!file) return -1;

    kv_sha256_ctx_t ctx;
    kv_sha256_init(&ctx);
    // Read the descriptor directly: the chunk is far larger than the stream's
    // buffer, so stdio would only add a copy.
    const int fd = fileno(file.get());
    uint8_t buf[file_chunk];
    for (;;) {
        // A short read needs no special care, since kv_sha256_update keeps any incomplete block
        // for the next call.
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n == 0) break;
        if (n < 0) {
            if (errno == EINTR) continue;
            // Close first, as fclose may change errno. Every read error except EINTR is reported
            // as EIO.
            file.reset();
            errno = EIO;
            return -1;
        }
        kv_sha256_update(&ctx, buf, size_t(n));
    }
    file.reset();

    uint8_t digest[32];
    kv_sha256_final(&ctx, digest);
    kv_sha256_to_hex(digest, hex);
    return 0;
}

}  // extern "C"
