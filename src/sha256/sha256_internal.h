// Pieces of the SHA-256 library that its tests drive directly: the two block
// compression routines and the buffering around them, parametrised by the
// routine so that both can be checked on one machine.
#pragma once

#include <korvel/sha256.h>

#include <cstddef>
#include <cstdint>

namespace kv::sha256 {

// Compresses nblocks consecutive 64-byte blocks into ctx->state.
using transform_fn = void (*)(kv_sha256_ctx_t* ctx, const uint8_t* blocks, size_t nblocks) noexcept;

void transform_portable(kv_sha256_ctx_t* ctx, const uint8_t* blocks, size_t nblocks) noexcept;

// Needs the SHA, SSE4.1 and SSSE3 instructions: call only when cpu_has_shani().
void transform_shani(kv_sha256_ctx_t* ctx, const uint8_t* blocks, size_t nblocks) noexcept;

bool cpu_has_shani() noexcept;

void update_with(kv_sha256_ctx_t* ctx, const uint8_t* data, size_t len, transform_fn transform) noexcept;
void final_with(kv_sha256_ctx_t* ctx, uint8_t digest[32], transform_fn transform) noexcept;

}  // namespace kv::sha256
