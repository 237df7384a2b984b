/*
 * Keeps Q&A sessions and moves each turn through its states in the database. A question is stored
 * as a turn, `claim_qa_turn` sets it running, `store_qa_evidence` and `store_qa_answer` write to
 * it only while it runs, and the latter ends it as completed or failed; a failed turn can be
 * claimed again. The status conditions inside the UPDATE statements hold these steps together, so
 * a late write to a turn that has moved on changes nothing. An expert's removal is checked again
 * at each step that carries the answer forward.
 */
#include "qa/turns.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "contracts/readable_documents.hpp"
#include "db/connection.hpp"
#include "db/json_rows.hpp"
#include "knowledge/evidence_pack.hpp"
#include "knowledge/source_location.hpp"
#include "knowledge/deleted_sources.hpp"
#include "qa/scope.hpp"
#include "util/json_reader.hpp"
#include "util/time.hpp"
#include "util/utf8.hpp"
#include "util/coded_error.hpp"

namespace qalo {
namespace {

// A turn without stored evidence passes the NOT EXISTS, since json_each over NULL yields no rows.
// `expert_id IS ?4` lets NULL match NULL, which `=` would not. The descending order makes LIMIT
// keep the newest ten, so the caller has to reverse them.
constexpr std::string_view history_sql =
    "SELECT question,answer_json,created_at FROM qa_turns WHERE NOT EXISTS(SELECT 1 FROM "
    "json_each(qa_turns.evidence_json,'$.sources') s WHERE json_extract(s.value,'$.trust')='deleted') AND "
    "session_id=?1 AND id<?2 AND scope_json=?3 AND expert_id IS ?4 AND expert_scoped=?5 AND status='completed' "
    "ORDER BY id DESC LIMIT 10";

// The history query compares this text for equality. Resolved ids come sorted and without repeats,
// so picking 7,3 or 3,7 gives the same "[3,7]"; unsorted ids would split one scope into several.
std::string scope_text(const std::vector<std::int64_t>& ids) { return Json(ids).dump(); }

SqlParam optional_param(const std::optional<std::int64_t>& value) {
    return value ? SqlParam(*value) : SqlParam(nullptr);
}

std::optional<std::int64_t> int_field(const Json& row, std::string_view key) {
    const auto found = row.find(key);
    return found == row.end() ? std::nullopt : json_int64(*found);
}

// Refreshes the locations of a row's stored pack; a text that does not read is left.
void refresh_row_evidence(Connection& connection, Json& row) {
    const auto found = row.find("evidence_json");
    if (found == row.end() || !found->is_string()) return;
    EvidencePack pack;
    try {
        pack = read_evidence_pack(found->get<std::string>());
    } catch (const JsonReadError&) {
        return;
    }
    // The refreshed pack replaces the text in the row being returned; no UPDATE here writes it
    // back to the turn.
    refresh_evidence_locations(connection, pack);
    *found = evidence_pack_text(pack);
}

// `expert_scoped` stays 1 when the expert id is gone, which tells a turn that lost its expert from
// one that never had any. Callers run this inside their write transaction, so the expert can't
// disappear between the check and the write. A turn id with no row passes.
void ensure_turn_expert_present(Connection& connection, std::int64_t turn_id) {
    const bool lost = connection
                          .query_int("SELECT EXISTS(SELECT 1 FROM qa_turns t WHERE t.id=?1 AND t.expert_scoped=1 AND "
                                     "(t.expert_id IS NULL OR NOT EXISTS(SELECT 1 FROM kol_experts e WHERE "
                                     "e.id=t.expert_id)))",
                                     turn_id)
                          .value_or(0) != 0;
    if (lost) throw DbError::not_found("专家范围已删除，不能继续该轮");
}

readable::Statement statement_of(const std::string& text, Basis basis, const std::vector<Citation>& citations) {
    return readable::Statement{text, basis, citations};
}

// Matches the exact spelling only: "Fact" or an empty text becomes unknown rather than an error.
Basis exact_basis(std::string_view basis) {
    if (basis == "fact") return Basis::fact;
    if (basis == "inference") return Basis::inference;
    if (basis == "suggestion") return Basis::suggestion;
    return Basis::unknown;
}

}  // namespace

Json store_qa_session(Connection& connection, const SessionInput& input) {
    const KnowledgeScope scope = resolve_knowledge_scope(connection, input.scope, input.expert_id);
    std::string title(take_chars(trim_white_space(input.title), 120));
    if (title.empty()) title = "新会话";
    // ?3 fills both created_at and updated_at, so a new session starts with equal times and sorts
    // by its creation until a question is asked.
    connection.execute(
        "INSERT INTO qa_sessions(title,scope_json,created_at,updated_at,expert_id,expert_scoped,expert_label) "
        "VALUES(?1,?2,?3,?3,?4,?5,?6)",
        title, scope_text(scope.work_ids), unix_now(), input.expert_id, input.expert_id ? 1 : 0, scope.expert_name);
    return query_json_rows(connection, "SELECT * FROM qa_sessions WHERE id=?1", {connection.last_insert_rowid()}).at(0);
}

Json query_qa_sessions(Connection& connection) {
    return Json(query_json_rows(connection, "SELECT * FROM qa_sessions ORDER BY updated_at DESC,id DESC"));
}

Json store_qa_question(Connection& connection, const QuestionInput& input) {
    const std::string_view question = trim_white_space(input.question);
    // Emptiness is judged after trimming, length before it: 5990 characters followed by 20 spaces
    // count as 6010 and are refused.
    if (question.empty() || char_count(input.question) > 6000) throw Refusal("qa.question_invalid", "请输入问题（最多 6000 字）");
    // The write lock is taken before the first read, so two questions for one session can't both
    // find no open turn and both be inserted.
    WriteTransaction transaction = begin_immediate(connection);
    const auto sessions = query_json_rows(connection, "SELECT * FROM qa_sessions WHERE id=?1", {input.session_id});
    if (sessions.empty()) throw DbError::not_found("会话");
    const Json& session = sessions.front();
    const auto session_expert = int_field(session, "expert_id");
    const bool scoped = int_field(session, "expert_scoped").value_or(0) == 1;
    // The question must name exactly the session's expert: a session with expert 5 refuses both 6
    // and none, and one without an expert refuses any. The last condition covers a session whose
    // expert id was lost: it takes no further questions, with or without an expert.
    if ((session_expert && input.expert_id != session_expert) || (!session_expert && input.expert_id) ||
        (scoped && !input.expert_id)) {
        throw Refusal("qa.expert_scope_mismatch", "专家范围与会话不一致或已失效，请选择正确会话");
    }
    const KnowledgeScope scope = resolve_knowledge_scope(connection, input.scope, input.expert_id);
    if (connection
            .query_int("SELECT EXISTS(SELECT 1 FROM qa_turns WHERE session_id=?1 AND status IN ('pending','running'))",
                       input.session_id)
            .value_or(0) != 0) {
        throw Refusal("qa.round_in_progress", "当前会话还有一轮处理中，请等待或重试该轮");
    }
    const std::string scope_json = scope_text(scope.work_ids);
    const std::int64_t now = unix_now();
    connection.execute(
        "INSERT INTO qa_turns(session_id,question,scope_json,created_at,expert_id,expert_scoped,expert_label) "
        "VALUES(?1,?2,?3,?4,?5,?6,?7)",
        input.session_id, std::string(question), scope_json, now, input.expert_id, input.expert_id ? 1 : 0,
        scope.expert_name);
    const std::int64_t turn_id = connection.last_insert_rowid();
    // The count runs after the insert, so 1 means this is the session's first question, whose
    // opening 60 characters then replace the title. The session also takes over the question's
    // scope and moves to the top of the list.
    connection.execute(
        "UPDATE qa_sessions SET scope_json=?1,updated_at=?2,title=CASE WHEN (SELECT COUNT(*) FROM qa_turns WHERE "
        "session_id=?3)=1 THEN ?4 ELSE title END WHERE id=?3",
        scope_json, now, input.session_id, std::string(take_chars(question, 60)));
    commit_transaction(transaction);
    return get_qa_turn(connection, turn_id);
}

Json query_qa_turns(Connection& connection, std::int64_t session_id) {
    std::vector<Json> rows = query_json_rows(connection, "SELECT * FROM qa_turns WHERE session_id=?1 ORDER BY id", {session_id});
    for (Json& row : rows) {
        refresh_row_evidence(connection, row);
        const auto id = int_field(row, "id");
        if (!id) continue;
        // An unreadable stored document comes back marked rather than failing the list.
        if (const auto stored = find_readable_document(connection, qa_document_owner, std::to_string(*id))) {
            row["document"] = to_json(*stored);
        }
    }
    return Json(std::move(rows));
}

void remove_qa_session(Connection& connection, std::int64_t session_id) {
    WriteTransaction transaction = begin_immediate(connection);
    if (connection.query_int("SELECT EXISTS(SELECT 1 FROM qa_turns WHERE session_id=?1 AND status='running')", session_id)
            .value_or(0) != 0) {
        throw Refusal("qa.session_busy", "会话仍在处理，完成后可删除");
    }
    // Documents go first, because their owner ids are found through the session's turns. The ids
    // are cast since owner_id holds them as text.
    connection.execute(
        "DELETE FROM ai_readable_documents WHERE owner_kind='qa_turn' AND owner_id IN (SELECT CAST(id AS TEXT) FROM "
        "qa_turns WHERE session_id=?1)",
        session_id);
    connection.execute("DELETE FROM qa_sessions WHERE id=?1", session_id);
    commit_transaction(transaction);
}

Json get_qa_turn(Connection& connection, std::int64_t turn_id) {
    std::vector<Json> rows = query_json_rows(connection, "SELECT * FROM qa_turns WHERE id=?1", {turn_id});
    if (rows.empty()) throw DbError::not_found("问答轮次");
    refresh_row_evidence(connection, rows.front());
    return std::move(rows.front());
}

Json claim_qa_turn(Connection& connection, std::int64_t turn_id) {
    const Json turn = get_qa_turn(connection, turn_id);
    if (int_field(turn, "expert_scoped").value_or(0) == 1) {
        const auto expert = int_field(turn, "expert_id");
        if (!expert) throw DbError::not_found("专家范围已删除，无法继续该轮");
        // Called for its checks alone, with the result dropped: it throws when the expert no
        // longer exists or the linked works fail validation, before the turn is set running.
        resolve_knowledge_scope(connection, {}, expert);
    }
    // Test and change are one statement, so of two callers claiming the same turn one changes a
    // row and the other gets 0 and is refused. A retry also clears the earlier error.
    const int changed = connection.execute(
        "UPDATE qa_turns SET status='running',error=NULL WHERE id=?1 AND status IN ('pending','failed','interrupted')",
        turn_id);
    if (changed != 1) throw Refusal("qa.round_not_retryable", "该轮正在处理或已经完成");
    return get_qa_turn(connection, turn_id);
}

void store_qa_evidence(Connection& connection, std::int64_t turn_id, const EvidencePack& pack) {
    WriteTransaction transaction = begin_immediate(connection);
    ensure_turn_expert_present(connection, turn_id);
    const std::string text = evidence_pack_text(pack);
    // Checked under the same write lock as the update, so no source can be marked deleted between
    // the two.
    ensure_sources_not_deleted(connection, Json::parse(text));
    connection.execute("UPDATE qa_turns SET evidence_json=?1 WHERE id=?2 AND status='running'", text, turn_id);
    commit_transaction(transaction);
}

Json get_qa_history(Connection& connection, const Json& turn) {
    const auto expert = int_field(turn, "expert_id");
    const std::int64_t scoped = int_field(turn, "expert_scoped").value_or(0);
    // Without this, the NULL expert would match earlier turns that had lost their expert too.
    if (scoped == 1 && !expert) return Json::array();
    const auto scope = turn.find("scope_json");
    std::vector<Json> rows = query_json_rows(
        connection, history_sql,
        {int_field(turn, "session_id").value_or(0), int_field(turn, "id").value_or(0),
         scope != turn.end() && scope->is_string() ? SqlParam(scope->get<std::string>()) : SqlParam(nullptr),
         optional_param(expert), scoped});
    Json out = Json::array();
    // Rows arrive newest first; walking them backwards turns ids 9,8,5 into 5,8,9.
    for (auto it = rows.rbegin(); it != rows.rend(); ++it) {
        Json entry = std::move(*it);
        for (const char* key : {"question", "answer_json"}) {
            // A long answer_json is cut in the middle of its JSON, so the entry is text to read,
            // not to parse.
            if (entry[key].is_string()) entry[key] = std::string(take_chars(entry[key].get<std::string>(), 2400));
        }
        out.push_back(std::move(entry));
    }
    return out;
}

void store_qa_answer(Connection& connection, std::int64_t turn_id, const QaOutcome& outcome) {
    WriteTransaction transaction = begin_immediate(connection);
    std::string status = "failed";
    std::optional<std::string> answer_json;
    std::optional<std::string> error;
    // A failure skips the expert check, so a turn whose expert was deleted can still be closed as
    // failed.
    if (const auto* failure = std::get_if<std::string>(&outcome)) {
        error = std::string(take_chars(*failure, 1000));
    } else {
        const Answer& answer = std::get<Answer>(outcome);
        ensure_turn_expert_present(connection, turn_id);
        // Reading the question doubles as the running check: with no row, neither document nor
        // answer is stored.
        const auto question = connection.query_text("SELECT question FROM qa_turns WHERE id=?1 AND status='running'", turn_id);
        if (!question) {
            commit_transaction(transaction);
            return;
        }
        // Saved in the same transaction as the status below, so a turn doesn't show as completed
        // before its document exists.
        save_readable_document(connection, qa_document_owner, std::to_string(turn_id),
                               build_qa_answer_document(answer, *question), "", "qalo-secretary-v11-capture-insight",
                               "configured workbench model");
        status = "completed";
        answer_json = to_json(answer).dump();
    }
    connection.execute(
        "UPDATE qa_turns SET status=?1,answer_json=?2,error=?3,finished_at=?4 WHERE id=?5 AND status='running'", status,
        answer_json, error, unix_now(), turn_id);
    commit_transaction(transaction);
}

AiDocument build_qa_answer_document(const Answer& answer, std::string_view question) {
    // A document that came with the answer is used as it is; the rest builds one from claims and
    // gaps.
    if (answer.document) return *answer.document;
    AiDocument document;
    document.schema_version = std::string(readable_schema_version);
    document.title = std::string(trim_white_space(question));
    if (document.title.empty()) document.title = "工作台回答";
    if (!answer.claims.empty()) {
        Section section{"回答", {}};
        for (const Claim& claim : answer.claims) {
            section.blocks.emplace_back(readable::Paragraph{statement_of(claim.text, exact_basis(claim.basis), claim.citations)});
        }
        document.sections.push_back(std::move(section));
    }
    if (!answer.gaps.empty()) {
        readable::Bullets bullets;
        // Gaps carry no citations and an unknown basis, as they state what is missing. An answer
        // with neither claims nor gaps gives a document with a title and no sections.
        for (const std::string& gap : answer.gaps) bullets.items.push_back(statement_of(gap, Basis::unknown, {}));
        document.sections.push_back(Section{"尚待补充", {std::move(bullets)}});
    }
    return document;
}

}  // namespace qalo
