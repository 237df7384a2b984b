#include "analysis/snapshot.hpp"

#include <algorithm>
#include <array>
#include <charconv>

#include <nlohmann/json.hpp>

#include "db/json_rows.hpp"
#include "util/hash.hpp"
#include "util/json_text.hpp"
#include "util/utf8.hpp"

namespace qalo {
namespace {

template <typename T>
Json opt(const std::optional<T>& value) {
    return value ? Json(*value) : Json(nullptr);
}

// A free object (or a list of them) with its members in byte order at every depth;
// unsorted when only its length counts.
Json free_value(const Json& value, bool sort = true) {
    if (value.is_object()) {
        if (!sort) return value;
        std::vector<std::pair<const std::string*, const Json*>> members;
        members.reserve(value.size());
        for (auto it = value.begin(); it != value.end(); ++it) members.emplace_back(&it.key(), &it.value());
        std::sort(members.begin(), members.end(), [](const auto& a, const auto& b) { return *a.first < *b.first; });
        Json out = Json::object();
        for (const auto& [key, member] : members) out[*key] = free_value(*member);
        return out;
    }
    if (value.is_array()) {
        if (!sort) return value;
        Json out = Json::array();
        for (const Json& element : value) out.push_back(free_value(element));
        return out;
    }
    return value;
}

Json free_list(const std::vector<Json>& values, bool sort = true) {
    Json out = Json::array();
    for (const Json& value : values) out.push_back(free_value(value, sort));
    return out;
}

Json facts(const std::vector<BriefFact>& list) { return json_array_of(list); }

void drop_nulls(Json& value) {
    if (value.is_object()) {
        for (auto it = value.begin(); it != value.end();) {
            if (it->is_null()) {
                it = value.erase(it);
            } else {
                drop_nulls(*it);
                ++it;
            }
        }
    } else if (value.is_array()) {
        for (Json& element : value) drop_nulls(element);
    }
}

}  // namespace

const std::vector<BriefList>& brief_lists() {
    static const std::vector<BriefList> lists = {
        {"activity", &BriefSnapshot::activity, &SourceCounts::activity},
        {"works", &BriefSnapshot::works, &SourceCounts::works},
        {"resume_points", &BriefSnapshot::resume_points, &SourceCounts::resume_points},
        {"tasks_open", &BriefSnapshot::tasks_open, &SourceCounts::tasks_open},
        {"tasks_completed", &BriefSnapshot::tasks_completed, &SourceCounts::tasks_completed},
        {"waiting", &BriefSnapshot::waiting, &SourceCounts::waiting},
        {"calendar", &BriefSnapshot::calendar, &SourceCounts::calendar},
        {"inbox", &BriefSnapshot::inbox, &SourceCounts::inbox},
        {"file_changes", &BriefSnapshot::file_changes, &SourceCounts::file_changes},
    };
    return lists;
}

Json empty_classification_memory() {
    return Json{{"strategy", ""}, {"feedback_count", 0}, {"examples", Json::array()}};
}

Json to_json(const AnalysisSourceRef& ref) {
    return Json{{"source_type", ref.source_type},   {"entity_id", opt(ref.entity_id)},
                {"workspace_id", opt(ref.workspace_id)}, {"relative_path", opt(ref.relative_path)},
                {"content_hash", opt(ref.content_hash)}, {"timestamp", opt(ref.timestamp)}};
}

Json to_json(const AnalysisDocument& d) {
    return Json{{"workspace_id", d.workspace_id},     {"document_id", d.document_id},
                {"relative_path", d.relative_path},   {"extension", d.extension},
                {"content_hash", opt(d.content_hash)}, {"summary", opt(d.summary)},
                {"selected_text", opt(d.selected_text)}, {"selected_chars", d.selected_chars},
                {"truncated", d.truncated},           {"source_ref", to_json(d.source_ref)}};
}

Json to_json(const SourceCounts& c) {
    return Json{{"works", c.works},       {"resume_points", c.resume_points},
                {"tasks_open", c.tasks_open}, {"tasks_completed", c.tasks_completed},
                {"waiting", c.waiting},   {"calendar", c.calendar},
                {"inbox", c.inbox},       {"file_changes", c.file_changes},
                {"activity", c.activity}};
}

Json to_json(const BriefFact& f) {
    return Json{{"type", f.type},
                {"entity_id", opt(f.entity_id)},
                {"work_id", opt(f.work_id)},
                {"title", opt(f.title)},
                {"display", opt(f.display)},
                {"timestamp", opt(f.timestamp)},
                {"status", opt(f.status)},
                {"priority", opt(f.priority)},
                {"due_at", opt(f.due_at)},
                {"start_at", opt(f.start_at)},
                {"end_at", opt(f.end_at)},
                {"summary", opt(f.summary)},
                {"current_state", opt(f.current_state)},
                {"next_step", opt(f.next_step)},
                {"waiting_for", opt(f.waiting_for)},
                {"follow_up_at", opt(f.follow_up_at)},
                {"content", opt(f.content)}};
}

Json to_json(const CounterMap& counters) {
    Json out = Json::object();
    for (const auto& [name, count] : counters) out[name] = count;
    return out;
}

Json to_json(const BriefSnapshot& b) {
    return Json{{"date", b.date},
                {"period_start", b.period_start},
                {"period_end", b.period_end},
                {"today_start", b.today_start},
                {"today_end", b.today_end},
                {"locale", b.locale},
                {"activity", facts(b.activity)},
                {"works", facts(b.works)},
                {"resume_points", facts(b.resume_points)},
                {"tasks_open", facts(b.tasks_open)},
                {"tasks_completed", facts(b.tasks_completed)},
                {"waiting", facts(b.waiting)},
                {"calendar", facts(b.calendar)},
                {"inbox", facts(b.inbox)},
                {"file_changes", facts(b.file_changes)},
                {"user_directions", free_list(b.user_directions)},
                {"expert_context", free_list(b.expert_context)},
                {"source_counts", to_json(b.source_counts)},
                {"truncated", to_json(b.truncated)}};
}

namespace {

Json declared_json(const AnalysisSnapshot& s, bool sort) {
    Json out = Json::object();
    out["round_tickets"] = json_array_of(s.round_tickets);
    out["round_history"] = free_list(s.round_history, sort);
    out["expert_context"] = free_list(s.expert_context, sort);
    out["expert_catalog"] = free_list(s.expert_catalog, sort);
    out["user_directions"] = free_list(s.user_directions, sort);
    out["project_catalog"] = free_list(s.project_catalog, sort);
    out["capture_contexts"] = free_list(s.capture_contexts, sort);
    if (s.focused_inbox) out["focused_inbox"] = free_value(*s.focused_inbox, sort);
    out["project_cognition"] = free_list(s.project_cognition, sort);
    if (s.focused_work) out["focused_work"] = free_value(*s.focused_work, sort);
    out["task_kind"] = s.task_kind;
    out["locale"] = s.locale;
    out["period_start"] = s.period_start;
    out["period_end"] = s.period_end;
    out["brief"] = to_json(s.brief);
    out["documents"] = json_array_of(s.documents);
    out["source_refs"] = json_array_of(s.source_refs);
    out["source_counts"] = s.source_counts.is_object() ? free_value(s.source_counts, sort) : Json::object();
    out["classification_memory"] = s.classification_memory.is_null() ? empty_classification_memory()
                                                                     : s.classification_memory;
    out["truncated"] = to_json(s.truncated);
    out["snapshot_hash"] = s.snapshot_hash;
    return out;
}

std::size_t decimal_digits(std::uint64_t value) {
    std::size_t n = 1;
    for (; value >= 10; value /= 10) ++n;
    return n;
}

std::size_t integer_chars(std::int64_t n) {
    return n < 0 ? 1 + decimal_digits(0 - static_cast<std::uint64_t>(n)) : decimal_digits(static_cast<std::uint64_t>(n));
}

// A compact object's characters, its members added one by one; a null member is left
// out as the prompt form leaves it out.
class ObjectChars {
public:
    void add(std::string_view key, std::size_t value_chars) {
        chars_ += prompt_text_chars(key) + 1 + value_chars + (members_ > 0 ? 1 : 0);
        ++members_;
    }
    void add(std::string_view key, const Json& value) {
        if (!value.is_null()) add(key, prompt_chars(value));
    }
    void add_text(std::string_view key, std::string_view text) { add(key, prompt_text_chars(text)); }
    void add_integer(std::string_view key, std::int64_t n) { add(key, integer_chars(n)); }
    void add_optional(std::string_view key, const std::optional<std::string>& text) {
        if (text) add_text(key, *text);
    }
    void add_optional(std::string_view key, const std::optional<std::int64_t>& n) {
        if (n) add_integer(key, *n);
    }
    std::size_t chars() const { return chars_; }

private:
    std::size_t chars_ = 2;
    std::size_t members_ = 0;
};

template <typename T, typename Chars>
std::size_t list_chars(const std::vector<T>& list, Chars&& chars) {
    std::size_t n = 2 + (list.empty() ? 0 : list.size() - 1);
    for (const T& element : list) n += chars(element);
    return n;
}

std::size_t json_list_chars(const std::vector<Json>& list) {
    return list_chars(list, [](const Json& value) { return prompt_chars(value); });
}

template <typename T>
std::size_t record_list_chars(const std::vector<T>& list) {
    return list_chars(list, [](const T& record) { return prompt_chars(to_json(record)); });
}

// Writes compact text with the library's own serializer, one for the whole text, so
// strings and numbers read exactly as dump() writes them.
class TextWriter {
public:
    explicit TextWriter(std::string& out) : out_(out), serializer_(nlohmann::detail::output_adapter<char>(out), ' ') {}

