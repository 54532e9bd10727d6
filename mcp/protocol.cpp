// JSON-RPC 2.0 as MCP uses it: requests (with an id, answered once) and
// notifications (without, never answered); no batches. Every value is
// checked for its type before it is read, since the library is built
// without exceptions and a wrong access aborts.
#include "mcp/protocol.h"

#include <span>

#include "mcp/line_check.h"
#include "ops/limits.h"

// Sent to the client as `instructions` in the initialize reply. The wording names tools, arguments
// and result fields (read, base, occurrence, retry), so renaming one in the tables below means
// changing it here too.
const char mcp_instructions[] =
    "scrivlane edits the body text of an HTML document that a person may be editing at the "
    "same time in a browser. Call read or find for the document's version and exact text, "
    "then edit (several changes in one write) or replace with base set to that version. Write "
    "old exactly as read shows it (&amp; for an ampersand); new is plain text, escaped for "
    "you. An old text that occurs more than once needs at, an offset from find, or "
    "occurrence, its number from 1. Each write "
    "returns the new version: the base of your next write. A refusal with reason changed "
    "means the file changed since your version: where retry gives an offset, call again "
    "with base set to the returned version and at set to that offset; where it is null, "
    "find the text again. An alert means the person saved: re-read before the next change.";

// ---- Tool arguments --------------------------------------------------------

enum class param_kind : unsigned char { text, integer, boolean, edits };
// Says where a checked value is stored. text_field and int_field turn it into a member of
// tool_request or edit_arg; dry_run and edits have no entry there, because take_params stores
// those two directly by their kind.
enum class param_field : unsigned char { file, text, base, old_text, new_text, at, occurrence, offset, length,
                                         from, limit, context, dry_run, edits };

// One row serves twice: param_schema turns it into what the client is told, and take_params checks
// a call against it. Changing a range here therefore moves the published schema and the check
// together.
struct param_spec {
    const char* name;
    param_field field;
    param_kind kind;
    bool required;
    std::int64_t min;  // integer: the range; text: 1 when it must not be empty; edits: the count
    std::int64_t max;
    const char* description;
};

// Offsets reach 2^31 at most; the schema still takes any non-negative
// integer JSON can carry exactly, so that a far offset is an empty read or a
// refusal like on the command line, not a protocol error.
static constexpr std::int64_t offset_max = 9007199254740991;  // 2^53 - 1
// Goes into the schema's maxItems and the length check in take_params, while the edit tool's
// description spells the number out, which the static_assert below holds to this value.
static constexpr std::int64_t edits_max = 1000;
// Occurrences are counted in 32 bits.
static constexpr std::int64_t occurrence_max = 2147483647;

static const char file_doc[] =
    "Path of the HTML document, absolute or relative to the server's working folder.";
static const char base_doc[] =
    "The version the change is judged against: the version that read, find or the last write "
    "returned.";
static const char dry_run_doc[] =
    "Judge the change exactly as for a write, but write nothing and notify nothing; the result "
    "previews each edit.";

