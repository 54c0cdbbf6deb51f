/* Korvel: SHA-256 digests of byte strings and files. */
#ifndef KORVEL_SHA256_H
#define KORVEL_SHA256_H

#include <korvel/common.h>

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The running state of one digest; owned by the caller. A digest is 32
 * bytes; its text form is 64 lower-case hexadecimal characters and a NUL. */
typedef struct {
    uint32_t state[8];  /* chaining value H0..H7 */
    uint64_t bit_count; /* message bits in the blocks compressed so far */
    uint8_t block[64];  /* the block being filled */
    uint64_t block_len; /* bytes waiting in block, 0..63 between calls */
} kv_sha256_ctx_t;

/* Starts a digest. */
KV_API void kv_sha256_init(kv_sha256_ctx_t* ctx);

/* Feeds len bytes of data; len 0 does nothing. */
KV_API void kv_sha256_update(kv_sha256_ctx_t* ctx, const uint8_t* data, size_t len);

/* Pads, compresses the last block(s) and writes the 32-byte digest. The
 * context is not reset: start the next digest with kv_sha256_init. */
KV_API void kv_sha256_final(kv_sha256_ctx_t* ctx, uint8_t digest[32]);

/* Writes 64 lower-case hexadecimal characters and a NUL into hex. */
KV_API void kv_sha256_to_hex(const uint8_t digest[32], char hex[65]);

/* Digests the whole file at path into hex. Returns 0, or -1 with errno set:
 * from the open when the file cannot be opened, EIO when a read fails.
 * hex is written only on success. */
KV_API int kv_sha256_file(const char* path, char hex[65]);

#ifdef __cplusplus
}
#endif

#endif
