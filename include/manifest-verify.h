/* libmanifest-verify: verify Ed25519-signed package manifests in process.
 *
 * The same checks as the manifest-verify command, for programs that verify
 * many manifests or want to know why one was refused. Every function is
 * safe to call from many threads at once; the library keeps no state
 * beyond libsodium's one-time initialisation, and no C++ exception ever
 * leaves it. It writes to no stream.
 *
 * Build with: pkg-config --cflags --libs manifest-verify */
#ifndef MANIFEST_VERIFY_H
#define MANIFEST_VERIFY_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The manifest of a valid envelope. */
typedef struct {
    char naam[64];   /* NUL-terminated: the package file's name */
    char sha256[65]; /* NUL-terminated: 64 lowercase hexadecimal digits */
    int64_t volg;       /* the sequence number, at least 1 */
    int64_t geldig_tot; /* the validity limit, at least 1 */
} mv_summary;

/* Results: 0 for a valid envelope, otherwise the first stage that refused. */
enum {
    MV_OK = 0,
    MV_ERR_KEY = 1,         /* the key text is not base64url of a 32-byte key */
    MV_ERR_SIZE = 2,        /* the envelope is empty or longer than 4095 bytes */
    MV_ERR_ENCODING = 3,    /* the envelope is not UTF-8 */
    MV_ERR_FORMAT = 4,      /* not two segments joined by one full stop */
    MV_ERR_BASE64 = 5,      /* a segment is not strict base64url */
    MV_ERR_SIGNATURE = 6,   /* the signature does not verify under the key */
    MV_ERR_JSON = 7,        /* the payload is not one strict JSON object */
    MV_ERR_SOORT = 8,       /* soort is not "pkg-manifest" */
    MV_ERR_NAAM = 9,        /* naam breaks its rule */
    MV_ERR_SHA256 = 10,     /* sha256 is not 64 lowercase hex digits */
    MV_ERR_VOLG = 11,       /* volg is not an integer from 1 to 2^63-1 */
    MV_ERR_GELDIG_TOT = 12, /* geldig_tot is not an integer from 1 to 2^63-1 */
    MV_ERR_READ = 13,       /* the envelope file cannot be opened or read */
    MV_ERR_ARGUMENT = 14,   /* a required pointer is NULL */
    MV_ERR_INTERNAL = 15    /* out of memory, or libsodium cannot start */
};

/* Verifies the envelope bytes envelope[0..envelope_len) against key_text
 * (the publisher's public key as base64url text, NUL-terminated). On 0,
 * *out holds the manifest; otherwise *out is untouched. */
int mv_verify(const char *key_text, const unsigned char *envelope, size_t envelope_len,
              mv_summary *out);

/* The same for the envelope file at path, read with a bound of 4096 bytes.
 * The file is opened only when the key text is sound. */
int mv_verify_file(const char *key_text, const char *path, mv_summary *out);

/* Verifies the envelope bytes under any of key_count keys, key_texts[0] to
 * key_texts[key_count - 1], each as mv_verify takes it: for a publisher who
 * rotates keys, or several publishers. Every key is judged before the
 * envelope: no keys at all, or one text that is not a key, gives
 * MV_ERR_KEY. A signature that none of them verifies gives
 * MV_ERR_SIGNATURE. On 0, *out holds the manifest and, unless key_index is
 * NULL, *key_index the index of the first key that verified; otherwise
 * neither is touched. Whether a key is still trusted (its validity window,
 * its revocation) is the caller's to settle before the call. */
int mv_verify_any_key(const char *const *key_texts, size_t key_count,
                      const unsigned char *envelope, size_t envelope_len, mv_summary *out,
                      size_t *key_index);

/* A short English text for a result, for logs: "valid", "bad signature",
 * ... Never NULL; an unknown code gives "unknown result". */
const char *mv_reason(int code);

#ifdef __cplusplus
}
#endif

#endif
