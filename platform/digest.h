// Digest and encoding for the WebSocket accept value, and random bytes.
#pragma once

#include <cstddef>

// SHA-1 of the bytes into 20 bytes (Windows: CNG "SHA1"; POSIX: Nettle).
[[nodiscard]] int os_sha1(const void* data, std::size_t len, unsigned char out[20]);
// Base64 without line breaks, NUL-terminated, into `out` of `size` bytes.
[[nodiscard]] int os_base64(const unsigned char* data, std::size_t len, char* out,
                            std::size_t size);
// n bytes from the system's random source (Windows: BCryptGenRandom; POSIX:
// getrandom). 0 when it offers none.
[[nodiscard]] int os_random_bytes(void* out, std::size_t n);