// The order of rows matters in these tables: take_params walks them from the top and stops at the
// first problem, so a call with several missing arguments is told of the uppermost one.
static const param_spec read_params[] = {
    {"file", param_field::file, param_kind::text, true, 0, 0, file_doc},
    {"offset", param_field::offset, param_kind::integer, false, 0, offset_max,
     "Byte offset where the text starts (moved back to the start of a character). Default: 0."},
    {"length", param_field::length, param_kind::integer, false, 0, offset_max,
     "How many bytes to read from offset. Default: to the end of the file."},
};
// The defaults named in these descriptions are words for the client only. take_params leaves the
// field of an absent optional argument as it was, so the value comes from how tool_request starts
// out.
static const param_spec find_params[] = {
    {"file", param_field::file, param_kind::text, true, 0, 0, file_doc},
    {"text", param_field::text, param_kind::text, true, 0, 0,
     "The text to find, written exactly as the file writes it (as read shows it)."},
    {"from", param_field::from, param_kind::integer, false, 0, offset_max,
     "List only occurrences at or after this byte offset. Default: 0."},
    {"limit", param_field::limit, param_kind::integer, false, 1, 1000,
     "The most occurrences to list. Default: 50."},
    {"context", param_field::context, param_kind::integer, false, 0, 400,
     "Bytes of the file shown before and after each occurrence. Default: 40."},
};
// Positions count here: edit_entry_params skips the first two rows and drops the last. Of these 7
// rows it takes 7 - 3 = 4, starting at old: old, new, at, occurrence. A row added between base and
// dry_run also becomes a field of each edit; one added after dry_run would push dry_run into the
// entries.
static const param_spec replace_params[] = {
    {"file", param_field::file, param_kind::text, true, 0, 0, file_doc},
    {"base", param_field::base, param_kind::text, true, 0, 0, base_doc},
    {"old", param_field::old_text, param_kind::text, true, 1, 0,
     "The text to replace, exactly as the file writes it (as read shows it)."},
    {"new", param_field::new_text, param_kind::text, true, 0, 0,
     "The replacement as plain text; &, < and > are escaped for you."},
    {"at", param_field::at, param_kind::integer, false, 0, offset_max,
     "Byte offset of the occurrence, from find; needed (or occurrence) when old occurs more "
     "than once."},
    {"occurrence", param_field::occurrence, param_kind::integer, false, 1, occurrence_max,
     "Which occurrence of old to change, counted from 1 in the order of the document's body "
     "text; instead of at."},
    {"dry_run", param_field::dry_run, param_kind::boolean, false, 0, 0, dry_run_doc},
};
// The fields of a single change are absent at this level, so old or at given beside edits is
// refused as an unknown argument; they belong inside an entry.
static const param_spec edit_params[] = {
    {"file", param_field::file, param_kind::text, true, 0, 0, file_doc},
    {"base", param_field::base, param_kind::text, true, 0, 0, base_doc},
    {"edits", param_field::edits, param_kind::edits, true, 1, edits_max,
     "The changes, each judged against base as replace judges its one; none may share a byte "
     "with another."},
    {"dry_run", param_field::dry_run, param_kind::boolean, false, 0, 0, dry_run_doc},
};
// The fields of one entry of `edits`: replace's own, without file and base
// before them and dry_run after them.
static const std::span<const param_spec> edit_entry_params =
    std::span(replace_params).subspan(2, std::size(replace_params) - 3);

// Ties the name a client calls to its parameter table and id. mcp_tool_list publishes the row,
// handle_tool_call looks it up by name, and the id then selects the output schema and tells the
// session's call which operation is meant.
struct tool_spec {
    const char* name;
    const char* title;
    tool_id id;
    // A view, not a copy: it must point at a table of static lifetime, as the ones above are.
    std::span<const param_spec> params;
    bool read_only;
    const char* description;
};

// The descriptions below name these in their words.
static_assert(read_cut == 262144, "the read tool's description names the size it cuts at");
static_assert(edits_max == 1000, "the edit tool's description names the most edits");

// Listed to clients in this order. Names must be unique, since the lookup in handle_tool_call runs
// through the whole table and would keep the last match. The empty parameter list of stop_session
// means that any argument given to it is refused as unknown.
static const tool_spec tools[] = {
    {"read", "Read the document", tool_id::read, read_params, true,
     "Returns the document's current version and its bytes as text, exactly as stored (tags "
     "and character references included), so that old texts can be copied from it. A "
     "document longer than 262144 bytes, or a range, is returned in part: truncated is then "
     "true and reading on from offset + length gives the rest. Offsets are byte offsets in "
     "the file."},
    {"find", "Find text in the document's body", tool_id::find, find_params, true,
     "Finds a text in the document's body text (never in tags, comments, scripts, styles, "
     "textareas or titles) and returns the version, the count of all occurrences, and the "
     "byte offset of each listed one with the file's bytes around it. Use from to list "
     "occurrences further on, and an offset as at in replace or edit. A text found nowhere "
     "comes with near: up to five places where it stands as a person reads the page, with "
     "what differs (markup between its words, a character written as a reference, white "
     "space)."},
    {"replace", "Replace one occurrence", tool_id::replace, replace_params, false,
     "Replaces one occurrence of old in the body text with new, when the document still has "
     "the version base: old must occur exactly once, or at (its offset) or occurrence (its "
     "number) must name it. Returns the new version. A stale base is refused with what "
     "changed and, in retry, where the occurrence now stands; an old text not found comes "
     "with where a text that reads the same stands (near)."},
    {"edit", "Apply several edits in one write", tool_id::edit, edit_params, false,
     "Applies up to 1000 edits in one write, each judged against the version base as replace "
     "judges its one, so that offsets from one find all stay valid. Any refusal writes "
     "nothing. Returns the new version and each edit's offset in it. A stale base is refused "
     "with what changed and, in retry, each occurrence's offset in the current version, or "
     "null when the change touched it."},
    {"stop_session", "End the editing session", tool_id::stop_session, {}, false,
     "Stops the local relay that tells the person's browser app about saves, and deletes the "
     "stored snapshots of earlier versions. Call it when the work on the document is done."},
};

