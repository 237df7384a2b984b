/*
 * Checks that a proposal to record or adjust an expert's insight rests on words found in the
 * snapshot document, and fills in the revision values it carries. The expert is looked up in the
 * document's catalog, the quoted evidence is resolved by its path, and the quote is then tied to
 * that expert and to a cited source. Only after that do creation and adjustment part ways. Checks
 * run in order and the first failure ends the run, since later steps dereference what earlier ones
 * established.
 */
#include "secretary/insight_checks.hpp"

#include <vector>

#include <nlohmann/json.hpp>

#include "contracts/secretary_output.hpp"
#include "secretary/field_evidence.hpp"
#include "secretary/json_values.hpp"
#include "util/json_reader.hpp"
#include "util/utf8.hpp"

namespace qalo {
namespace {

// A non-empty text member that the quote contains.
bool quoted(const Json& entry, std::string_view key, std::string_view quote) {
    const Json* v = member_ptr(entry, key);
    // The empty test matters because find("") succeeds at position 0, so a blank name or
    // institution would count as quoted in every text.
    return v && v->is_string() && !v->get_ref<const std::string&>().empty() &&
           quote.find(v->get_ref<const std::string&>()) != quote.npos;
}

// The only candidate, or one told apart by an institution or department that the quote
// names and no other candidate shares.
bool narrows_expert_candidate(const Json& candidate, const std::vector<const Json*>& candidates,
                              std::string_view quote) {
    if (candidates.size() == 1) return true;
    // Each key is judged alone, and one distinguishing key is enough. With two namesakes at
    // institutions A and B, a quote containing only A keeps the first; a quote containing both
    // keeps both, which the caller treats as ambiguous.
    for (std::string_view key : {std::string_view("institution"), std::string_view("department")}) {
        if (!quoted(candidate, key, quote)) continue;
        const Json& mine = *member_ptr(candidate, key);
        bool shared = false;
        for (const Json* other : candidates) {
            const Json* theirs = other == &candidate ? nullptr : member_ptr(*other, key);
            shared = shared || (theirs && json_equal_strict(*theirs, mine));
        }
        if (!shared) return true;
    }
    return false;
}

// Accepts "/brief/inbox/2/content" but not "/brief/inbox/2/title". An accepted path has at least
// one slash, which the caller relies on when it cuts off the last segment.
bool attribution_path(std::string_view path) {
    return path == "/focused_inbox/content" ||
           ((path.starts_with("/brief/inbox/") || path.starts_with("/expert_context/")) && path.ends_with("/content"));
}

}  // namespace

// Returns nullopt on acceptance, otherwise the message for the first check that failed. The
// proposal is modified along the way: the expert revision is written before the operation-specific
// checks, so it stays in the payload even when one of those refuses.
std::optional<std::string> validate_insight_proposal(ProposalContract& p, const Json* document) {
    const Json* catalog = document ? member_ptr(*document, "expert_catalog") : nullptr;
    const Json* expert_id = member_ptr(p.payload, "expert_id");
    const Json* expert = nullptr;
    if (catalog && catalog->is_array() && expert_id) {
        for (const Json& entry : *catalog) {
            if (const Json* id = member_ptr(entry, "id"); id && json_equal_strict(*id, *expert_id)) {
                expert = &entry;
                break;
            }
        }
    }
    if (!document) return "无法核验专家依据";
    if (!expert) return "专家未出现在本次资料中，请先澄清身份";
    const Json* evidence_map = member_ptr(p.payload, "field_evidence");
    const Json* evidence = evidence_map ? member_ptr(*evidence_map, "expert_id") : nullptr;
    const Json* path_value = evidence ? member_ptr(*evidence, "snapshot_path") : nullptr;
    if (!path_value || !path_value->is_string()) return "专家归属缺少原话依据";
    const Json* quote_value = member_ptr(*evidence, "quote");
    if (!quote_value || !quote_value->is_string() || trim_white_space(quote_value->get_ref<const std::string&>()).empty()) {
        return "专家归属缺少原话";
    }
    const std::string& path = path_value->get_ref<const std::string&>();
    const std::string& quote = quote_value->get_ref<const std::string&>();
    const Json* basis = member_ptr(*evidence, "basis");
    const Json* pointed = resolve_snapshot_pointer(*document, path);
    if (!attribution_path(path) || !basis || !basis->is_string() || *basis != "explicit" || !pointed ||
        !pointed->is_string() || pointed->get_ref<const std::string&>().find(quote) == std::string::npos) {
        return "专家归属必须引用本次提供的原话或交流记录";
    }
    const std::size_t slash = path.rfind('/');
    // Dropping the last segment gives the record that owns the text: "/focused_inbox/content"
    // becomes "/focused_inbox". Its ids and expert are needed below.
    const Json* holder = resolve_snapshot_pointer(*document, std::string_view(path).substr(0, slash));
    const Json& expert_key = *member_ptr(*expert, "id");
    const bool expert_context = path.starts_with("/expert_context/");
    bool own_note = false;
    if (expert_context && holder) {
        const Json* holder_expert = member_ptr(*holder, "expert_id");
        const Json* source_type = member_ptr(*holder, "source_type");
        // A record already filed under this expert settles the attribution, so the quote need not
        // name them. A kol_insight record does not get this shortcut and goes through the name
        // check.
        own_note = holder_expert && json_equal_strict(*holder_expert, expert_key) &&
                   !(source_type && source_type->is_string() && *source_type == "kol_insight");
    }
    if (!own_note) {
        std::vector<const Json*> candidates;
        // The whole catalog is scanned, not just the proposed expert, so that namesakes and other
        // experts named in the quote surface as rivals. Exactly one must survive narrowing, and it
        // must be the proposed one; zero survivors is refused as well.
        for (const Json& entry : *catalog) {
            if (quoted(entry, "name", quote)) candidates.push_back(&entry);
        }
        std::vector<const Json*> kept;
        for (const Json* candidate : candidates) {
            if (narrows_expert_candidate(*candidate, candidates, quote)) kept.push_back(candidate);
        }
        const Json* kept_id = kept.size() == 1 ? member_ptr(*kept.front(), "id") : nullptr;
        if (!kept_id || !json_equal_strict(*kept_id, expert_key)) {
            return "专家姓名存在歧义，请保留在收件箱并询问机构或科室，不可猜测归属";
        }
    }
    const std::string_view required_type = expert_context ? "kol_note" : "inbox";
    std::optional<std::int64_t> record_id;
    if (holder) {
        // The record's own id takes precedence; entity_id is consulted only when id is absent or
        // yields no integer.
        if (const Json* id = member_ptr(*holder, "id")) record_id = json_int64(*id);
        if (!record_id) {
            if (const Json* id = member_ptr(*holder, "entity_id")) record_id = json_int64(*id);
        }
    }
    bool cited = false;
    for (const Json& ref : p.source_refs) {
        const Json* type = member_ptr(ref, "source_type");
        if (!type || !type->is_string() || *type != required_type) continue;
        const Json* entity = member_ptr(ref, "entity_id");
        const auto entity_id = entity ? json_int64(*entity) : std::nullopt;
        cited = cited || entity_id == record_id;
    }
    if (!cited) return "专家洞察建议缺少对应原话来源";
    const Json* revision = member_ptr(*expert, "revision");
    p.payload["expert_revision"] = revision ? *revision : Json(nullptr);
    if (p.operation == "create") {
        const Json* observation = member_ptr(p.payload, "observation");
        if (!observation || !observation->is_string() ||
            trim_white_space(observation->get_ref<const std::string&>()).empty() || !p.payload.contains("categories")) {
            return "新增专家洞察需要有依据的观察内容和类别";
        }
        return std::nullopt;
    }
    // Every operation other than "create" arrives here. The search covers only this expert's
    // insights, so a target_id belonging to another expert is not found.
    const Json* insights = member_ptr(*expert, "insights");
    if (!insights || !insights->is_array()) return "缺少已有洞察目录";
    const Json* target = nullptr;
    for (const Json& insight : *insights) {
        const Json* id = member_ptr(insight, "id");
        const auto n = id ? json_int64(*id) : std::nullopt;
        if (n && p.target_id && *n == *p.target_id) {
            target = &insight;
            break;
        }
    }
    if (!target) return "洞察不存在、已移除或属于其他专家";
    const Json* title = member_ptr(*target, "title");
    // A sole insight needs no naming. With two or more, the target's title must occur in the full
    // content of the source record, not necessarily in the quote. An empty title is rejected first
    // because it would match any text.
    if (insights->size() > 1) {
        const Json* content = holder ? member_ptr(*holder, "content") : nullptr;
        const std::string_view text = content && content->is_string() ? std::string_view(content->get_ref<const std::string&>()) : std::string_view();
        if (!title || !title->is_string() || title->get_ref<const std::string&>().empty() ||
            text.find(title->get_ref<const std::string&>()) == std::string_view::npos) {
            return "这位专家有多条洞察，请明确要调整哪一条";
        }
    }
    const Json* token = member_ptr(*target, "insight_revision");
    p.payload["insight_revision"] = token ? *token : Json(nullptr);
    // The catalog's title replaces whatever the proposal supplied; if the catalog has no text
    // title, the proposal's stays.
    if (title && title->is_string()) p.title = title->get<std::string>();
    return std::nullopt;
}

}  // namespace qalo
