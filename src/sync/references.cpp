/*
 * Finds the places in a row where another row's local number stands, and names each one so that a
 * uid can travel in its stead. collect_sync_references walks the row and the JSON texts in its
 * columns; collect_row_refs adds the foreign keys and the works scope, then asks a lookup for each
 * target's uid. write_sync_reference goes the other way and puts a local key into one such place.
 * detach_local_locations is separate: it blanks what points to things of one device.
 */
#include "sync/references.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <limits>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "db/capture_triggers.hpp"
#include "sync/registry.hpp"
#include "sync/sync_error.hpp"
#include "sync/table_facts.hpp"
#include "util/json_reader.hpp"
#include "util/utf8.hpp"

namespace qalo {
namespace {

// Several kinds may share a table. The size must match the list: a missing entry would leave a
// pair of empty texts, and an empty kind would then match it.
constexpr std::array<std::pair<std::string_view, std::string_view>, 25> kinds{{
    {"work", "works"},
    {"project", "works"},
    {"task", "tasks"},
    {"task_open", "tasks"},
    {"task_completed", "tasks"},
    {"waiting", "waiting_items"},
    {"calendar", "calendar_events"},
    {"inbox", "inbox_items"},
    {"resume", "resume_points"},
    {"resume_point", "resume_points"},
    {"progress", "resume_points"},
    {"activity", "activity_events"},
    {"file_change", "activity_events"},
    {"proposal", "ai_proposals"},
    {"decision", "review_decisions"},
    {"report", "reports"},
    {"weekly_report", "reports"},
    {"expert", "kol_experts"},
    {"kol_expert", "kol_experts"},
    {"kol_note", "kol_notes"},
    {"kol_draft", "kol_drafts"},
    {"kol_insight", "kol_insights"},
    {"kol_material", "material_segments"},
    {"qa_session", "qa_sessions"},
    {"qa_turn", "qa_turns"},
}};

// Members whose name alone settles the target table, at whatever depth they stand.
constexpr std::array<std::pair<std::string_view, std::string_view>, 8> id_keys{{
    {"work_id", "works"},
    {"project_id", "works"},
    {"clinical_work_id", "works"},
    {"suggested_work_id", "works"},
    {"preferred_work_id", "works"},
    {"inbox_id", "inbox_items"},
    {"expert_id", "kol_experts"},
    {"material_id", "kol_materials"},
}};

// Here the number means nothing without the kind beside it. The order counts: if two kinds in one
// object speak for the same id, the earlier pair wins when duplicates are removed in
// collect_sync_references.
constexpr std::array<std::pair<std::string_view, std::string_view>, 7> kind_id_pairs{{
    {"source_type", "entity_id"},
    {"entity_kind", "entity_id"},
    {"entity_type", "entity_id"},
    {"kind", "entity_id"},
    {"kind", "target_id"},
    {"owner_kind", "owner_id"},
    {"converted_to_type", "converted_to_id"},
}};

// The columns whose text is parsed in search of references; another column ending in "_json" is
// passed over.
constexpr std::array<std::string_view, 10> json_columns{
    "scope_json",      "linked_projects_json", "source_report_ids_json", "payload_json",   "source_refs_json",
    "answer_json",     "evidence_json",        "structured_json",        "citations_json", "document_json"};

// Narrower than json_columns: the three plain id lists and payload_json are not detached.
constexpr std::array<std::string_view, 6> document_columns{"evidence_json",  "structured_json", "source_refs_json",
                                                           "citations_json", "answer_json",     "document_json"};

// Accepts one whole number and nothing around it: "+7" gives 7, while "7.0", " 7", "+" and a
// number beyond 64 bits give nothing. from_chars does not take a plus sign, so it is removed here,
// and "+-5" is refused before it could pass as -5.
std::optional<std::int64_t> parse_whole_number(std::string_view text) {
    if (!text.empty() && text[0] == '+') {
        text.remove_prefix(1);
        if (!text.empty() && text[0] == '-') return std::nullopt;
    }
    if (text.empty() || text == "-") return std::nullopt;
    std::int64_t value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
    return value;
}

// `path` + "/" + the key escaped as a JSON pointer token.
std::string child_pointer(const std::string& path, std::string_view key) {
    std::string out;
    out.reserve(path.size() + 1 + key.size());
    out += path;
    out += '/';
    // Each character is escaped once, in one pass, so the "~" written for a slash is not escaped
    // again: the key "a/b~c" becomes "a~1b~0c".
    for (const char c : key) {
        if (c == '~') out += "~0";
        else if (c == '/') out += "~1";
        else out += c;
    }
    return out;
}

std::string index_pointer(const std::string& path, std::size_t index) {
    std::string out;
    out.reserve(path.size() + 8);
    out += path;
    out += '/';
    out += std::to_string(index);
    return out;
}

// Gathers candidates in the order it meets them. The same place can come up twice, by its name and
// by a kind beside it; the caller sorts and removes the repeats.
class Walker {
public:
    std::vector<SyncReference> found;