// ---- Schemas -----------------------------------------------------------------

static json param_schema(const param_spec& p) {
    // Calls itself for the entries of edits. That ends after one level, because edit_entry_params
    // holds text and integer rows and no edits row.
    json s = json::object();
    switch (p.kind) {
    case param_kind::text:
        s["type"] = "string";
        // With the tables above, old gets minLength 1 while new gets none: an empty replacement is
        // a valid way to delete text, but an empty old text could not name a place.
        if (p.min > 0) s["minLength"] = p.min;
        break;
    case param_kind::integer:
        s["type"] = "integer";
        s["minimum"] = p.min;
        s["maximum"] = p.max;
        break;
    case param_kind::boolean: s["type"] = "boolean"; break;
    case param_kind::edits: {
        // The library reads a braced list as an object when each element is a pair that starts
        // with a string, and as an array otherwise. The explicit json::object() and json::array()
        // keep empty values from becoming null.
        json entry = {{"type", "object"}, {"properties", json::object()}};
        json required = json::array();
        for (const param_spec& e : edit_entry_params) {
            entry["properties"][e.name] = param_schema(e);
            if (e.required) required.push_back(e.name);
        }
        entry["required"] = required;
        // Tells the client what take_params enforces: a name outside the table is refused, not
        // ignored.
        entry["additionalProperties"] = false;
        s["type"] = "array";
        s["minItems"] = p.min;
        s["maxItems"] = p.max;
        s["items"] = entry;
        break;
    }
    }
    s["description"] = p.description;
    return s;
}

// Builds the schema from the same table that take_params reads, so the two agree on names, on
// which arguments are required and on integer ranges.
static json input_schema(const tool_spec& t) {
    json props = json::object();
    json required = json::array();
    for (const param_spec& p : t.params) {
        props[p.name] = param_schema(p);
        if (p.required) required.push_back(p.name);
    }
    json s = {{"type", "object"}, {"properties", props}};
    // Left out when empty, as for stop_session: older drafts of JSON Schema do not allow an empty
    // `required`.
    if (!required.empty()) s["required"] = required;
    s["additionalProperties"] = false;
    return s;
}

// Declares a lower bound of 0, so a result field that may be negative, say one with -1 for "none",
// cannot be described with this helper.
static json integer() { return {{"type", "integer"}, {"minimum", 0}}; }
static json string() { return {{"type", "string"}}; }
static json boolean() { return {{"type", "boolean"}}; }
static json array_of(json item) { return {{"type", "array"}, {"items", std::move(item)}}; }
// `required` has to arrive as an array. A braced list of plain strings becomes one, even with a
// single name: {"offset"} gives ["offset"].
static json object_of(json props, json required) {
    return {{"type", "object"},
            {"properties", std::move(props)},
            {"required", std::move(required)},
            {"additionalProperties", false}};
}

// Where a text not found stands as a person reads the page.
static json near_list() {
    return array_of(object_of(
        {{"offset", integer()}, {"length", integer()}, {"differs", string()}, {"text", string()}},
        {"offset", "length", "differs", "text"}));
}

