// For each file named on the command line, one JSON line: the body model's
// result, where the body begins, whether a browser implies it, the body
// text as byte ranges [start, end) and the joints. Run by
// test_parse5_diff.py beside parse5 on the same files.
#include <cstdio>
#include <string>
#include <vector>

#include "body/body.h"

int main(int argc, char** argv) {
    for (int a = 1; a < argc; a++) {
        std::FILE* f = std::fopen(argv[a], "rb");
        if (!f) return 2;
        std::string doc;
        char buf[65536];
        std::size_t got;
        while ((got = std::fread(buf, 1, sizeof buf, f)) > 0) doc.append(buf, got);
        std::fclose(f);
        body_model m;
        const int built = body_model_build(doc.data(), doc.size(), &m);
        std::string out = "{\"result\":" + std::to_string(built);
        if (built == body_ok) {
            std::vector<int> cover(doc.size() + 1, 0);
            for (std::int32_t i = 0; i < m.range_count; i++) {
                const std::size_t s = m.ranges[i].start, e = m.ranges[i].end;
                if (s >= e) continue;
                cover[s]++;
                cover[e]--;
            }
            out += ",\"start\":" + std::to_string(m.body_start) + ",\"implied\":" + std::to_string(m.body_implied);
            out += ",\"text\":[";
            int depth = 0;
            std::size_t run = 0;
            bool in = false, first = true;
            for (std::size_t o = 0; o <= doc.size(); o++) {
                if (o < doc.size()) depth += cover[o];
                const bool text = o < doc.size() && o >= m.body_start && depth == 0;
                if (text && !in) run = o;
                if (!text && in) {
                    out += (first ? "" : ",") + std::string("[") + std::to_string(run) + "," + std::to_string(o) + "]";
                    first = false;
                }
                in = text;
            }
            out += "],\"joints\":[";
            for (std::int32_t i = 0; i < m.joint_count; i++)
                out += (i ? "," : "") + std::string("[") + std::to_string(m.joints[i].start) + "," +
                       std::to_string(m.joints[i].end) + "]";
            out += "]";
        }
        out += "}\n";
        std::fputs(out.c_str(), stdout);
    }
    return 0;
}