    void candidate(const Json& value, std::string_view column, std::string pointer, std::string_view table,
                   std::string prefix = {}) {
        std::string text;
        // Unsigned values are read as such: one above the signed range would otherwise turn
        // negative. Its text then fails to parse as a local number and is dropped.
        if (value.is_number_integer()) {
            text = value.is_number_unsigned() ? std::to_string(value.get<std::uint64_t>())
                                              : std::to_string(value.get<std::int64_t>());
        } else if (value.is_number_float()) {
            text = sync_json_text(value);
        } else if (value.is_string()) {
            text = value.get<std::string>();
        } else {
            return;
        }
        const auto number = parse_whole_number(text);
        // Local numbers start at 1. A 0 is no reference, which is also why detach_value can write
        // 0 to clear one.
        if (!number || *number < 1) return;
        found.push_back({std::string(column), std::move(pointer), std::move(prefix), std::move(text),
                         std::string(table)});
    }

    // Goes down through arrays and objects, extending the pointer at each step; a plain value ends
    // the walk. The column is passed along unchanged, empty for the row's own members.
    void walk(std::string_view column, const std::string& path, const Json& value) {
        if (value.is_array()) {
            for (std::size_t i = 0; i < value.size(); ++i) walk(column, index_pointer(path, i), value[i]);
            return;
        }
        if (!value.is_object()) return;
        std::vector<std::pair<const std::string*, const Json*>> members;
        members.reserve(value.size());
        for (auto it = value.begin(); it != value.end(); ++it) members.emplace_back(&it.key(), &*it);
        // Sorted by name, so the order of candidates does not hang on how the object stores its
        // members, and `find` below can search by halves.
        std::sort(members.begin(), members.end(), [](const auto& a, const auto& b) { return *a.first < *b.first; });
        for (const auto& [key_pointer, member_pointer] : members) {
            const std::string_view key = *key_pointer;
            const Json& member = *member_pointer;
            // Most members are plain values under names that hold no id: no pointer is made for them.
            const auto named = std::find_if(id_keys.begin(), id_keys.end(), [&](const auto& pair) { return key == pair.first; });
            const bool listed = (key == "scope_ids" || key == "source_report_ids") && member.is_array();
            const bool kind_id = (key == "id" || key == "source_id") && member.is_string();
            // An unnamed member is still followed if it is an object or array, since ids may lie
            // deeper.
            if (named == id_keys.end() && !listed && !kind_id && !member.is_structured()) continue;
            const std::string child = child_pointer(path, key);
            if (named != id_keys.end()) candidate(member, column, child, named->second);
            if (listed) {
                const std::string_view table = key == "scope_ids" ? "works" : "reports";
                for (std::size_t i = 0; i < member.size(); ++i) {
                    candidate(member[i], column, index_pointer(child, i), table);
                }
            }
            if (kind_id) {
                // An id with its kind in front: "task:42" becomes key "42" in tasks with the
                // prefix "task:", which write_sync_reference puts back. Without a colon, or with
                // an unknown kind, the text is left alone.
                const auto& text = member.get_ref<const std::string&>();
                const auto colon = text.find(':');
                if (colon != std::string::npos) {
                    if (const auto table = sync_table_for_kind(std::string_view(text).substr(0, colon))) {
                        candidate(Json(text.substr(colon + 1)), column, child, *table, text.substr(0, colon + 1));
                    }
                }
            }
            walk(column, child, member);
        }
        // The members are sorted: each name is found in a few comparisons.
        const auto find = [&](std::string_view name) -> const Json* {
            const auto it = std::lower_bound(members.begin(), members.end(), name,
                                             [](const auto& member, std::string_view wanted) { return *member.first < wanted; });
            return it != members.end() && *it->first == name ? it->second : nullptr;
        };
        // For {"entity_type":"report","entity_id":9} this adds 9 in reports at /entity_id. A kind
        // that is no string, or has no table, adds nothing.
        for (const auto& [kind_key, id_key] : kind_id_pairs) {
            const Json* kind = find(kind_key);
            if (kind == nullptr || !kind->is_string()) continue;
            const Json* id = find(id_key);
            if (id == nullptr) continue;
            if (const auto table = sync_table_for_kind(kind->get_ref<const std::string&>())) {
                candidate(*id, column, child_pointer(path, id_key), *table);
            }
        }
    }
};

bool is_blank(std::string_view text) { return trim_white_space(text).empty(); }

// One of the three members is enough, and the values must match exactly. entity_type is not
// consulted.
bool names_local_thing(const Json& object) {
    for (const char* key : {"source_type", "entity_kind", "kind"}) {
        const auto it = object.find(key);
        if (it != object.end() && it->is_string()) {
            const auto& v = it->get_ref<const std::string&>();
            if (v == "workspace" || v == "document" || v == "file_ref") return true;
        }
    }
    return false;
}

// Changes the value in place, at every depth. An object naming a local thing loses its id and is
// marked as remote; for {"kind":"document","entity_id":5} entity_id becomes 0 and a new location
// carries "document" as its entity_kind.
void detach_value(Json& value) {
    if (value.is_array()) {
        for (Json& item : value) detach_value(item);
        return;
    }
    if (!value.is_object()) return;
    const bool local = names_local_thing(value);
    // The members go first, so the location built below is not walked in turn.
    for (auto& [_, member] : value.items()) detach_value(member);
    // Cleared in every object that has it, whether or not the object names a local thing, and not
    // added where it was absent.
    if (value.contains("workspace_id")) value["workspace_id"] = nullptr;
    if (!local) return;
    value["entity_id"] = 0;
    value["available"] = false;
    value["remote_only"] = true;
    // source_type goes before kind. An object known as local by entity_kind alone gets no
    // location.
    const char* kind_key = value.contains("source_type") ? "source_type" : value.contains("kind") ? "kind" : nullptr;
    if (kind_key) {
        Json location = Json::object();
        location["available"] = false;
        location["entity_id"] = 0;
        location["entity_kind"] = value[kind_key];
        location["remote_only"] = true;
        location["workspace_id"] = nullptr;
        value["location"] = std::move(location);
    }
}

// A foreign key may be text as well as a number, unlike a candidate of the walker. An empty string
// or another type gives nothing, and the caller refuses the row.
std::optional<std::string> key_text_of(const Json& value) {
    if (value.is_number()) return sync_json_text(value);
    if (value.is_string() && !value.get_ref<const std::string&>().empty()) return value.get<std::string>();
    return std::nullopt;
}

}  // namespace

// Gives for example "typed|payload_json|/work_id", or "typed||/work_id" for a member of the row
// itself.
std::string SyncReference::location_key() const { return fmt::format("typed|{}|{}", column, pointer); }

// Compares piece by piece without building the key. The 7 is "typed|" plus the second bar:
// "payload_json" and "/work_id" need 7 + 12 + 8 = 27 characters. The size is tested first, so the
// later positions are within the name.
bool SyncReference::has_location_key(std::string_view name) const {
    return name.size() == 7 + column.size() + pointer.size() && name.starts_with("typed|") &&
           name.substr(6, column.size()) == column && name[6 + column.size()] == '|' &&
           name.substr(7 + column.size()) == pointer;
}

// Exact comparison, first match. Callers take no result to mean that the value is not a reference.
std::optional<std::string_view> sync_table_for_kind(std::string_view kind) {
    for (const auto& [name, table] : kinds) {
        if (name == kind) return table;
    }
    return std::nullopt;
}

std::vector<SyncReference> collect_sync_references(std::string_view table, const Json& row) {
    Walker walker;
    // This pass sees a JSON column as a plain string and does not look inside; the loop below
    // parses those texts and walks them under their column name.
    walker.walk("", "", row);
    if (row.is_object()) {
        // One pass over the row: few of its members are JSON texts.
        for (auto it = row.begin(); it != row.end(); ++it) {
            const std::string_view column = it.key();
            if (!column.ends_with("_json") || !it->is_string() ||
                std::find(json_columns.begin(), json_columns.end(), column) == json_columns.end()) {
                continue;
            }
            const auto& text = it->get_ref<const std::string&>();
            // A blank text holds no references. One that is not blank and does not parse stops the
            // whole collection, so its references are not lost unnoticed.
            if (is_blank(text)) continue;
            Json document;
            try {
                document = parse_outside_json(text);
            } catch (const JsonReadError&) {
                throw_sync(sync_code::reference_invalid, fmt::format("{} 的结构化字段无法验证", table));
            }
            // Bare lists of ids, where no member name tells the table: linked_projects_json with
            // [3,8] gives 3 at /0 and 8 at /1, both in works. A document that is no array is
            // skipped.
            if (column == "scope_json" || column == "linked_projects_json" || column == "source_report_ids_json") {
                if (!document.is_array()) continue;
                const std::string_view target = column == "source_report_ids_json" ? "reports" : "works";
                for (std::size_t i = 0; i < document.size(); ++i) {
                    walker.candidate(document[i], column, fmt::format("/{}", i), target);
                }
            } else {
                walker.walk(column, "", document);
            }
        }
    }
    auto& found = walker.found;
    // Sorting brings repeats together, which unique needs. It is stable, so of two candidates for
    // one place the one found first survives. Pointers compare as text: /10 comes before /2.
    std::stable_sort(found.begin(), found.end(), [](const SyncReference& a, const SyncReference& b) {
        return std::tie(a.column, a.pointer) < std::tie(b.column, b.pointer);
    });
    found.erase(std::unique(found.begin(), found.end(),
                            [](const SyncReference& a, const SyncReference& b) {
                                return a.column == b.column && a.pointer == b.pointer;
                            }),
                found.end());
    // `found` is a reference to the walker's member, so without the move the vector would be
    // copied.
    return std::move(found);
}

void write_sync_reference(Json& row, const SyncReference& reference, std::string_view local_key) {
    // A place in the row itself is written in place: every refusal comes before the write.
    Json document;
    // With a column named, the pointer applies to the text parsed from it. If the column is
    // missing or not a string, `document` stays null and a pointer such as /0 fails below.
    if (!reference.column.empty()) {
        const auto it = row.is_object() ? row.find(reference.column) : row.end();
        if (it != row.end() && it->is_string()) {
            try {
                document = parse_outside_json(it->get_ref<const std::string&>());
            } catch (const JsonReadError&) {
                throw_sync(sync_code::reference_invalid, "关系字段无法读取");
            }
        }
    }
    Json& target = reference.column.empty() ? row : document;
    Json* place = nullptr;
    try {
        // at() throws for a place that does not exist, where operator[] could create it. A
        // malformed pointer ends in the same error.
        place = &target.at(Json::json_pointer(reference.pointer));
    } catch (const std::exception&) {
        throw_sync(sync_code::reference_invalid, "关系位置不存在");
    }
    // The place keeps its form: with the prefix "task:" key 17 becomes "task:17", a string stays a
    // string, and otherwise a number is written.
    if (!reference.prefix.empty()) {
        *place = reference.prefix + std::string(local_key);
    } else if (place->is_string()) {
        *place = std::string(local_key);
    } else {
        const auto number = parse_whole_number(local_key);
        if (!number) throw_sync(sync_code::reference_invalid, "关系编号无效");
        *place = *number;
    }
    // The column in the row is replaced only now, once the new text is complete.
    if (!reference.column.empty()) row[reference.column] = sync_json_text(document);
}

void detach_local_locations(Json& row) {
    if (!row.is_object()) return;
    for (const auto column : document_columns) {
        const auto it = row.find(column);
        if (it == row.end() || !it->is_string()) continue;
        Json document;
        try {
            document = parse_outside_json(it->get_ref<const std::string&>());
        } catch (const JsonReadError&) {
            // Unlike in collect_sync_references, a text that does not parse is left as it is and
            // the other columns go on.
            continue;
        }
        detach_value(document);
        *it = sync_json_text(document);
    }
}

// Looks the uids up in the database, once for each reference found.
RecordRefs collect_row_refs(Connection& connection, const SyncTableSpec& spec, const Json& row) {
    return collect_row_refs(spec, row, [&](std::string_view table, std::string_view key) {
        return find_entity_uid(connection, table, key);
    });
}

RecordRefs collect_row_refs(const SyncTableSpec& spec, const Json& row, const EntityUidLookup& find_uid) {
    RecordRefs refs;
    // A target without a uid is left out and no error is raised. A name that comes twice keeps the
    // later uid.
    const auto add = [&](std::string name, std::string_view table, std::string_view key) {
        if (auto uid = find_uid(table, key)) refs[std::move(name)] = std::move(*uid);
    };
    // These go under the bare column name. A foreign key work_id can therefore appear twice in the
    // result, as "work_id" and, from the walk, as "typed||/work_id". Null means no relation.
    for (const auto& [column, target] : spec.foreign_keys) {
        const auto it = row.is_object() ? row.find(column) : row.end();
        if (it == row.end() || it->is_null()) continue;
        const auto key = key_text_of(*it);
        if (!key) throw_sync(sync_code::reference_invalid, "同步数据关系格式无效");
        add(std::string(column), target, *key);
    }
    // Stricter than the walk, which skips what it cannot use: here a scope that is no array, or an
    // element that is no integer, refuses the row. A missing scope counts as an empty list.
    if (facts_of(spec).works_scope) {
        std::string scope = "[]";
        if (const auto it = row.find("scope_json"); it != row.end() && it->is_string()) scope = it->get<std::string>();
        Json parsed;
        try {
            parsed = parse_outside_json(scope);
        } catch (const JsonReadError&) {
            throw_sync(sync_code::reference_invalid, "问答项目范围格式无效");
        }
        if (!parsed.is_array()) throw_sync(sync_code::reference_invalid, "问答项目范围格式无效");
        for (std::size_t i = 0; i < parsed.size(); ++i) {
            // The index is part of the name, so the first element goes under
            // "json|scope_json|/0|works". The walk below may list the same place again under its
            // own "typed|" name.
            const auto id = json_int64(parsed[i]);
            if (!id) throw_sync(sync_code::reference_invalid, "问答项目范围格式无效");
            add(fmt::format("json|scope_json|/{}|works", i), "works", std::to_string(*id));
        }
    }
    for (const auto& reference : collect_sync_references(spec.table, row)) {
        add(reference.location_key(), reference.table, reference.local_key);
    }
    return refs;
}

}  // namespace qalo