// One schema per tool for all its outcomes: ok, refused and error results
// share status and alerts, and every other field is optional.
static json output_schema(tool_id id) {
    // The object is closed by object_of at the end, so a field that an operation adds to its
    // structured result must be declared here as well; otherwise a client that validates results
    // against the schema would reject them.
    json p = {
        {"status", {{"type", "string"}, {"enum", {"ok", "refused", "error"}}}},
        {"alerts", array_of(string())},
    };
    // Called in the cases of the document tools but not for stop_session, whose schema stays at
    // status, alerts and relay. It captures p by reference and adds straight to it.
    auto error_fields = [&p] {
        p["reason"] = string();
        p["message"] = string();
        // Why the OS refused, and the file it refused (maybe the temporary).
        p["os_error"] = string();
        p["os_code"] = integer();
        p["path"] = string();
        // The document tools' notes on the data folder.
        p["warnings"] = array_of(string());
    };
    switch (id) {
    case tool_id::read:
        error_fields();
        p["version"] = string();
        p["size"] = integer();
        p["offset"] = integer();
        p["length"] = integer();
        p["text"] = string();
        p["truncated"] = boolean();
        p["invalid_utf8"] = boolean();
        break;
    case tool_id::find:
        error_fields();
        p["version"] = string();
        p["count"] = integer();
        p["occurrences"] = array_of(object_of(
            {{"offset", integer()}, {"before", string()}, {"after", string()}},
            {"offset", "before", "after"}));
        p["more"] = boolean();
        p["near"] = near_list();
        p["invalid_utf8"] = boolean();
        break;
    case tool_id::replace:
    case tool_id::edit: {
        error_fields();
        p["version"] = string();
        p["notice"] = string();
        p["offsets"] = array_of(integer());
        p["dry_run"] = boolean();
        // old and new are null where longer than 65536 bytes; their
        // lengths are always there.
        json text_or_null = {{"type", {"string", "null"}}};
        p["preview"] = array_of(object_of({{"offset", integer()},
                                           {"before", string()},
                                           {"old", text_or_null},
                                           {"old_length", integer()},
                                           {"new", text_or_null},
                                           {"new_length", integer()},
                                           {"after", string()}},
                                          {"offset", "before", "old", "old_length", "new",
                                           "new_length", "after"}));
        p["base"] = string();
        json change = object_of({{"offset", integer()},
                                 {"was", string()},
                                 {"now", string()},
                                 {"was_cut", boolean()},
                                 {"now_cut", boolean()}},
                                {"offset", "was", "now", "was_cut", "now_cut"});
        // Replaces the plain "object" that object_of set, so that null is accepted too.
        // `properties` and `required` constrain objects only, so they do not stand in the way of a
        // null.
        change["type"] = {"object", "null"};
        p["change"] = change;
        // Each element may be null by itself: an offset where the occurrence can still be placed,
        // null where it cannot, which is the case the instructions answer with finding the text
        // again.
        json retry = object_of({{"offset", integer()}}, {"offset"});
        retry["type"] = {"object", "null"};
        p["retry"] = array_of(retry);
        p["count"] = integer();
        p["near"] = near_list();
        p["at"] = integer();
        // These two only make sense where a call carries several changes, so replace does not
        // declare them. The equal bounds make `edits` exactly two integers, for example [0, 3].
        if (id == tool_id::edit) {
            json pair = array_of(integer());
            pair["minItems"] = 2;
            pair["maxItems"] = 2;
            p["edits"] = pair;
            p["edit"] = integer();
        }
        p["invalid_utf8"] = boolean();
        break;
    }
    case tool_id::stop_session:
        // A closed list of values: a new state of the relay has to be added here before a result
        // may report it.
        p["relay"] = {{"type", "string"}, {"enum", {"stopped", "not running"}}};
        break;
    }
    return object_of(p, {"status", "alerts"});
}

// Builds the whole list anew on each call from the static tables; nothing of the session goes into
// it, so each tools/list request gets the same answer.
json mcp_tool_list() {
    json list = json::array();
    for (const tool_spec& t : tools) {
        json annotations = {{"title", t.title}, {"readOnlyHint", t.read_only}};
        // In MCP these two hints have a meaning only for a tool that is not read-only, so read and
        // find leave them out. They are written even though false, because a client takes a
        // missing destructiveHint as true; the same holds for openWorldHint below.
        if (!t.read_only) {
            annotations["destructiveHint"] = false;
            annotations["idempotentHint"] = false;
        }
        annotations["openWorldHint"] = false;
        list.push_back({{"name", t.name},
                        {"title", t.title},
                        {"description", t.description},
                        {"inputSchema", input_schema(t)},
                        {"outputSchema", output_schema(t.id)},
                        {"annotations", annotations}});
    }
    return {{"tools", list}};
}

// ---- Argument checks -----------------------------------------------------------

