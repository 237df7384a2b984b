/*
 * Writes an analysis snapshot as compact JSON text without first building a Json tree for the
 * whole of it. Both entry points call declared_text, which asks declared_member_texts for one
 * finished text per top-level member, sorts those pairs by key for the canonical form and joins
 * them inside braces. Each member's text is produced by a TextWriter that appends to that member's
 * own string. The chosen TextForm travels down to every record, where it decides between written
 * order and key order.
 */
#include "analysis/snapshot.hpp"

#include <algorithm>
#include <array>
#include <charconv>

#include <nlohmann/json.hpp>

namespace qalo {
namespace {

// Writes compact text with the library's own serializer, one for the whole text, so
// strings and numbers read exactly as dump() writes them.
class TextWriter {
public:
    // The serializer appends to the same string as the `out_ +=` lines, so punctuation and values
    // land in call order. The string must outlive the writer, which keeps only a reference to it.
    explicit TextWriter(std::string& out) : out_(out), serializer_(nlohmann::detail::output_adapter<char>(out), ' ') {}

    // Compact and without forced ASCII: non-ASCII characters stay as UTF-8, and object members
    // come out in the order Json iterates them.
    void value(const Json& value) { serializer_.dump(value, false, false, 0); }

    // The compact text with every object's members in byte order of their keys, as
    // canonical_json_text writes it, without copying the value first.
    void sorted(const Json& value) {
        if (value.is_object()) {
            // Only iterators are collected and sorted, so the value itself is neither changed nor
            // copied. The recursion below sorts nested objects too: {"b":1,"a":{"d":2,"c":3}} is
            // written as {"a":{"c":3,"d":2},"b":1}.
            std::vector<Json::const_iterator> members;
            members.reserve(value.size());
            for (auto it = value.begin(); it != value.end(); ++it) members.push_back(it);
            std::sort(members.begin(), members.end(), [](const auto& a, const auto& b) { return a.key() < b.key(); });
            out_ += '{';
            for (std::size_t i = 0; i < members.size(); ++i) {
                if (i > 0) out_ += ',';
                key(members[i].key());
                out_ += ':';
                sorted(members[i].value());
            }
            out_ += '}';
        } else if (value.is_array()) {
            // Array elements keep their positions, because their order is part of the value; only
            // the objects inside them are sorted.
            out_ += '[';
            for (std::size_t i = 0; i < value.size(); ++i) {
                if (i > 0) out_ += ',';
                sorted(value[i]);
            }
            out_ += ']';
        } else if (value.is_binary() || value.is_discarded()) {
            out_ += "null";
        } else {
            // The parameter hides the method of the same name, hence `this->`. Only scalars get
            // here, so there is nothing left to sort.
            this->value(value);
        }
    }

    // A record's members in their written order, or in byte order of their keys;
    // `member(i)` writes the value of keys[i].
    template <std::size_t N, typename Member>
    void record(const std::array<std::string_view, N>& keys, const std::array<std::size_t, N>& order, Member&& member) {
        out_ += '{';
        // `i` is the output position and order[i] the index into keys. The same index goes to the
        // key and to `member`, which keeps each name with its own value in either order.
        for (std::size_t i = 0; i < N; ++i) {
            if (i > 0) out_ += ',';
            key(keys[order[i]]);
            out_ += ':';
            member(order[i]);
        }
        out_ += '}';
    }

    // Strings go through the serializer, so they are escaped, and refused, as dump() does.
    void text(const std::string& text) {
        // scratch_ holds a string from its initializer on and is only ever assigned another, so
        // get_ref cannot meet a different type. Reusing it spares a new Json for each text.
        scratch_.get_ref<std::string&>().assign(text);
        serializer_.dump(scratch_, false, false, 0);
    }
    void text(const std::optional<std::string>& text) {
        if (text) {
            this->text(*text);
        } else {
            out_ += "null";
        }
    }
    template <typename Integer>
    void integer(Integer n) {
        // The longest 64-bit value, -9223372036854775808, takes 20 characters, so to_chars has
        // room and its error code needs no check.
        char digits[24];
        out_.append(digits, std::to_chars(digits, digits + sizeof digits, n).ptr);
    }
    // For an optional<int64_t> this overload and the template match equally well, and the
    // non-template one wins. The inner call passes a plain integer and so reaches the template.
    void integer(const std::optional<std::int64_t>& n) {
        if (n) {
            integer(*n);
        } else {
            out_ += "null";
        }
    }
    void boolean(bool b) { out_ += b ? "true" : "false"; }

private:
    void key(std::string_view key) {
        // Decides whether quotes alone give the same text as escaping would. Control characters,
        // quotes, backslashes and bytes from 0x80 up take the serializer's path; an empty key is
        // plain and becomes "".
        const bool plain = std::all_of(key.begin(), key.end(), [](char c) {
            return c >= 0x20 && c != '"' && c != '\\' && static_cast<unsigned char>(c) < 0x80;
        });
        if (plain) {
            out_ += '"';
            out_ += key;
            out_ += '"';
        } else {
            serializer_.dump(Json(std::string(key)), false, false, 0);
        }
    }

