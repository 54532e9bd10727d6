// The request parser on arbitrary bytes: whatever it says, its offsets lie
// within the input and a whole head is never longer than the limit.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "http/http.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view bytes(reinterpret_cast<const char*>(data), size);
    http_request r = http_parse_head(bytes, 1 << 20);
    if (r.verdict == http_verdict::ok) {
        if (r.head_len > size || r.head_len > http_head_max || r.host.size() > r.head_len) std::abort();
        if (bytes.substr(r.head_len - 4, 4) != "\r\n\r\n") std::abort();
        if (r.body_len > (1 << 20)) std::abort();
        (void)http_query_value(r.target, "code");
    } else if (r.verdict == http_verdict::refused) {
        if (r.status < 400 || r.status > 599 || r.reason == nullptr || *r.reason == '\0') std::abort();
    } else if (size >= http_head_max) {
        std::abort();  // a head this long is refused, never waited for
    }
    return 0;
}

#ifdef SCRIVLANE_FUZZ_REPLAY
#include "fuzz/replay_main.h"
#endif