// An integer within [min, max]: JSON's integers, and numbers with a fraction
// of zero (JSON Schema counts 5.0 as an integer).
static bool integer_in(const request_json& v, std::int64_t min, std::int64_t max, std::int64_t* out) {
    // Unsigned values must be handled first, because is_number_integer is true for them as well:
    // 18446744073709551615 read as a signed 64-bit value would come out as -1. The cast of max
    // relies on max not being negative.
    if (v.is_number_unsigned()) {
        std::uint64_t u = v.get<std::uint64_t>();
        if (u > static_cast<std::uint64_t>(max)) return false;
        *out = static_cast<std::int64_t>(u);
        // *out is already written when this fails: a limit of 0 is stored and then refused because
        // min is 1. A caller must not use *out after false; take_params gives up the whole
        // request.
        return *out >= min;
    }
    // The parser keeps non-negative integers as unsigned, so from a parsed line only negative ones
    // get here. With a min of 0 or more, as in the tables above, they are refused.
    if (v.is_number_integer()) {
        std::int64_t i = v.get<std::int64_t>();
        if (i < min || i > max) return false;
        *out = i;
        return true;
    }
    if (v.is_number_float()) {
        double d = v.get<double>();
        // Written as a negation so that a NaN would fail too. The limits must be exact as doubles,
        // which holds up to 2^53: a larger max could round up and let through a value the
        // conversion below cannot take.
        if (!(d >= static_cast<double>(min) && d <= static_cast<double>(max))) return false;
        // In range, so the conversion is defined; a fraction does not survive
        // it. (No floor(): the product links nothing but the C library.)
        *out = static_cast<std::int64_t>(d);
        // The round trip finds a fraction: 5.5 becomes 5 and then 5.0, which differs and is
        // refused, while 5.0 comes back equal. 1e3 is parsed as a floating number too and passes
        // as 1000.
        return static_cast<double>(*out) == d;
    }
    return false;
}

// Fields of the whole call live in r, those of one change in e. Null comes back for a field that
// is not text, and take_params writes through the result without a check, so a new text row in a
// table needs a case here.
static std::string* text_field(tool_request* r, edit_arg* e, param_field f) {
    switch (f) {
    case param_field::file: return &r->file;
    case param_field::text: return &r->text;
    case param_field::base: return &r->base;
    case param_field::old_text: return &e->old_text;
    case param_field::new_text: return &e->new_text;
    default: return nullptr;
    }
}

// The counterpart for integer rows, with the same rule: integer_in writes through the pointer
// unchecked, so a new integer row needs a case here.
static std::int64_t* int_field(tool_request* r, edit_arg* e, param_field f) {
    switch (f) {
    case param_field::at: return &e->at;
    case param_field::occurrence: return &e->occurrence;
    case param_field::offset: return &r->offset;
    case param_field::length: return &r->length;
    case param_field::from: return &r->from;
    case param_field::limit: return &r->limit;
    case param_field::context: return &r->context;
    default: return nullptr;
    }
}

// at and occurrence both name the occurrence: one of them at most.
static bool one_way_to_the_occurrence(const edit_arg& e, const std::string& where,
                                      std::string* error) {
    // A negative at and an occurrence of 0 stand for "not given". The table admits at from 0 and
    // occurrence from 1, so no client value can be mistaken for either: at 0 with occurrence 2 is
    // refused as both given. Neither given passes here.
    if (e.at < 0 || e.occurrence == 0) return true;
    *error = "give " + where + "at or " + where + "occurrence, not both";
    return false;
}