    void value(const Json& value) { serializer_.dump(value, false, false, 0); }

    // The compact text with every object's members in byte order of their keys, as
    // canonical_json_text writes it, without copying the value first.
    void sorted(const Json& value) {
        if (value.is_object()) {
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
            out_ += '[';
            for (std::size_t i = 0; i < value.size(); ++i) {
                if (i > 0) out_ += ',';
                sorted(value[i]);
            }
            out_ += ']';
        } else if (value.is_binary() || value.is_discarded()) {
            out_ += "null";
        } else {
            this->value(value);
        }
    }

    // A record's members in their written order, or in byte order of their keys;
    // `member(i)` writes the value of keys[i].
    template <std::size_t N, typename Member>
    void record(const std::array<std::string_view, N>& keys, const std::array<std::size_t, N>& order, Member&& member) {
        out_ += '{';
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
        char digits[24];
        out_.append(digits, std::to_chars(digits, digits + sizeof digits, n).ptr);
    }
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

void write_record(TextWriter& writer, const Json& value, TextForm form) {
    if (form == TextForm::canonical) {
        writer.sorted(value);
    } else {
        writer.value(value);
    }
}

template <typename Record>
void write_record(TextWriter& writer, const Record& record, TextForm form) {
    write_record(writer, to_json(record), form);
}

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
    static const auto declared = member_order(ref_keys, TextForm::declared);
    static const auto canonical = member_order(ref_keys, TextForm::canonical);
    writer.record(ref_keys, form == TextForm::canonical ? canonical : declared, [&](std::size_t i) {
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
            default: write_record(writer, d.source_ref, form);
        }
    });
}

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
    if (s.source_counts.is_object()) {
        free_text("source_counts", s.source_counts);
    } else {
        record_text("source_counts", Json::object());
    }
    record_text("classification_memory",
                s.classification_memory.is_null() ? empty_classification_memory() : s.classification_memory);
    record_text("truncated", to_json(s.truncated));
    record_text("snapshot_hash", s.snapshot_hash);
    return members;
}