    std::string& out_;
    nlohmann::detail::serializer<Json> serializer_;
    Json scratch_ = std::string();
};

// The declared text keeps records' members in their written order; the canonical
// text sorts every object. Free values are sorted in both, so they read alike.
enum class TextForm { declared, canonical };

// The overload for values that are already Json. Being no template, it is preferred over the
// generic one below, which relies on that to end its call here instead of calling itself.
void write_record(TextWriter& writer, const Json& value, TextForm form) {
    if (form == TextForm::canonical) {
        writer.sorted(value);
    } else {
        writer.value(value);
    }
}

// The general route for record types without an overload of their own: it builds the to_json value
// and writes that. Source refs and documents have non-template overloads below, which are chosen
// before this one.
template <typename Record>
void write_record(TextWriter& writer, const Record& record, TextForm form) {
    write_record(writer, to_json(record), form);
}

// Returns, for each output position, the index of the key to write there. The declared form is the
// identity; for ref_keys the canonical form is 4, 1, 3, 0, 5, 2, that is content_hash, entity_id,
// relative_path, source_type, timestamp, workspace_id.
template <std::size_t N>
std::array<std::size_t, N> member_order(const std::array<std::string_view, N>& keys, TextForm form) {
    std::array<std::size_t, N> order;
    for (std::size_t i = 0; i < N; ++i) order[i] = i;
    if (form == TextForm::canonical) {
        std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return keys[a] < keys[b]; });
    }
    return order;
}

// The two records a snapshot holds by the thousand, written as their to_json values
// would be without building them.
constexpr std::array<std::string_view, 6> ref_keys = {"source_type",   "entity_id",    "workspace_id",
                                                      "relative_path", "content_hash", "timestamp"};

void write_record(TextWriter& writer, const AnalysisSourceRef& ref, TextForm form) {
    // Both orders depend only on the constant keys, so they are computed on the first call and
    // shared by all later ones.
    static const auto declared = member_order(ref_keys, TextForm::declared);
    static const auto canonical = member_order(ref_keys, TextForm::canonical);
    writer.record(ref_keys, form == TextForm::canonical ? canonical : declared, [&](std::size_t i) {
        // The cases are indexes into ref_keys, not output positions, so moving a key there means
        // moving its case here.
        switch (i) {
            case 0: writer.text(ref.source_type); break;
            case 1: writer.integer(ref.entity_id); break;
            case 2: writer.integer(ref.workspace_id); break;
            case 3: writer.text(ref.relative_path); break;
            case 4: writer.text(ref.content_hash); break;
            default: writer.integer(ref.timestamp);
        }
    });
}

// These positions are the case numbers in the switch below; a key inserted or moved without its
// case would be written with another member's value. The canonical order works out as 4, 1, 3, 2,
// 7, 6, 9, 5, 8, 0.
constexpr std::array<std::string_view, 10> document_keys = {
    "workspace_id",  "document_id",    "relative_path", "extension",  "content_hash",
    "summary",       "selected_text",  "selected_chars", "truncated", "source_ref"};

void write_record(TextWriter& writer, const AnalysisDocument& d, TextForm form) {
    static const auto declared = member_order(document_keys, TextForm::declared);
    static const auto canonical = member_order(document_keys, TextForm::canonical);
    writer.record(document_keys, form == TextForm::canonical ? canonical : declared, [&](std::size_t i) {
        switch (i) {
            case 0: writer.integer(d.workspace_id); break;
            case 1: writer.integer(d.document_id); break;
            case 2: writer.text(d.relative_path); break;
            case 3: writer.text(d.extension); break;
            case 4: writer.text(d.content_hash); break;
            case 5: writer.text(d.summary); break;
            case 6: writer.text(d.selected_text); break;
            case 7: writer.integer(d.selected_chars); break;
            case 8: writer.boolean(d.truncated); break;
            // Index 9, the nested source ref. It gets the same form, so that the canonical text is
            // sorted at this level too.
            default: write_record(writer, d.source_ref, form);
        }
    });
}