// Checks `args` against the parameters and stores them; on failure `error`
// names the field (under `where`, e.g. "edits[2].") and says what is wrong.
static bool take_params(std::span<const param_spec> params, const request_json& args,
                        const std::string& where, tool_request* r, edit_arg* e,
                        std::string* error) {
    // Names are checked before anything is stored, so a misspelt optional argument is refused, not
    // silently ignored. A call with "fil" for "file" hears of the unknown argument, not of the
    // missing one. `args` must be an object, since key() works on nothing else; both callers see
    // to that.
    for (auto it = args.begin(); it != args.end(); ++it) {
        bool known = false;
        for (const param_spec& p : params) known = known || it.key() == p.name;
        if (!known) {
            *error = "unknown argument " + where + it.key();
            return false;
        }
    }
    // Values are stored as the rows are passed, so after a failure r and e may be partly filled
    // and must be thrown away, as handle_tool_call does.
    for (const param_spec& p : params) {
        std::string name = where + p.name;
        auto it = args.find(p.name);
        if (it == args.end()) {
            // Absent means that the name is not there at all. An explicit null goes on to the type
            // check and is refused, for example "at": null as not an integer.
            if (!p.required) continue;
            *error = "missing argument " + name;
            return false;
        }
        const request_json& v = *it;
        switch (p.kind) {
        case param_kind::text: {
            if (!v.is_string()) {
                *error = "argument " + name + " must be a string";
                return false;
            }
            const std::string& s = v.get_ref<const std::string&>();
            // The operations take lengths, but a path or a text cut at a NUL
            // would silently be another one.
            if (s.find('\0') != std::string::npos) {
                *error = "argument " + name + " must not hold a NUL character";
                return false;
            }
            // Reached for old alone, the one text row with a min above 0. file, text, base and new
            // may be empty as far as this check goes.
            if (p.min > 0 && s.empty()) {
                *error = "argument " + name + " must not be empty";
                return false;
            }
            *text_field(r, e, p.field) = s;
            break;
        }
        case param_kind::integer:
            if (!integer_in(v, p.min, p.max, int_field(r, e, p.field))) {
                *error = "argument " + name + " must be an integer from " +
                         std::to_string(p.min) + " to " + std::to_string(p.max);
                return false;
            }
            break;
        case param_kind::boolean:
            if (!v.is_boolean()) {
                *error = "argument " + name + " must be true or false";
                return false;
            }
            // No lookup by field: dry_run is the only boolean row in the tables. A second boolean
            // parameter would need a mapping like text_field's, or it would overwrite dry_run.
            r->dry_run = v.get<bool>();
            break;
        case param_kind::edits: {
            // The count is checked before the resize below, so the array a client sends cannot
            // make the list of edits longer than p.max.
            if (!v.is_array() || v.empty() || v.size() > static_cast<std::size_t>(p.max)) {
                *error = "argument " + name + " must be an array of 1 to " +
                         std::to_string(p.max) + " edits";
                return false;
            }
            // Sized once before the loop, because the nested calls hold pointers to its elements.
            // They cannot resize it in turn, since the entry table has no edits row.
            r->edits.resize(v.size());
            for (std::size_t k = 0; k < v.size(); k++) {
                // Counted from 0, as in JSON: the third entry is edits[2], and a fault in its old
                // text is reported as "argument edits[2].old".
                std::string at = name + "[" + std::to_string(k) + "]";
                if (!v[k].is_object()) {
                    *error = "argument " + at + " must be an object";
                    return false;
                }
                // The order matters: at and occurrence can only be compared once take_params has
                // stored both. The prefix with its dot makes the message read "give edits[2].at or
                // edits[2].occurrence, not both".
                if (!take_params(edit_entry_params, v[k], at + ".", r, &r->edits[k], error) ||
                    !one_way_to_the_occurrence(r->edits[k], at + ".", error))
                    return false;
            }
            break;
        }
        }
    }
    return true;
}

// ---- Messages ------------------------------------------------------------------

static constexpr int parse_error = -32700;
// These codes are for messages that are wrong as such. What a tool finds, a refusal included,
// travels as a normal result with isError, so the model that made the call can read it.
static constexpr int invalid_request = -32600;
static constexpr int method_not_found = -32601;
static constexpr int invalid_params = -32602;

// `id` is null when the request's own id is not known or not usable, which is how JSON-RPC answers
// a message it cannot attribute.
static void reply_error(const json& id, int code, const std::string& message, std::string* out) {
    json_line({{"jsonrpc", "2.0"}, {"id", id}, {"error", {{"code", code}, {"message", message}}}},
              out);
}

static void reply_result(const json& id, json result, std::string* out) {
    json_line({{"jsonrpc", "2.0"}, {"id", id}, {"result", std::move(result)}}, out);
}

// The answer to line_kind::too_long. The line's bytes are dropped by then, so its id cannot be
// found and the reply carries null. The size in the message is written by hand and has to follow
// mcp_line_max (64 * 1024 * 1024 bytes).
void mcp_reply_too_long(std::string* out) {
    reply_error(nullptr, parse_error, "Parse error: line longer than 64 MiB", out);
}

static void handle_initialize(mcp_session* s, const json& id, const request_json& params,
                              std::string* out) {
    // params is at least an empty object here, so an initialize without params gets this same
    // message about protocolVersion.
    auto it = params.find("protocolVersion");
    if (it == params.end() || !it->is_string()) {
        reply_error(id, invalid_params, "Invalid params: protocolVersion must be a string", out);
        return;
    }
    const std::string& asked = it->get_ref<const std::string&>();
    // Starts from the first version in the list and takes the client's own if it is listed too. An
    // unknown version is therefore not an error: the reply offers the first entry, and the client
    // decides whether it can go on with that.
    s->protocol_version = mcp_protocol_versions[0];
    for (const char* v : mcp_protocol_versions)
        if (asked == v) s->protocol_version = v;
    reply_result(id,
                 {{"protocolVersion", s->protocol_version},
                  {"capabilities", {{"tools", {{"listChanged", false}}}}},
                  {"serverInfo", {{"name", "scrivlane"}, {"version", SCRIVLANE_VERSION}}},
                  {"instructions", mcp_instructions}},
                 out);
}

