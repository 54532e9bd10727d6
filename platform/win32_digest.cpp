// Windows: SHA-1 (CNG), Base64 (the crypto API's encoder) and random bytes (CNG).
#ifdef _WIN32

#include "platform/digest.h"

#include <windows.h>
#include <bcrypt.h>
#include <wincrypt.h>

#include "platform/internal.h"

int os_sha1(const void* data, std::size_t len, unsigned char out[20]) {
    // CNG takes a 32-bit length. Without this check the cast below would drop the high bits and
    // hash only part of the data.
    if (len > 0xffffffffu) return 0;
    BCRYPT_ALG_HANDLE alg = nullptr;
    if (!BCRYPT_SUCCESS(BCryptOpenAlgorithmProvider(&alg, BCRYPT_SHA1_ALGORITHM, nullptr, 0)))
        return 0;
    NTSTATUS st = BCryptHash(alg, nullptr, 0,
                             static_cast<PUCHAR>(const_cast<void*>(data)),
                             static_cast<ULONG>(len), out, 20);
    // Closed before the status is looked at, so a failed hash releases the provider too.
    BCryptCloseAlgorithmProvider(alg, 0);
    return BCRYPT_SUCCESS(st) ? 1 : 0;
}

int os_base64(const unsigned char* data, std::size_t len, char* out, std::size_t size) {
    if (len > 0xffffffffu || size > 0xffffffffu) return 0;
    // On entry n is the room in out, terminator included: 20 bytes become 28 characters and need
    // 29. Too little room makes the call fail.
    DWORD n = static_cast<DWORD>(size);
    return CryptBinaryToStringA(data, static_cast<DWORD>(len),
                                CRYPT_STRING_BASE64 | CRYPT_STRING_NOCRLF, out, &n) != 0;
}

int os_random_bytes(void* out, std::size_t n) {
    if (n > 0xffffffffu) return 0;
    // The null algorithm handle is valid only together with the system-preferred flag.
    return BCRYPT_SUCCESS(BCryptGenRandom(nullptr, static_cast<PUCHAR>(out), static_cast<ULONG>(n),
                                          BCRYPT_USE_SYSTEM_PREFERRED_RNG));
}

#endif  // _WIN32
