// POSIX: SHA-1 and Base64 from Nettle; random bytes from getrandom.
#ifndef _WIN32

#include "platform/digest.h"

#include <cerrno>
#include <cstdint>

#include <sys/random.h>

#include <nettle/base64.h>
#include <nettle/sha1.h>

// Hashes, encodes and draws random bytes into buffers the caller owns, returning 1 on success and
// 0 on failure; the hash has no failing path.
int os_sha1(const void* data, std::size_t len, unsigned char out[20]) {
    sha1_ctx ctx;
    sha1_init(&ctx);
    sha1_update(&ctx, len, static_cast<const std::uint8_t*>(data));
    sha1_digest(&ctx, SHA1_DIGEST_SIZE, out);
    return 1;
}

int os_base64(const unsigned char* data, std::size_t len, char* out, std::size_t size) {
    if (len > 0x7fffffff) return 0;
    std::size_t encoded = BASE64_ENCODE_RAW_LENGTH(len);
    // Three bytes encode to 4 characters, so size must be at least 5; empty input still needs 1
    // for the terminator.
    if (size < encoded + 1) return 0;
    base64_encode_raw(out, len, data);
    out[encoded] = '\0';
    return 1;
}

int os_random_bytes(void* out, std::size_t n) {
    unsigned char* p = static_cast<unsigned char*>(out);
    while (n > 0) {
        ssize_t got = getrandom(p, n, 0);
        if (got < 0) {
            // A signal arrived before any byte was delivered, so the same request is repeated.
            if (errno == EINTR) continue;
            return 0;
        }
        // getrandom may deliver fewer bytes than asked; the loop goes on behind those already
        // written until n is 0.
        p += got;
        n -= static_cast<std::size_t>(got);
    }
    return 1;
}

#endif  // !_WIN32
