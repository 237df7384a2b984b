/*
 * Writes an analysis scope as compact JSON, reads it back strictly and names the task kind it runs
 * under. The shape of the root value selects from_array or from_object, and both settle the tag
 * first because it decides which ids are expected. Refusals in these helpers go through fail,
 * which throws, so a partly read scope is never returned.
 */
#include "analysis/request_scope.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "util/json_reader.hpp"
#include "util/json_text.hpp"

namespace qalo {
namespace {

[[noreturn]] void fail(const std::string& text) { throw JsonReadError(text); }

// The returned view points into `value`, so the JSON must stay alive while the tag is in use. The
// match is exact, and `Global` is refused.
std::string_view tag_of(const Json& value) {
    if (!value.is_string()) fail(json_type_mismatch(value, "a string"));
    const std::string& tag = value.get_ref<const std::string&>();
    if (tag != "global" && tag != "inbox" && tag != "workspace") {
        fail(fmt::format("unknown variant `{}`, expected one of `global`, `inbox`, `workspace`", tag));
    }
    return tag;
}

std::int64_t id_of(const Json& value) {
    const auto id = json_int64(value);
    if (!id) fail(json_type_mismatch(value, "i64"));
    return *id;
}

// Absent and null both mean no id; any other value must still satisfy id_of.
std::optional<std::int64_t> opt_id_of(const Json* value) {
    if (!value || value->is_null()) return std::nullopt;
    return id_of(*value);
}

std::string_view expected_fields(std::string_view tag) {
    if (tag == "global") return "there are no fields";
    if (tag == "inbox") return "expected `inbox_id`";
    return "expected `workspace_id` or `work_id`";
}

// Position gives each id its meaning, so a workspace needs both places filled, with null for a
// missing id. `["workspace",null,7]` has 2 fields and yields work 7, while `["workspace",7]` has 1
// and is refused.
AnalysisRequestScope from_array(const Json& array) {
    if (array.empty()) fail("missing field `scope`");
    const std::string_view tag = tag_of(array[0]);
    const std::size_t fields = array.size() - 1;
    const std::size_t wanted = tag == "global" ? 0 : tag == "inbox" ? 1 : 2;
    if (fields != wanted) fail(fmt::format("invalid length {}, expected {} fields", fields, wanted));
    if (tag == "global") return GlobalScope{};
    if (tag == "inbox") return InboxScope{id_of(array[1])};
    return WorkspaceScope{opt_id_of(&array[1]), opt_id_of(&array[2])};
}

AnalysisRequestScope from_object(const Json& object) {
    // Looked up before the loop because members may come in any order and the tag decides which
    // names are allowed.
    const auto scope = object.find("scope");
    if (scope == object.end()) fail("missing field `scope`");
    const std::string_view tag = tag_of(*scope);
    const Json* inbox_id = nullptr;
    const Json* workspace_id = nullptr;
    const Json* work_id = nullptr;
    for (auto it = object.begin(); it != object.end(); ++it) {
        const std::string& key = it.key();
        if (key == "scope") continue;
        if (tag == "inbox" && key == "inbox_id") {
            // Only the pointer is kept here. Ids are converted after the loop, so an unknown
            // member is reported ahead of a malformed id.
            inbox_id = &*it;
        } else if (tag == "workspace" && key == "workspace_id") {
            workspace_id = &*it;
        } else if (tag == "workspace" && key == "work_id") {
            work_id = &*it;
        } else {
            fail(fmt::format("unknown field `{}`, {}", key, expected_fields(tag)));
        }
    }
    if (tag == "global") return GlobalScope{};
    if (tag == "inbox") {
        if (!inbox_id) fail("missing field `inbox_id`");
        return InboxScope{id_of(*inbox_id)};
    }
    // Unlike in the array form, either id may be left out: `{"scope":"workspace"}` gives a scope
    // with no ids.
    return WorkspaceScope{opt_id_of(workspace_id), opt_id_of(work_id)};
}

}  // namespace

std::string_view request_scope_task_kind(const AnalysisRequestScope& scope) {
    // An inbox scope shares the global kind; only a workspace differs.
    return std::holds_alternative<WorkspaceScope>(scope) ? "work_draft" : "global_analysis";
}

std::string request_scope_json_text(const AnalysisRequestScope& scope) {
    Json out = Json::object();
    if (const auto* inbox = std::get_if<InboxScope>(&scope)) {
        out["scope"] = "inbox";
        out["inbox_id"] = inbox->inbox_id;
    } else if (const auto* workspace = std::get_if<WorkspaceScope>(&scope)) {
        out["scope"] = "workspace";
        // A missing id is written as null, which opt_id_of reads as none, so both ids survive a
        // round trip.
        out["workspace_id"] = json_or_null(workspace->workspace_id);
        out["work_id"] = json_or_null(workspace->work_id);
    } else {
        out["scope"] = "global";
    }
    return out.dump();
}

AnalysisRequestScope read_request_scope(std::string_view text) {
    // A repeated member is refused, whichever it is.
    const JsonDocument document = read_outside_json(text, {.repeated_keys = RepeatedKeys::refuse});
    const Json& value = document.root();
    if (value.is_array()) return from_array(value);
    if (value.is_object()) return from_object(value);
    fail(json_type_mismatch(value, "a request scope"));
}

}  // namespace qalo
