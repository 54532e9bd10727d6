/*
 * Turns judging results into operation results, lists a find from a chosen offset, and works out
 * which bytes a ranged read covers. The find goes through op_find_model once; the near matches and
 * any second listing then use the bytes and the model which that call filled in. The three
 * functions share no state between calls.
 */
#include "ops/edit.h"

#include <cstring>

#include "body/body.h"
#include "ops/find_from.h"
#include "ops/utf8_text.h"

op_status judged_status(judge_status s) {
    switch (s) {
    case judge_status::ok: return op_status::ok;
    case judge_status::not_found: return op_status::not_found;
    case judge_status::ambiguous: return op_status::ambiguous;
    case judge_status::not_at_offset: return op_status::not_at_offset;
    case judge_status::overlap: return op_status::overlap;
    case judge_status::out_of_memory: break;
    }
    // A value that matches no enumerator ends here too.
    return op_status::out_of_memory;
}

find_result op_find_from(const char* path, const char* text, std::uint64_t from,
                         std::int32_t limit, bool* more) {
    body_model model;
    find_result r = op_find_model(path, text, &model);
    *more = false;
    if (r.status != op_status::ok) return r;
    if (r.count == 0) r.near = body_find_near(r.doc.bytes.get(), &model, {text, r.text_len});
    // op_find's own list, the first offsets_listed from the start, serves
    // when it holds what is asked; any other listing is searched again, in
    // the model op_find built.
    if (from == 0 && (limit <= offsets_listed || r.count <= offsets_listed)) {
        // With 60 occurrences and a limit of 10, op_find_model listed 50, so n is 10 and more is
        // true; with 3 occurrences n is 3 and more is false.
        std::size_t n = r.offsets.size() < static_cast<std::size_t>(limit)
                            ? r.offsets.size()
                            : static_cast<std::size_t>(limit);
        r.offsets.resize(n);
        *more = static_cast<std::size_t>(r.count) > n;
        return r;
    }
    find_listing l = find_from(r.doc.bytes.get(), &model, {text, r.text_len}, from, limit);
    r.offsets = std::move(l.offsets);
    *more = l.more;
    return r;
}

read_window read_range(const char* bytes, std::uint64_t len, std::uint64_t offset,
                       std::int64_t length, std::uint64_t cap) {
    read_window w;
    if (offset >= len) {
        w.start = w.end = offset;
        return w;
    }
    w.start = utf8_char_start(bytes, len, offset);
    // The range's end counts from the offset asked for.
    w.end = len;
    // Compared by subtraction because offset + length could wrap; offset < len holds here, so len
    // - offset cannot.
    if (length >= 0 && static_cast<std::uint64_t>(length) < len - offset)
        w.end = offset + static_cast<std::uint64_t>(length);
    // Measured from the moved-back start, so the bytes gained by moving back count against the
    // cap.
    if (w.end - w.start > cap) {
        w.end = w.start + cap;
        w.truncated = true;
    }
    // A range ending inside its first character becomes empty: offset 10, length 1 on a three-byte
    // character at 10 gives end 11, moved back to 10.
    w.end = utf8_char_start(bytes, len, w.end);
    return w;
}