// Faults in the call itself (unknown tool, bad arguments) are answered as JSON-RPC errors before
// the session's call is made, so none of them can touch a document.
static void handle_tool_call(mcp_session* s, const json& id, const request_json& params,
                             std::string* out) {
    auto name = params.find("name");
    if (name == params.end() || !name->is_string()) {
        reply_error(id, invalid_params, "Invalid params: name must be a string", out);
        return;
    }
    const tool_spec* tool = nullptr;
    for (const tool_spec& t : tools)
        if (name->get_ref<const std::string&>() == t.name) tool = &t;
    if (!tool) {
        reply_error(id, invalid_params,
                    "Invalid params: unknown tool " + name->get_ref<const std::string&>(), out);
        return;
    }
    // Stands in for arguments that are missing or null, so both are checked like {}: stop_session
    // runs, and read reports the missing file. It is static so that the pointer below stays good
    // for the whole call.
    static const request_json no_arguments = request_json::object();
    const request_json* args = &no_arguments;
    auto given = params.find("arguments");
    if (given != params.end() && !given->is_null()) {
        if (!given->is_object()) {
            reply_error(id, invalid_params, "Invalid params: arguments must be an object", out);
            return;
        }
        // Points into the parsed message, which mcp_handle_line keeps alive until the reply is
        // written.
        args = &*given;
    }
    tool_request request;
    request.tool = tool->id;
    std::string error;
    // Collects the flat old, new, at and occurrence of replace. The other tools have no such rows
    // at the top level, so for them it stays as it started.
    edit_arg single;
    // For edit the check for both at and occurrence has already run on each entry inside
    // take_params; replace has its fields at the top level and needs it here, after they are
    // stored.
    if (!take_params(tool->params, *args, "", &request, &single, &error) ||
        (tool->id == tool_id::replace && !one_way_to_the_occurrence(single, "", &error))) {
        reply_error(id, invalid_params, "Invalid params: " + error, out);
        return;
    }
    // Turns replace into a list of one edit, so that the call finds the changes of both writing
    // tools in request.edits. It has to come after the checks, since the move empties `single`.
    if (tool->id == tool_id::replace) request.edits.push_back(std::move(single));

    tool_reply reply;
    // The reply is read and moved from as soon as this returns, so the call must have filled it by
    // then.
    s->call(request, &reply);
    // The braces count: the innermost pairs make one object and the layer around it makes
    // `content` an array that holds it. With one layer fewer, `content` would be the object
    // itself.
    reply_result(id,
                 {{"content", {{{"type", "text"}, {"text", reply.text}}}},
                  {"structuredContent", std::move(reply.structured)},
                  {"isError", reply.is_error}},
                 out);
}

// A request or notification id: MCP allows strings and integers only.
static bool valid_id(const request_json& id) {
    // Stricter than integer_in: an id of 1.0 is a floating number to the library and is refused,
    // and so is null.
    return id.is_string() || id.is_number_integer();
}

static const char bad_id_message[] = "Invalid Request: id must be a string or an integer";

// A line nested too deep or with a fault in its text, answered without
// building its values: to the request's id wherever it can be found, so
// that the client's call ends at once instead of waiting for its timeout.
static void reply_refused_line(const line_scan& scan, std::string_view line, std::string* out) {
    bool deep = scan.depth > mcp_depth_max;
    // Where there is a fault, the repaired copy is read, since the raw line would be refused as a
    // whole. The view points into `scan` or the caller's line, and both outlive it.
    std::string_view text = scan.fault == text_fault::none ? line : std::string_view(scan.repaired);
    line_facts f = read_refused_line(text, scan);
    static const std::string too_deep =
        "nesting deeper than " + std::to_string(mcp_depth_max) + " arrays and objects";
    // Comes first because the other facts mean nothing for a text that is not JSON. When a line is
    // both too deep and faulty, depth is what the replies below report.
    if (!f.parsed) {
        reply_error(nullptr, parse_error, "Parse error: not a JSON text", out);
        return;
    }
    // A line of 65 nested arrays ends here, for example: it has no members, so there is no id to
    // answer to.
    if (!f.is_object) {
        if (deep) reply_error(nullptr, invalid_request, "Invalid Request: " + too_deep, out);
        else reply_error(nullptr, parse_error, "Parse error: a string " + fault_text(scan), out);
        return;
    }
    // A notification is never answered, whatever it says.
    if (!f.has_id) return;
    // There is an id but it cannot be sent back, so the reply carries null. fault_text describes
    // only the first fault of the line, so it is used for the id only when that fault is the id's
    // own; a later one gets the general wording.
    if (!f.id_usable) {
        if (deep)
            reply_error(nullptr, invalid_request, "Invalid Request: " + too_deep, out);
        else if (f.id_faulty)
            reply_error(nullptr, parse_error,
                        "Parse error: the id " +
                            (f.id_first_fault ? fault_text(scan) : "is not valid text"),
                        out);
        else
            reply_error(nullptr, invalid_request, bad_id_message, out);
        return;
    }
    // From here on the id is usable, and the refusal reaches the call that caused it.
    if (deep) {
        reply_error(f.id, invalid_request, "Invalid Request: " + too_deep, out);
        return;
    }
    // Only lines with a text fault get this far, since depth has returned above. With where
    // "argument old" and bytes that are not UTF-8, the message reads "Invalid params: argument old
    // is not valid UTF-8".
    std::string what = f.where + " " + fault_text(scan);
    if (f.in_params) reply_error(f.id, invalid_params, "Invalid params: " + what, out);
    else reply_error(f.id, invalid_request, "Invalid Request: " + what, out);
}

