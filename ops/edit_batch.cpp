/*
 * Finds where each replacement of a batch applies, builds the edited bytes in one pass, and after
 * a refusal tells where each old text has moved to. judge_edits calls locate_edit for every edit
 * and then checks neighbours for overlap; its offsets must go to build_edited with the same edits
 * in the same order. Both walk the edits through offset_order, while their results stay indexed in
 * the order given. retry_offsets uses locate_edit again, on the older version.
 */
#include "ops/edit_batch.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>
#include <numeric>

#include "ops/ops.h"
#include "store/store.h"

// An explicit offset wins over an occurrence number, which is then not looked at. Otherwise one
// search gives both the full count and the first offsets_listed offsets, and a second search runs
// only when an offset beyond those is needed.
judge_status locate_edit(const char* doc, std::uint64_t len, const body_model* model,
                         const edit_input& e, std::uint64_t* located, judge_result* r,
                         bool near) {
    const char* old_text = e.old_text.data();
    std::uint64_t n = e.old_text.size();
    if (e.at >= 0) {
        std::uint64_t at = static_cast<std::uint64_t>(e.at);
        if (!body_occurs_at(doc, len, model, old_text, n, at)) return judge_status::not_at_offset;
        *located = at;
        return judge_status::ok;
    }
    std::uint64_t offsets[offsets_listed];
    std::int32_t count = body_find(doc, model, old_text, n, offsets, offsets_listed);
    if (count < 0) return judge_status::out_of_memory;
    if (count == 0) {
        if (r && near) r->near = body_find_near(doc, model, e.old_text);
        return judge_status::not_found;
    }
    if (e.occurrence > 0) {
        // The count goes out with not_found so that a caller can tell "too few" from "none", where
        // it stays 0.
        if (e.occurrence > count) {
            if (r) r->count = count;
            return judge_status::not_found;
        }
        if (e.occurrence <= offsets_listed) {
            *located = offsets[e.occurrence - 1];
            return judge_status::ok;
        }
        // Far on: the offsets up to it, once.
        std::unique_ptr<std::uint64_t[]> all(
            new (std::nothrow) std::uint64_t[static_cast<std::size_t>(e.occurrence)]);
        if (!all) return judge_status::out_of_memory;
        (void)body_find(doc, model, old_text, n, all.get(), e.occurrence);
        *located = all[e.occurrence - 1];
        return judge_status::ok;
    }
    if (count >= 2) {
        if (r) {
            r->count = count;
            std::int32_t listed = std::min(count, edit_offsets_max);
            // With 30 occurrences this copy is complete. With 120 it holds the first 50, then the
            // list grows to 120 and is searched afresh; with 12000 it stops at 10000 while count
            // still says 12000.
            r->offsets.assign(offsets, offsets + std::min(count, offsets_listed));
            if (listed > offsets_listed) {
                r->offsets.resize(static_cast<std::size_t>(listed));
                (void)body_find(doc, model, old_text, n, r->offsets.data(), listed);
            }
        }
        return judge_status::ambiguous;
    }
    *located = offsets[0];
    return judge_status::ok;
}

// The edits' indices in offset order (ties in the order given).
static std::vector<std::size_t> offset_order(std::span<const std::uint64_t> located) {
    std::vector<std::size_t> order(located.size());
    std::iota(order.begin(), order.end(), std::size_t{0});
    std::stable_sort(order.begin(), order.end(),
                     [&](std::size_t a, std::size_t b) { return located[a] < located[b]; });
    return order;
}

judge_result judge_edits(const char* doc, std::uint64_t len, const body_model* model,
                         std::span<const edit_input> edits, bool near) {
    judge_result r;
    r.located.resize(edits.size());
    for (std::size_t i = 0; i < edits.size(); i++) {
        // The same result object collects the count, offsets or near matches of the edit that
        // fails.
        r.status = locate_edit(doc, len, model, edits[i], &r.located[i], &r, near);
        if (r.status != judge_status::ok) {
            r.edit = i;
            // A refused batch gives no offsets, not even those of the edits located before the
            // failure.
            r.located.clear();
            return r;
        }
    }
    // Sorted by start, a pair that overlaps shows in neighbours first: any
    // earlier edit reaching past a later neighbour's start overlaps its own
    // successor already.
    std::vector<std::size_t> order = offset_order(r.located);
    // Written as k + 1 < size because size - 1 would wrap for an empty batch, which passes as ok.
    for (std::size_t k = 0; k + 1 < order.size(); k++) {
        std::size_t a = order[k], b = order[k + 1];
        // Touching is allowed: 5 bytes at 10 and an edit at 15 pass, while one at 14 is refused.
        // Two edits at the same offset are refused as well, since an old text is not empty.
        if (r.located[b] < r.located[a] + edits[a].old_text.size()) {
            r.status = judge_status::overlap;
            r.edit = std::min(a, b);
            r.other = std::max(a, b);
            r.located.clear();
            return r;
        }
    }
    return r;
}