std::string declared_text(const AnalysisSnapshot& s, TextForm form) {
    auto members = declared_member_texts(s, form);
    if (form == TextForm::canonical) {
        std::sort(members.begin(), members.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    }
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

Json snapshot_declared_json(const AnalysisSnapshot& s) { return declared_json(s, true); }

std::size_t prompt_text_chars(std::string_view text) {
    std::size_t n = 2;
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if ((byte & 0xC0) == 0x80) continue;  // inside a multi-byte character
        switch (byte) {
            case '"': case '\\': case '\b': case '\f': case '\n': case '\r': case '\t': n += 2; break;
            default: n += byte < 0x20 ? 6 : 1;
        }
    }
    return n;
}

std::size_t prompt_chars(const Json& value) {
    switch (value.type()) {
        case Json::value_t::object: {
            ObjectChars out;
            for (auto it = value.begin(); it != value.end(); ++it) out.add(it.key(), it.value());
            return out.chars();
        }
        case Json::value_t::array: {
            std::size_t n = 2 + (value.empty() ? 0 : value.size() - 1);
            for (const Json& element : value) n += prompt_chars(element);
            return n;
        }
        case Json::value_t::string: return prompt_text_chars(value.get_ref<const std::string&>());
        case Json::value_t::boolean: return value.get<bool>() ? 4 : 5;
        case Json::value_t::null: return 4;
        case Json::value_t::number_unsigned: return decimal_digits(value.get<std::uint64_t>());
        case Json::value_t::number_integer: return integer_chars(value.get<std::int64_t>());
        default: return char_count(value.dump());
    }
}

// The two records a snapshot holds by the thousand, counted as their JSON form would be.
std::size_t prompt_chars(const AnalysisSourceRef& ref) {
    ObjectChars out;
    out.add_text("source_type", ref.source_type);
    out.add_optional("entity_id", ref.entity_id);
    out.add_optional("workspace_id", ref.workspace_id);
    out.add_optional("relative_path", ref.relative_path);
    out.add_optional("content_hash", ref.content_hash);
    out.add_optional("timestamp", ref.timestamp);
    return out.chars();
}

std::size_t prompt_chars(const AnalysisDocument& d) {
    ObjectChars out;
    out.add_integer("workspace_id", d.workspace_id);
    out.add_integer("document_id", d.document_id);
    out.add_text("relative_path", d.relative_path);
    out.add_text("extension", d.extension);
    out.add_optional("content_hash", d.content_hash);
    out.add_optional("summary", d.summary);
    out.add_optional("selected_text", d.selected_text);
    out.add("selected_chars", decimal_digits(d.selected_chars));
    out.add("truncated", d.truncated ? 4 : 5);
    out.add("source_ref", prompt_chars(d.source_ref));
    return out.chars();
}

std::size_t prompt_form_chars(const AnalysisSnapshot& s) {
    ObjectChars out;
    out.add("round_tickets", record_list_chars(s.round_tickets));
    out.add("round_history", json_list_chars(s.round_history));
    out.add("expert_context", json_list_chars(s.expert_context));
    out.add("expert_catalog", json_list_chars(s.expert_catalog));
    out.add("user_directions", json_list_chars(s.user_directions));
    out.add("project_catalog", json_list_chars(s.project_catalog));
    out.add("capture_contexts", json_list_chars(s.capture_contexts));
    if (s.focused_inbox) out.add("focused_inbox", *s.focused_inbox);
    out.add("project_cognition", json_list_chars(s.project_cognition));
    if (s.focused_work) out.add("focused_work", *s.focused_work);
    out.add("task_kind", prompt_text_chars(s.task_kind));
    out.add("locale", prompt_text_chars(s.locale));
    out.add("period_start", Json(s.period_start));
    out.add("period_end", Json(s.period_end));
    out.add("brief", prompt_chars(to_json(s.brief)));
    const auto chars = [](const auto& record) { return prompt_chars(record); };
    out.add("documents", list_chars(s.documents, chars));
    out.add("source_refs", list_chars(s.source_refs, chars));
    out.add("source_counts", s.source_counts.is_object() ? prompt_chars(s.source_counts) : 2);
    out.add("classification_memory", prompt_chars(s.classification_memory.is_null() ? empty_classification_memory()
                                                                                    : s.classification_memory));
    out.add("truncated", prompt_chars(to_json(s.truncated)));
    out.add("snapshot_hash", prompt_text_chars(s.snapshot_hash));
    return out.chars();
}

std::string snapshot_declared_text(const AnalysisSnapshot& snapshot) {
    return declared_text(snapshot, TextForm::declared);
}

Json snapshot_value(const AnalysisSnapshot& snapshot) { return free_value(snapshot_declared_json(snapshot)); }

std::string snapshot_value_text(const AnalysisSnapshot& snapshot) { return declared_text(snapshot, TextForm::canonical); }

std::string serialize_ai_evidence(const Json& value) {
    Json copy = free_value(value);
    drop_nulls(copy);
    return copy.dump();
}

std::string hash_json_value(const Json& value) {
    try {
        return sha256_hex(canonical_json_text(value));
    } catch (const nlohmann::json::exception&) {
        return sha256_hex("");
    }
}

void rehash_collected_snapshot(AnalysisSnapshot& snapshot, std::string_view fallback) {
    snapshot.snapshot_hash.clear();
    try {
        snapshot.snapshot_hash = sha256_hex(snapshot_value_text(snapshot));
    } catch (const nlohmann::json::exception&) {
        snapshot.snapshot_hash = sha256_hex(fallback);
    }
}

void rehash_amended_snapshot(AnalysisSnapshot& snapshot) {
    std::string text;
    try {
        text = snapshot_declared_text(snapshot);
    } catch (const nlohmann::json::exception&) {
        text.clear();
    }
    snapshot.snapshot_hash = sha256_hex(text);
}

}  // namespace qalo
