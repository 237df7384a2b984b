/*
 * Computes how long the snapshot's prompt text would be without writing that text as a whole.
 * `prompt_form_chars` adds up the snapshot's members: free values go through the recursive
 * `prompt_chars`, while source references and documents have overloads that read their fields
 * directly. Results are characters, not bytes. Nothing is sorted, since the order of keys does not
 * change a length, but the key names and the rules for leaving a member out must match the JSON
 * writers.
 */
#include "analysis/snapshot.hpp"

#include <nlohmann/json.hpp>

#include "util/utf8.hpp"

namespace qalo {
namespace {

std::size_t decimal_digits(std::uint64_t value) {
    // Starts at one so that 0 counts as one digit; 1440 is divided three times and gives 4.
    std::size_t n = 1;
    for (; value >= 10; value /= 10) ++n;
    return n;
}

std::size_t integer_chars(std::int64_t n) {
    // The magnitude is taken in unsigned arithmetic because negating the smallest int64 would
    // overflow. The extra one is the minus sign, so -7 gives 2.
    return n < 0 ? 1 + decimal_digits(0 - static_cast<std::uint64_t>(n)) : decimal_digits(static_cast<std::uint64_t>(n));
}

// A compact object's characters, its members added one by one; a null member is left
// out as the prompt form leaves it out.
class ObjectChars {
public:
    void add(std::string_view key, std::size_t value_chars) {
        // Quoted key, colon, value, and a comma before every member but the first. With the two
        // braces counted from the start, {"id":7} is 2 + 4 + 1 + 1 = 8, and adding "n":12 brings 3
        // + 1 + 2 + 1 more, 15 in all.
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
    // Two brackets and a comma between neighbours, so [1,23] is 2 + 1 + 1 + 2 = 6. The empty case
    // is kept apart because `size() - 1` would wrap around.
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

}  // namespace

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
            // Goes past the null filter of `ObjectChars::add`, so a null element counts its four
            // characters, as it stays in the prompt text.
            for (const Json& element : value) n += prompt_chars(element);
            return n;
        }
        case Json::value_t::string: return prompt_text_chars(value.get_ref<const std::string&>());
        case Json::value_t::boolean: return value.get<bool>() ? 4 : 5;
        case Json::value_t::null: return 4;
        // Kept apart from signed numbers, since a value above the int64 maximum would turn
        // negative there.
        case Json::value_t::number_unsigned: return decimal_digits(value.get<std::uint64_t>());
        case Json::value_t::number_integer: return integer_chars(value.get<std::int64_t>());
        // The length of a floating-point number depends on how the library formats it, so it is
        // written out and measured.
        default: return char_count(value.dump());
    }
}

// The two records a snapshot holds by the thousand, counted as their JSON form would be.
std::size_t prompt_chars(const AnalysisSourceRef& ref) {
    // Skips building a JSON object per record. The fields must match those in `to_json`, where an
    // absent optional becomes a null that the prompt form drops.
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
    // The number is a length, not a value: four characters for true, five for false.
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
    // The `Json` wrapper selects the overload that measures a value. A bare integer would convert
    // to `std::size_t` and be added as if it were the length itself.
    out.add("period_start", Json(s.period_start));
    out.add("period_end", Json(s.period_end));
    out.add("brief", prompt_chars(to_json(s.brief)));
    const auto chars = [](const auto& record) { return prompt_chars(record); };
    out.add("documents", list_chars(s.documents, chars));
    out.add("source_refs", list_chars(s.source_refs, chars));
    // The 2 stands for the empty object that `declared_json` writes in this case.
    out.add("source_counts", s.source_counts.is_object() ? prompt_chars(s.source_counts) : 2);
    out.add("classification_memory", prompt_chars(s.classification_memory.is_null() ? empty_classification_memory()
                                                                                    : s.classification_memory));
    out.add("truncated", prompt_chars(to_json(s.truncated)));
    // Counted as it stands, so the total depends on when this is called: a cleared hash takes 2
    // characters, a SHA-256 in hex 66.
    out.add("snapshot_hash", prompt_text_chars(s.snapshot_hash));
    return out.chars();
}

}  // namespace qalo
