/*
 * Cuts each chunk at its line feeds and hands out views instead of copies: into the chunk when a
 * line lies whole in it, into pending when it began in an earlier chunk. pending must therefore
 * outlive the call that returns it, so handed_out puts off its clearing to the start of the next
 * call. A line that outgrows cap sets discarding, which spans chunks until the line feed.
 */
#include "mcp/lines.h"

// A line once taken whole gives its memory back when it was large, so one
// big message does not keep its buffer for the rest of the session.
static constexpr std::size_t pending_keep = 1u << 20;

static void drop_pending(line_splitter* s) {
    s->pending.clear();
    if (s->pending.capacity() > pending_keep) s->pending.shrink_to_fit();
}

// Takes off one carriage return only. The size check in splitter_next runs earlier, so that byte
// still counts towards cap.
static std::string_view without_cr(std::string_view line) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    return line;
}

line_kind splitter_next(line_splitter* s, std::string_view chunk, std::size_t* pos,
                        std::string_view* line) {
    if (s->handed_out) {
        drop_pending(s);
        s->handed_out = false;
    }
    while (*pos < chunk.size()) {
        std::string_view rest = chunk.substr(*pos);
        std::size_t lf = rest.find('\n');
        std::string_view piece = rest.substr(0, lf);
        *pos += lf == std::string_view::npos ? rest.size() : lf + 1;
        if (s->discarding) {
            if (lf == std::string_view::npos) return line_kind::none;
            s->discarding = false;
            return line_kind::too_long;
        }
        // Tested before the append, so pending never passes cap: with cap 10, 6 bytes pending and
        // a piece of 5, nothing is added.
        if (s->pending.size() + piece.size() > s->cap) {
            drop_pending(s);
            // The line feed is already here, so the line is reported now and discarding stays off;
            // setting it would swallow the next line.
            if (lf != std::string_view::npos) return line_kind::too_long;
            s->discarding = true;
            return line_kind::none;
        }
        if (lf == std::string_view::npos) {
            s->pending.append(piece);
            return line_kind::none;
        }
        if (s->pending.empty()) {
            // The common case: the whole line lies in this chunk, no copy.
            *line = without_cr(piece);
        } else {
            s->pending.append(piece);
            *line = without_cr(s->pending);
            s->handed_out = true;
        }
        return line_kind::line;
    }
    return line_kind::none;
}

line_kind splitter_finish(line_splitter* s, std::string_view* line) {
    if (s->handed_out) {
        drop_pending(s);
        s->handed_out = false;
    }
    if (s->discarding) {
        s->discarding = false;
        return line_kind::too_long;
    }
    if (s->pending.empty()) return line_kind::none;
    *line = without_cr(s->pending);
    s->handed_out = true;
    return line_kind::line;
}
