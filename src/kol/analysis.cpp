/*
 * Runs one analysis from evidence to stored draft. The evidence pack is read first and then kept
 * unchanged: it feeds the model input, the reading of the reply and the draft row, so citations
 * are resolved against what the model was given. The database is taken once for reading and once
 * more for storing.
 */
#include "kol/analysis.hpp"

#include <variant>

#include <nlohmann/json.hpp>

#include "contracts/expert_organization.hpp"
#include "contracts/knowledge_answer.hpp"
#include "db/shared_connection.hpp"
#include "kol/drafts.hpp"
#include "kol/expert_evidence.hpp"
#include "util/coded_error.hpp"
#include "util/command_error.hpp"
#include "util/local_time.hpp"
#include "util/time.hpp"

namespace qalo {

Json run_kol_analysis(SharedConnection& db, CredentialStore& store, std::optional<std::int64_t> expert_id,
                      std::string_view purpose, const std::optional<std::string>& locale) {
    // Checked before any evidence is read or a model is called, so a wrong purpose costs nothing.
    if (!is_kol_purpose(purpose)) throw Refusal("kol.purpose_invalid", "整理方式无效");
    const EvidencePack pack = db.with_db([&](Connection& c) { return get_kol_analysis_context(c, expert_id); });
    const Json input{{"evidence", evidence_pack_model_json(pack)},
                     {"expert_id", json_or_null(expert_id)},
                     {"local_time", local_rfc3339(unix_now())},
                     {"locale", locale.value_or("zh-CN")},
                     {"purpose", purpose}};
    auto answer = request_knowledge_answer(db, store, "kol_analysis", expert_organization_contract, input, pack,
                                           KnowledgeAnswerKind::expert_organization);
    // A string in the variant is the failure text; it ends the job before a draft exists.
    if (auto* failure = std::get_if<std::string>(&answer)) throw CommandError(*failure);
    const KnowledgeAnswer& reply = std::get<KnowledgeAnswer>(answer);
    const KolOutput output = expert_organization_output_or_fallback(reply.text, pack, reply.note);
    // Records may have been deleted while the model was answering; insert_kol_draft checks the
    // pack's sources again before it stores the row.
    const std::int64_t draft_id =
        db.with_db([&](Connection& c) { return insert_kol_draft(c, expert_id, purpose, output, pack); });
    return Json{{"draft_id", draft_id}, {"expert_id", json_or_null(expert_id)}};
}

}  // namespace qalo
