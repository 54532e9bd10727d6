// libFuzzer target: a replace leaves the page's elements and attributes as
// they were, the new text is body text where it was written, and the body
// begins where it did, unless the product refuses the replace for it.
//
// Input: one byte k (which occurrence, and which new text), one byte n (the
// needle's length in its low 4 bits), the needle, then the document (up to
// 4 KiB: gumbo is slow on many unclosed tags). The k-th occurrence of the
// needle in the body text is replaced as the product writes it
// (escape_joined, body_start_kept, body_formatting_reopens), and gumbo parses both documents: the
// elements in document order, each with its attributes, must be the same,
// unless gumbo's tree of the original is known to be gumbo's own
// (closed_by_other_unknown).
// Every character reference that begins outside the occurrence reads the
// same in both and ends outside it, unless the product refuses the join
// (body_join_keeps_reference).
//
// Built with SCRIVLANE_FUZZ_REPLAY it is a plain program that replays the
// files or folders named on its command line.
#include <gumbo.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "body/body.h"
#include "html_parser/char_ref.h"
#include "ops/ops.h"

namespace {

constexpr std::size_t doc_cap = 4096;

void check(bool ok, const char* what) {
    if (ok) return;
    std::fprintf(stderr, "replace_fuzz: invariant broken: %s\n", what);
    std::abort();
}

// Texts of every kind a person or an agent writes: quotes, '=', '<', '&'
// (bare, before a name, before '#'), the start of a reference's name, white
// space, line breaks.
const char* const new_texts[] = {
    "Zq\" a='b' c=d <e> f", "&", "&amp", "AT&T", "lt;", "#60;", "x41;", " ", "\n", "\r", "\r\n",
    "", "<!--", "]]>", "</p>", "a", ";", "4", "x2", "t",
};

// The name of an element gumbo does not know, as its tag spells it, read
// from gumbo's text of the tag. That text begins at any dropped "</>" right
// before the tag ("</></><x>"): a tag's name never begins with '/' or '>',
// so those and what they drop are skipped. The name ends where a tag's name
// does (gumbo_tag_from_original_text also ends it at a vertical tab, which
// belongs to the name).
std::string unknown_name(const GumboElement& e) {
    std::string_view name(e.original_tag.data, e.original_tag.length);
    if (!name.empty() && name[0] == '<') name.remove_prefix(1);
    while (!name.empty() && (name[0] == '>' || name[0] == '/')) {
        if (name[0] == '/') {
            name.remove_prefix(1);
            continue;
        }
        const std::size_t lt = name.find('<');
        name.remove_prefix(lt == std::string_view::npos ? name.size() : lt + 1);
    }
    return std::string(name.substr(0, name.find_first_of(std::string_view("\t\n\f\r />", 7))));
}

// The elements of gumbo's tree in document order, each as its namespace,
// name and attributes, one string each.
void elements(const GumboNode* n, std::vector<std::string>* out) {
    if (n->type != GUMBO_NODE_ELEMENT && n->type != GUMBO_NODE_TEMPLATE && n->type != GUMBO_NODE_DOCUMENT)
        return;
    const GumboVector* children = &n->v.document.children;
    if (n->type != GUMBO_NODE_DOCUMENT) {
        const GumboElement& e = n->v.element;
        std::string s = std::to_string(e.tag_namespace) + ":";
        if (e.tag == GUMBO_TAG_UNKNOWN) {
            s += unknown_name(e);
        } else {
            s += gumbo_normalized_tagname(e.tag);
        }
        for (unsigned i = 0; i < e.attributes.length; i++) {
            const GumboAttribute* a = static_cast<const GumboAttribute*>(e.attributes.data[i]);
            s += std::string(" ") + a->name + "=" + a->value;
        }
        out->push_back(s);
        children = &e.children;
    }
    for (unsigned i = 0; i < children->length; i++)
        elements(static_cast<const GumboNode*>(children->data[i]), out);
}

// The character references of doc whose '&' lies in [from, to): each as its
// offset from `from` and its bytes.
std::vector<std::string> references(const std::string& doc, std::size_t from, std::size_t to) {
    std::vector<std::string> out;
    const char* const end = doc.data() + doc.size();
    for (std::size_t i = from; i < to; i++) {
        if (doc[i] != '&') continue;
        const std::int32_t n = char_ref_length(doc.data() + i, end);
        if (n > 0) out.push_back(std::to_string(i - from) + ":" + doc.substr(i, static_cast<std::size_t>(n)));
    }
    return out;
}

// Whether no reference whose '&' lies before at reaches past it (a numeric
// one takes all its digits, so every '&' is looked at).
bool none_reaches(const std::string& doc, std::size_t at) {
    const char* const end = doc.data() + doc.size();
    for (std::size_t i = 0; i < at; i++)
        if (doc[i] == '&' && i + static_cast<std::size_t>(char_ref_length(doc.data() + i, end)) > at)
            return false;
    return true;
}

// An element's name, lower case, as the document spells it.
std::string name_of(const GumboElement& e) {
    if (e.tag != GUMBO_TAG_UNKNOWN) return gumbo_normalized_tagname(e.tag);
    std::string s = unknown_name(e);
    for (char& c : s)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return s;
}

// Whether gumbo closes an element it does not know at an end tag of
// another name it does not know. gumbo matches end tags to open elements by
// its table of names, in which every unknown name is the same, so "</z>"
// closes an open <y> (or a MathML <mi2>) that a browser, comparing the
// names, leaves open while it drops the tag. The tree after such a tag is
// gumbo's own, so it cannot judge a replace there. `open` holds the names
// of the element's ancestors, itself included last: one of those names
// would close it in a browser too.
bool closed_by_other_unknown(const GumboNode* n, const std::string& doc, std::vector<std::string>* open) {
    if (n->type != GUMBO_NODE_ELEMENT && n->type != GUMBO_NODE_TEMPLATE && n->type != GUMBO_NODE_DOCUMENT)
        return false;
    const GumboVector* children = &n->v.document.children;
    const bool element = n->type != GUMBO_NODE_DOCUMENT;
    if (element) {
        const GumboElement& e = n->v.element;
        open->push_back(name_of(e));
        children = &e.children;
        const std::size_t at = e.end_pos.offset;
        if (e.tag == GUMBO_TAG_UNKNOWN && at + 2 < doc.size() && doc[at] == '<' && doc[at + 1] == '/') {
            std::string name;
            for (std::size_t i = at + 2;
                 i < doc.size() && std::string_view("\t\n\f\r />").find(doc[i]) == std::string_view::npos; i++)
                name += (doc[i] >= 'A' && doc[i] <= 'Z') ? static_cast<char>(doc[i] - 'A' + 'a') : doc[i];
            bool named = gumbo_tagn_enum(name.data(), static_cast<unsigned>(name.size())) != GUMBO_TAG_UNKNOWN;
            for (const std::string& o : *open)
                if (o == name) named = true;
            if (!named) return true;
        }
    }
    bool found = false;
    for (unsigned i = 0; i < children->length && !found; i++)
        found = closed_by_other_unknown(static_cast<const GumboNode*>(children->data[i]), doc, open);
    if (element) open->pop_back();
    return found;
}

// gumbo's tree of doc, or false where gumbo's reading of it is out of date.
bool tree_of(const std::string& doc, std::vector<std::string>* out) {
    GumboOutput* g = gumbo_parse_with_options(&kGumboDefaultOptions, doc.data(), doc.size());
    std::vector<std::string> open;
    const bool judged = !closed_by_other_unknown(g->document, doc, &open);
    elements(g->document, out);
    gumbo_destroy_output(&kGumboDefaultOptions, g);
    return judged;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2) return 0;
    const unsigned k = data[0];
    std::size_t n = data[1] & 15;
    if (n > size - 2) n = size - 2;
    const std::string needle(reinterpret_cast<const char*>(data + 2), n);
    const std::string doc(reinterpret_cast<const char*>(data + 2 + n), size - 2 - n);
    if (n == 0 || doc.size() > doc_cap) return 0;

