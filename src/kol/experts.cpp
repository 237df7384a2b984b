/*
 * Keeps the expert catalogue: checks and stores an expert with its links to works, lists the
 * experts, and decides whether a text points at one of several candidates. A save trims its
 * fields, then checks the works, writes the row and replaces the links in one transaction, and
 * answers through the list statement so that the result has the listed shape. Updates are guarded
 * by a revision number that each successful one raises.
 */
#include "kol/experts.hpp"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "db/connection.hpp"
#include "db/json_rows.hpp"
#include "util/coded_error.hpp"
#include "util/time.hpp"
#include "util/utf8.hpp"

namespace qalo {
namespace {

constexpr std::string_view expert_list_sql =
    "SELECT e.*,(SELECT COUNT(*) FROM kol_notes n WHERE n.expert_id=e.id) AS note_count,(SELECT MAX(occurred_at) "
    "FROM kol_notes n WHERE n.expert_id=e.id) AS last_contact,(SELECT json_group_array(work_id) FROM kol_projects p "
    "WHERE p.expert_id=e.id) AS project_ids_json FROM kol_experts e ORDER BY archived,name,id";

// Lengths are counted before trimming, so surrounding blanks count towards the limits; emptiness
// is judged after trimming.
bool fields_fit(const ExpertInput& input) {
    const auto within = [](std::string_view text, std::size_t limit) { return char_count(text) <= limit; };
    return !trim_white_space(input.name).empty() && within(input.name, 100) &&
           !trim_white_space(input.institution).empty() && within(input.institution, 200) &&
           within(input.department.value_or(""), 200) && within(input.specialty, 400);
}

// A missing key counts as null.
Json member_or_null(const Json& object, std::string_view key) {
    const auto found = object.find(key);
    return found == object.end() ? Json(nullptr) : *found;
}

// The value must occur in the text and belong to exactly one candidate. If two candidates share an
// institution the count is 2 and it identifies neither, even when the text names it.
bool identified_by(const Json& candidate, const std::vector<Json>& candidates, std::string_view text,
                   std::string_view key) {
    const Json own = member_or_null(candidate, key);
    if (!own.is_string() || own.get_ref<const std::string&>().empty()) return false;
    if (text.find(own.get_ref<const std::string&>()) == std::string_view::npos) return false;
    const auto same = std::count_if(candidates.begin(), candidates.end(),
                                    [&](const Json& other) { return member_or_null(other, key) == own; });
    return same == 1;
}

}  // namespace

std::vector<std::int64_t> validate_project_ids(Connection& connection, std::vector<std::int64_t> ids) {
    // std::unique removes only neighbouring repeats, so the sort must come first. The limit is
    // applied afterwards: 25 ids with 20 different ones pass.
    std::sort(ids.begin(), ids.end());
    ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
    if (ids.size() > 20) throw Refusal("kol.focus_too_many", "最多同时聚焦 20 个项目");
    for (const std::int64_t id : ids) {
        if (id < 1 || connection.query_int("SELECT EXISTS(SELECT 1 FROM works WHERE id=?1)", id).value_or(0) == 0) {
            throw DbError::not_found("聚焦项目已移除，请重新选择范围");
        }
    }
    return ids;
}

Json upsert_kol_expert(Connection& connection, const ExpertInput& input) {
    if (!fields_fit(input)) throw Refusal("kol.expert_fields_invalid", "请填写专家姓名和机构；科室可留空，各字段请勿超过长度限制");
    const std::string name(trim_white_space(input.name));
    const std::string institution(trim_white_space(input.institution));
    const std::string specialty(trim_white_space(input.specialty));
    std::optional<std::string> department;
    if (input.department) department = std::string(trim_white_space(*input.department));

    // The works are checked inside the write transaction, so none can be removed between the check
    // and the new links.
    WriteTransaction transaction = begin_immediate(connection);
    const std::vector<std::int64_t> projects = validate_project_ids(connection, input.projects);
    const std::int64_t now = unix_now();
    std::int64_t id = 0;
    if (!input.id) {
        connection.execute(
            "INSERT INTO kol_experts(name,institution,specialty,created_at,updated_at,department) "
            "VALUES(?1,?2,?3,?4,?4,?5)",
            name, institution, specialty, now, department.value_or(""));
        id = connection.last_insert_rowid();
    } else {
        id = *input.id;
        // The row changes only if it still has the revision the caller edited, so a save based on
        // old data cannot overwrite a newer one. A null department keeps the stored one through
        // COALESCE, while an empty text clears it.
        const int changed = connection.execute(
            "UPDATE kol_experts SET name=?1,institution=?2,specialty=?3,archived=?4,updated_at=?5,"
            "revision=revision+1,department=COALESCE(?8,department) WHERE id=?6 AND revision=?7",
            name, institution, specialty, input.archived, now, id, input.revision, department);
        // No changed row can also mean that the id does not exist; both are refused before the
        // links are touched.
        if (changed == 0) throw Refusal("kol.expert_changed", "专家资料已更新，请刷新后再保存");
    }
    // The links are replaced as a whole, so an empty project list removes them all.
    connection.execute("DELETE FROM kol_projects WHERE expert_id=?1", id);
    for (const std::int64_t work : projects) {
        connection.execute("INSERT INTO kol_projects(expert_id,work_id) VALUES(?1,?2)", id, work);
    }
    commit_transaction(transaction);

    auto row = find_json_record_by_id(query_kol_experts(connection), id);
    if (!row) throw DbError::not_found("专家");
    return std::move(*row);
}

std::vector<Json> query_kol_experts(Connection& connection) { return query_json_rows(connection, expert_list_sql); }

bool expert_identified_in_text(const Json& candidate, const std::vector<Json>& candidates, std::string_view text) {
    // A lone candidate is accepted without looking at the text; with several, a unique institution
    // or else a unique department has to decide.
    if (candidates.size() == 1) return true;
    return identified_by(candidate, candidates, text, "institution") ||
           identified_by(candidate, candidates, text, "department");
}

}  // namespace qalo
