// libFuzzer target: pool_append with decoding and lower-casing, checked
// against a plain reference of the character-reference rules.
//
// Input: a sequence of pieces. Each piece is a control byte c and a length
// byte n, then n bytes (fewer at the end of the input):
//   c & 3   the flags of pool_append (lower-case 0x1, decode 0x2);
//   c & 4   empty the pool first (len 0), as the scanner does between tags.
// The first input byte, if any, chooses the frame the pool starts on (1 to
// 256 bytes). Every piece is copied into a heap block of exactly its size
// so that ASan reports any read past its end.
//
// Built with SCRIVLANE_FUZZ_REPLAY it is a plain program that runs the
// target once on each file (or each file of each folder) named on its
// command line, so every compiler can replay the corpus.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "html_parser/html_parser.h"

namespace {

void check(bool ok, const char* what) {
    if (ok) return;
    std::fprintf(stderr, "pool_fuzz: invariant broken: %s\n", what);
    std::abort();
}

bool is_digit(char c, bool hex) {
    return (c >= '0' && c <= '9') || (hex && ((c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F')));
}
bool is_alnum(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// One reference at s[i] (a '&'): the character and its length, or 0.
int reference_at(const std::string& s, std::size_t i, std::size_t* used) {
    std::string rest = s.substr(i + 1);
    if (rest.empty()) return 0;
    if (rest[0] == '#') {
        bool hex = rest.size() > 1 && rest[1] == 'x';
        std::size_t d = hex ? 2 : 1;
        std::size_t first = d;
        long value = 0;
        while (d < rest.size() && is_digit(rest[d], hex) && value < 256) {
            value = value * (hex ? 16 : 10) + std::strtol(std::string(1, rest[d]).c_str(), nullptr, 16);
            d++;
        }
        if (d == first || value == 0 || value >= 128) return 0;
        if (d < rest.size() && rest[d] == ';') d++;
        *used = 1 + d;
        return static_cast<int>(value);
    }
    static const char* const names[] = {"amp", "apos", "gt", "lt", "quot"};
    static const char chars[] = {'&', '\'', '>', '<', '"'};
    for (int k = 0; k < 5; k++) {
        std::size_t n = std::strlen(names[k]);
        if (rest.compare(0, n, names[k]) != 0) continue;
        if (rest.size() > n && is_alnum(rest[n])) continue;
        *used = 1 + n + (rest.size() > n && rest[n] == ';');
        return chars[k];
    }
    return 0;
}

std::string reference(const std::string& s, unsigned flags) {
    std::string out;
    for (std::size_t i = 0; i < s.size();) {
        std::size_t used = 0;
        int c = (flags & pool_decode) && s[i] == '&' ? reference_at(s, i, &used) : 0;
        if (c) {
            out += static_cast<char>(c);
            i += used;
        } else {
            out += s[i++];
        }
    }
    if (flags & pool_lower) {
        for (char& c : out) {
            if (c == '\0') break;
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
        }
    }
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::size_t frame_size = 1 + data[0];
    std::unique_ptr<char[]> frame(new char[frame_size]);
    text_pool pool{frame.get(), static_cast<std::int32_t>(frame_size), 0, 0, 0};
    std::string expect;  // the pool's bytes as they must be
    std::size_t at = 1;
    while (at + 2 <= size) {
        const unsigned flags = data[at] & 3;
        if (data[at] & 4) {
            pool.len = 0;
            expect.clear();
        }
        std::size_t n = data[at + 1];
        at += 2;
        if (n > size - at) n = size - at;
        std::unique_ptr<char[]> piece(new char[n ? n : 1]);
        if (n) std::memcpy(piece.get(), data + at, n);
        at += n;

        const std::int32_t old = pool.len;
        check(pool_append(&pool, piece.get(), piece.get() + n, flags) == 1, "append succeeds");
        std::string want = reference(std::string(piece.get(), n), flags);
        check(static_cast<std::size_t>(pool.len - old) == want.size() + 1, "piece length");
        check(std::memcmp(pool.buf + old, want.data(), want.size()) == 0, "piece bytes");
        check(pool.buf[pool.len - 1] == '\0', "piece terminated");
        expect += want;
        expect += '\0';
        check(pool.len <= pool.cap && static_cast<std::size_t>(pool.len) == expect.size(), "len");
        check(std::memcmp(pool.buf, expect.data(), expect.size()) == 0, "earlier pieces kept");
        check(pool.owned == (pool.buf != frame.get()), "owned once off the frame");
    }
    pool_release(&pool);
    return 0;
}

#ifdef SCRIVLANE_FUZZ_REPLAY
#include "fuzz/replay_main.h"
#endif