build_status build_edited(const char* doc, std::uint64_t len, std::span<const edit_input> edits,
                          std::span<const std::uint64_t> located, doc_encoding encoding,
                          edited_doc* out, const doc_buffer* source) {
    // One allocation for the worst case: every new byte as "&amp;".
    std::uint64_t cap = len + 1;
    // The old texts' lengths are not subtracted, so this is an upper bound on the new length, with
    // one byte over for the terminator.
    for (const edit_input& e : edits) cap += escape_growth * e.new_text.size() + escape_joined_extra;
    // A copy of the document that holds its bytes already takes none where
    // they stand where they were: writing them again would only copy pages.
    bool filled = false;
    out->bytes = source ? doc_alloc_from(*source, static_cast<std::size_t>(cap), &filled)
                        : doc_alloc(static_cast<std::size_t>(cap));
    if (!out->bytes) return build_status::out_of_memory;
    auto copy = [&](char* to, std::uint64_t at, std::uint64_t n) {
        if (!(filled && to == out->bytes.get() + at)) std::memcpy(to, doc + at, static_cast<std::size_t>(n));
    };
    out->offsets.assign(edits.size(), 0);
    char* p = out->bytes.get();
    std::uint64_t from = 0;
    const std::vector<std::size_t> order = offset_order(located);
    // Where each stretch copied from the document begins in the new one.
    std::vector<std::uint64_t> copied(edits.size());
    // Replacing 3 bytes at 4 of a 20-byte UTF-8 document with "a<b", nothing joined: copied is 0,
    // the new text begins at 4 and takes 6 bytes as "a&lt;b", from becomes 7, and the 13 remaining
    // bytes go to 10, giving 23. Overlapping edits would make at - from wrap, so judge_edits must
    // have accepted them first.
    for (std::size_t i : order) {
        std::uint64_t at = located[i];
        copied[i] = static_cast<std::uint64_t>(p - out->bytes.get());
        copy(p, from, at - from);
        p += at - from;
        out->offsets[i] = static_cast<std::uint64_t>(p - out->bytes.get());
        from = at + edits[i].old_text.size();
        p += escape_joined(encoding, out->bytes.get(), edits[i].new_text.data(), edits[i].new_text.size(),
                           from < len ? static_cast<unsigned char>(doc[from]) : -1, p);
    }
    copy(p, from, len - from);
    p += len - from;
    // A filled buffer may still hold old document bytes past the end of a shorter result.
    if (filled) *p = '\0';
    out->len = static_cast<std::uint64_t>(p - out->bytes.get());
    // A document the tool could not read back is never written.
    if (out->len > doc_max_len) return build_status::too_large;
    // A reference that begins after the last edit, or in a new text, cannot
    // change; one that begins before an earlier edit and reaches past it is
    // that edit's own check.
    const char* const edited = out->bytes.get();
    // A second pass, because the check is given the bytes up to the new document's end, which are
    // complete only once the tail is in place.
    for (std::size_t i : order) {
        if (!body_join_keeps_reference(doc + located[i], doc + len, edited + copied[i],
                                       edited + out->offsets[i], edited + out->len)) {
            out->joined = i;
            return build_status::reference;
        }
    }
    return build_status::ok;
}

// Each entry starts as -1, and every step that cannot place an edit simply leaves it so. A missing
// model for either version leaves the whole list at -1.
std::vector<std::int64_t> retry_offsets(std::string_view was, std::string_view now,
                                        const body_model* now_model, const change_report& c,
                                        std::span<const edit_input> edits) {
    std::vector<std::int64_t> out(edits.size(), -1);
    body_model was_model;
    if (!now_model || body_model_build(was.data(), was.size(), &was_model) != body_ok) return out;
    std::uint64_t was_after = c.offset + c.was_len;
    for (std::size_t i = 0; i < edits.size(); i++) {
        std::uint64_t o;
        // Only the offset matters here, so no result is passed; an edit that was ambiguous in the
        // old version gets no retry offset.
        if (locate_edit(was.data(), was.size(), &was_model, edits[i], &o, nullptr) != judge_status::ok)
            continue;
        std::uint64_t end = o + edits[i].old_text.size();
        std::uint64_t shifted;
        // For a change at 100 from 10 bytes to 4, an old text of 10 bytes at 90 stays at 90, one
        // at 150 moves to 144, and one at 95 reaches into the change and is skipped.
        if (end <= c.offset) shifted = o;
        else if (o >= was_after) shifted = o - c.was_len + c.now_len;
        else continue;
        // Unchanged bytes are not enough: the change may have altered what counts as body text
        // around them, so the place is checked against the new model.
        if (body_occurs_at(now.data(), now.size(), now_model, edits[i].old_text.data(),
                           edits[i].old_text.size(), shifted))
            out[i] = static_cast<std::int64_t>(shifted);
    }
    return out;
}