// `write` has to append to this same `out`, or elements and commas would end up in different
// strings. An empty list gives [].
template <typename T, typename Write>
void append_list_text(const std::vector<T>& list, Write&& write, std::string& out) {
    out += '[';
    for (std::size_t i = 0; i < list.size(); ++i) {
        if (i > 0) out += ',';
        write(list[i]);
    }
    out += ']';
}

// The members of declared_json as texts, in its order.
std::vector<std::pair<std::string_view, std::string>> declared_member_texts(const AnalysisSnapshot& s, TextForm form) {
    std::vector<std::pair<std::string_view, std::string>> members;
    // Gives every member a string of its own, so that declared_text can reorder whole members
    // later. The keys are kept as views, which works because the callers below pass string
    // literals.
    const auto add = [&](std::string_view key, auto&& write) {
        std::string text;
        write(text);
        members.emplace_back(key, std::move(text));
    };
    const auto free_list_text = [&](std::string_view key, const std::vector<Json>& list) {
        add(key, [&](std::string& out) {
            TextWriter writer(out);
            append_list_text(list, [&](const Json& value) { writer.sorted(value); }, out);
        });
    };
    const auto free_text = [&](std::string_view key, const Json& value) {
        add(key, [&](std::string& out) { TextWriter(out).sorted(value); });
    };
    const auto record_list_text = [&](std::string_view key, const auto& list) {
        add(key, [&](std::string& out) {
            TextWriter writer(out);
            append_list_text(list, [&](const auto& record) { write_record(writer, record, form); }, out);
        });
    };
    const auto record_text = [&](std::string_view key, const Json& value) {
        add(key, [&](std::string& out) {
            TextWriter writer(out);
            write_record(writer, value, form);
        });
    };
    record_list_text("round_tickets", s.round_tickets);
    free_list_text("round_history", s.round_history);
    free_list_text("expert_context", s.expert_context);
    free_list_text("expert_catalog", s.expert_catalog);
    free_list_text("user_directions", s.user_directions);
    free_list_text("project_catalog", s.project_catalog);
    free_list_text("capture_contexts", s.capture_contexts);
    // An absent optional leaves its key out of the text altogether; it is not written as null. The
    // same goes for focused_work.
    if (s.focused_inbox) free_text("focused_inbox", *s.focused_inbox);
    free_list_text("project_cognition", s.project_cognition);
    if (s.focused_work) free_text("focused_work", *s.focused_work);
    record_text("task_kind", s.task_kind);
    record_text("locale", s.locale);
    record_text("period_start", s.period_start);
    record_text("period_end", s.period_end);
    record_text("brief", to_json(s.brief));
    record_list_text("documents", s.documents);
    record_list_text("source_refs", s.source_refs);
    // Any value other than an object, null included, is written as {}, so this member has an
    // object in both forms.
    if (s.source_counts.is_object()) {
        free_text("source_counts", s.source_counts);
    } else {
        record_text("source_counts", Json::object());
    }
    record_text("classification_memory",
                s.classification_memory.is_null() ? empty_classification_memory() : s.classification_memory);
    record_text("truncated", to_json(s.truncated));
    // The stored hash is part of the text in both forms, so changing it alone already changes the
    // result.
    record_text("snapshot_hash", s.snapshot_hash);
    return members;
}

std::string declared_text(const AnalysisSnapshot& s, TextForm form) {
    auto members = declared_member_texts(s, form);
    if (form == TextForm::canonical) {
        // string_view compares bytes, the same order that TextWriter::sorted gives nested objects.
        std::sort(members.begin(), members.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    }
    // Two characters for the braces and four per member for two quotes, a colon and a comma. The
    // last member has no comma, so this is one too many: {"a":1} reserves 8 and uses 7.
    std::size_t size = 2;
    for (const auto& [key, text] : members) size += key.size() + text.size() + 4;
    std::string out;
    out.reserve(size);
    out += '{';
    for (std::size_t i = 0; i < members.size(); ++i) {
        if (i > 0) out += ',';
        out += '"';
        out += members[i].first;  // plain ASCII keys
        out += "\":";
        out += members[i].second;
    }
    out += '}';
    return out;
}

}  // namespace

std::string snapshot_declared_text(const AnalysisSnapshot& snapshot) {
    return declared_text(snapshot, TextForm::declared);
}

std::string snapshot_value_text(const AnalysisSnapshot& snapshot) { return declared_text(snapshot, TextForm::canonical); }

}  // namespace qalo