    body_model m;
    if (body_model_build(doc.data(), doc.size(), &m) != body_ok) return 0;
    std::uint64_t found[64];
    const std::int32_t count = body_find(doc.data(), &m, needle.data(), n, found, 64);
    if (count == 0) return 0;
    const std::uint64_t at = found[k % static_cast<unsigned>(count < 64 ? count : 64)];
    const char* text = new_texts[(k >> 2) % (sizeof new_texts / sizeof new_texts[0])];

    std::string out(at + escape_growth * std::strlen(text) + escape_joined_extra, '\0');
    std::memcpy(out.data(), doc.data(), at);
    const std::uint64_t tail = at + n;
    const std::size_t written = escape_joined(doc_encoding::utf8, out.data(), text, std::strlen(text),
                                              tail < doc.size() ? static_cast<unsigned char>(doc[tail]) : -1,
                                              out.data() + at);
    out.resize(at + written);
    out.append(doc, tail, std::string::npos);
    if (!body_start_kept(m.body_start, m.body_implied != 0, out.data(), out.size(), at)) return 0;
    if (!body_join_keeps_reference(doc.data() + at, doc.data() + doc.size(), out.data(), out.data() + at,
                                   out.data() + out.size()))
        return 0;
    if (body_run_emptied(out.data(), out.size(), at)) {
        const std::int32_t where = static_cast<std::int32_t>(at);
        unsigned char reopens = 0;
        body_formatting_reopens(doc.data(), doc.size(), &where, 1, &reopens);
        if (reopens) return 0;
    }

    const std::size_t new_end = at + written;
    check(none_reaches(doc, at) && none_reaches(doc, tail), "no reference of the old document crosses the occurrence");
    check(none_reaches(out, at) && none_reaches(out, new_end), "no reference of the new document crosses the new text");
    check(references(doc, 0, at) == references(out, 0, at), "the references before the occurrence read the same");
    check(references(doc, tail, doc.size()) == references(out, new_end, out.size()),
          "the references after the occurrence read the same");

    std::vector<std::string> was;
    std::vector<std::string> now;
    if (tree_of(doc, &was)) {
        tree_of(out, &now);
        check(was == now, "the elements and attributes are as they were");
    }
    body_model after;
    check(body_model_build(out.data(), out.size(), &after) == body_ok, "the body is still there");
    check(after.body_start == m.body_start, "the body begins where it did");
    return 0;
}

#ifdef SCRIVLANE_FUZZ_REPLAY
#include "fuzz/replay_main.h"
#endif
