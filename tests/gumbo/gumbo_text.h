// Body text beside gumbo's text nodes: every byte that find and replace
// count as body text must lie in a text (or white-space) node of gumbo's
// tree, by source position. Shared by the differential test's helper and the
// fuzz target; tests only, gumbo is never linked into the product.
#pragma once

#include <gumbo.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "body/body.h"

// 1 at each byte that the body model counts as body text. *built gets
// body_model_build's result; the mask is all 0 unless it is body_ok.
inline std::vector<unsigned char> body_text_mask(const char* doc, std::size_t len, int* built) {
    std::vector<unsigned char> mask(len, 0);
    body_model m;
    *built = body_model_build(doc, len, &m);
    if (*built != body_ok) return mask;
    std::vector<int> cover(len + 1, 0);
    for (std::int32_t i = 0; i < m.range_count; i++) {
        std::uint64_t s = m.ranges[i].start, e = m.ranges[i].end;
        if (s >= e || s >= len) continue;
        cover[s]++;
        cover[e < len ? e : len]--;
    }
    int depth = 0;
    for (std::size_t o = 0; o < len; o++) {
        depth += cover[o];
        mask[o] = o >= m.body_start && o < m.body_end && depth == 0;
    }
    return mask;
}

// 1 at each byte inside the source of one of gumbo's text or white-space
// nodes, template contents included.
inline std::vector<unsigned char> gumbo_text_mask(const char* doc, std::size_t len) {
    std::vector<unsigned char> mask(len, 0);
    GumboOutput* out = gumbo_parse_with_options(&kGumboDefaultOptions, doc, len);
    std::vector<const GumboNode*> todo{out->document};
    while (!todo.empty()) {
        const GumboNode* n = todo.back();
        todo.pop_back();
        const GumboVector* children = nullptr;
        switch (n->type) {
        case GUMBO_NODE_DOCUMENT: children = &n->v.document.children; break;
        case GUMBO_NODE_ELEMENT:
        case GUMBO_NODE_TEMPLATE: children = &n->v.element.children; break;
        case GUMBO_NODE_TEXT:
        case GUMBO_NODE_WHITESPACE:
        case GUMBO_NODE_CDATA: {
            const GumboStringPiece& src = n->v.text.original_text;
            // Text the parser made up (no source in the document) marks nothing.
            if (src.data < doc || src.data + src.length > doc + len) break;
            std::size_t from = static_cast<std::size_t>(src.data - doc);
            std::size_t to = from + src.length;
            if (n->type == GUMBO_NODE_CDATA) {
                // gumbo merges the text around CDATA sections into the CDATA
                // node: that text is text, the sections are not.
                const std::string_view in(doc + from, src.length);
                std::size_t k = 0;
                while (k < in.size()) {
                    std::size_t open = in.find("<![CDATA[", k);
                    std::size_t stop = open == std::string_view::npos ? in.size() : open;
                    for (; k < stop; k++) mask[from + k] = 1;
                    if (open == std::string_view::npos) break;
                    std::size_t close = in.find("]]>", open + 9);
                    k = close == std::string_view::npos ? in.size() : close + 3;
                }
            } else {
                for (std::size_t k = from; k < to; k++) mask[k] = 1;
            }
            // gumbo's source of a text that begins with a CR LF begins at the LF.
            if (from > 0 && from < to && doc[from] == '\n' && doc[from - 1] == '\r') mask[from - 1] = 1;
            // Nor does its source hold a character reference that begins
            // the text where the body is implied: it belongs to it.
            for (std::size_t k = from; k > 0 && from - k < 40;) {
                const unsigned char c = static_cast<unsigned char>(doc[k - 1]);
                if (c == '&') {
                    if (k < from) {
                        for (std::size_t q = k - 1; q < from; q++) mask[q] = 1;
                        from = k - 1;
                    }
                    break;
                }
                const bool ref_byte = (c >= '0' && c <= '9') || ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') ||
                                      c == '#' || (c == ';' && k == from);
                if (!ref_byte) break;
                k--;
            }
            break;
        }
        default: break;
        }
        if (children)
            for (unsigned i = 0; i < children->length; i++)
                todo.push_back(static_cast<const GumboNode*>(children->data[i]));
    }
    gumbo_destroy_output(&kGumboDefaultOptions, out);
    return mask;
}

// Whether gumbo's tree can judge the document. gumbo (2015) mis-reads the
// tag right after a "</>", which a browser drops, merges text and CDATA
// sections into one node with one source stretch, and does not let an end
// tag with a blank or '/' after its name ("</title >") close an svg or MathML
// element, and it closes HTML elements at an integration point on end tags
// that a browser ignores there.
inline bool gumbo_can_judge(const char* doc, std::size_t len) {
    const std::string_view d(doc, len);
    if (d.find("</>") != std::string_view::npos) return false;
    // A CDATA opener inside a tag ("</g<![CDATA[x>") is part of the tag's
    // name, but a CDATA node that gumbo merged text into then spans it, and
    // its sections can no longer be told from its text by the source alone.
    for (std::size_t i = d.find("<![CDATA["); i != std::string_view::npos;
         i = d.find("<![CDATA[", i + 1)) {
        const std::size_t gt = d.rfind('>', i);
        const std::size_t from = gt == std::string_view::npos ? 0 : gt + 1;
        for (std::size_t k = from; k < i; k++)
            if (d[k] == '<' && k + 1 < len &&
                (d[k + 1] == '/' || ((d[k + 1] | 0x20) >= 'a' && (d[k + 1] | 0x20) <= 'z')))
                return false;
    }
    std::string lower(d);
    for (char& c : lower) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
    if (lower.find("<svg") == std::string::npos && lower.find("<math") == std::string::npos)
        return true;
    // Nor does it keep an HTML element open at an integration point when an
    // end tag it ignores comes ("<math><mi><m></t>"), so a CDATA section
    // after it is read where a browser reads a bogus comment. parse5's test
    // (tests/parse5) judges such documents.
    if (d.find("<![CDATA[") != std::string_view::npos) return false;
    for (std::size_t i = d.find("</"); i != std::string_view::npos; i = d.find("</", i + 2)) {
        std::size_t k = i + 2;
        while (k < len && (((d[k] | 0x20) >= 'a' && (d[k] | 0x20) <= 'z') || (d[k] >= '0' && d[k] <= '9') || d[k] == '-'))
            k++;
        if (k > i + 2 && k < len && d[k] != '>' && d[k] != '<') return false;
    }
    return true;
}

// The first body-text byte outside every gumbo text node, or len.
inline std::size_t first_outside(const std::vector<unsigned char>& body,
                                 const std::vector<unsigned char>& gumbo) {
    for (std::size_t o = 0; o < body.size(); o++)
        if (body[o] && !gumbo[o]) return o;
    return body.size();
}