// Takes one line as the splitter hands it out and writes at most one reply. `out` stays untouched
// for a blank line and for a well-formed notification, so the caller must not expect an answer to
// each line.
void mcp_handle_line(mcp_session* s, std::string_view line, std::string* out) {
    if (line.find_first_not_of(" \t\r") == std::string_view::npos) return;
    line_scan scan = scan_line(line);
    // Has to come before the parse, as building the values is what uses the stack. A depth of
    // exactly 64 passes; 65 is refused.
    if (scan.depth > mcp_depth_max || scan.fault != text_fault::none) {
        reply_refused_line(scan, line, out);
        return;
    }
    // The last argument turns exceptions off: a syntax error gives a discarded value instead,
    // which must be tested before anything else is done with msg.
    request_json msg = request_json::parse(line.begin(), line.end(), nullptr, false);
    if (msg.is_discarded()) {
        reply_error(nullptr, parse_error, "Parse error: not a JSON text", out);
        return;
    }
    // One error with a null id answers the whole array; its elements are not looked at.
    if (msg.is_array()) {
        reply_error(nullptr, invalid_request, "Invalid Request: batches are not supported", out);
        return;
    }
    if (!msg.is_object()) {
        reply_error(nullptr, invalid_request, "Invalid Request: not an object", out);
        return;
    }
    auto id_it = msg.find("id");
    bool has_id = id_it != msg.end();
    // Kept null when the id is absent or of a wrong type, so that the errors below can pass it on
    // as it is.
    json id = has_id && valid_id(*id_it) ? json(*id_it) : json(nullptr);
    auto version = msg.find("jsonrpc");
    auto method = msg.find("method");
    // This check and the two after it come before the return for notifications, so a message
    // without an id that has a wrong jsonrpc or method is still answered, with a null id. The
    // number 2.0 is refused: the value must be the string.
    if (version == msg.end() || !version->is_string() || *version != "2.0") {
        reply_error(id, invalid_request, "Invalid Request: jsonrpc must be \"2.0\"", out);
        return;
    }
    if (has_id && !valid_id(*id_it)) {
        reply_error(nullptr, invalid_request, bad_id_message, out);
        return;
    }
    if (method == msg.end() || !method->is_string()) {
        reply_error(id, invalid_request, "Invalid Request: method must be a string", out);
        return;
    }
    // A notification is never answered, whatever it says.
    if (!has_id) return;

    // Lets the handlers search params without asking whether it was sent.
    static const request_json no_params = request_json::object();
    const request_json* params = &no_params;
    auto p = msg.find("params");
    if (p != msg.end()) {
        // Unlike arguments in a tools/call, params given as null is not taken as absent and is
        // refused, and so is an array of positional values.
        if (!p->is_object()) {
            reply_error(id, invalid_params, "Invalid params: params must be an object", out);
            return;
        }
        params = &*p;
    }
    // A reference into msg, valid until this function returns. Methods are compared exactly, case
    // included, and a name not listed here gets an error only because the request has an id; as a
    // notification it was dropped above.
    const std::string& m = method->get_ref<const std::string&>();
    if (m == "initialize") handle_initialize(s, id, *params, out);
    else if (m == "ping") reply_result(id, json::object(), out);
    else if (m == "tools/list") reply_result(id, mcp_tool_list(), out);
    else if (m == "tools/call") handle_tool_call(s, id, *params, out);
    else reply_error(id, method_not_found, "Method not found: " + m, out);
}
