#include "qa/answering.hpp"

#include <filesystem>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "contracts/knowledge_answer.hpp"
#include "contracts/workbench_answer.hpp"
#include "db/connection.hpp"
#include "db/connection_pool.hpp"
#include "db/shared_connection.hpp"
#include "knowledge/evidence_pack.hpp"
#include "qa/collection.hpp"
#include "qa/source_view.hpp"
#include "qa/turns.hpp"
#include "storage/paths.hpp"
#include "util/coded_error.hpp"
#include "util/command_error.hpp"
#include "util/json_reader.hpp"
#include "util/local_time.hpp"
#include "util/log.hpp"
#include "util/time.hpp"
#include "util/user_message.hpp"

namespace qalo {
namespace {

// A failure of one step, as the job and the turn show it.
class StepFailure : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

template <typename F>
auto step(F&& work) -> decltype(work()) {
    try {
        return work();
    } catch (const StepFailure&) {
        throw;
    } catch (const std::exception& e) {
        throw StepFailure(e.what());
    }
}

std::vector<std::int64_t> scope_ids_of(const Json& turn) {
    const auto scope = turn.find("scope_json");
    if (scope == turn.end() || !scope->is_string()) throw StepFailure("问答范围损坏");
    const Json ids = Json::parse(scope->get<std::string>(), nullptr, false);
    if (!ids.is_array()) throw StepFailure("问答范围损坏");
    std::vector<std::int64_t> out;
    for (const Json& id : ids) {
        const auto value = json_int64(id);
        if (!value) throw StepFailure("问答范围损坏");
        out.push_back(*value);
    }
    return out;
}

// The evidence of questions is read on connections of its own, kept open between
// questions; a few at most, as few questions run at once.
ConnectionPool& evidence_connections() {
    static ConnectionPool connections(2, open_database);
    return connections;
}

EvidencePack collect(const std::vector<std::int64_t>& ids, const std::string& retrieval,
                     std::optional<std::int64_t> expert, bool scoped) {
    try {
        const std::filesystem::path path = database_path();
        Connection connection = evidence_connections().take(path);
        EvidencePack pack = collect_knowledge_evidence(connection, ids, RetrievalQuery(retrieval), expert, scoped);
        // Only a connection that came through a whole build is kept.
        evidence_connections().give_back(path, std::move(connection));
        return pack;
    } catch (const Refusal& e) {
        throw StepFailure(e.message());
    } catch (const DbError& e) {
        throw StepFailure(e.what());
    } catch (const std::exception& e) {
        log_line(std::string("[qa] evidence task lost: ") + e.what());
        throw StepFailure("证据检索任务中断");
    }
}

// Members in ascending byte order of their names, as every object of the input.
Json model_input(const EvidencePack& pack, const Json& history, const std::string& locale, const std::string& question) {
    Json sorted_history = Json::array();
    for (const Json& entry : history) {
        sorted_history.push_back(
            Json{{"answer_json", entry["answer_json"]}, {"created_at", entry["created_at"]}, {"question", entry["question"]}});
    }
    Json input = Json::object();
    input["evidence"] = evidence_pack_model_view(pack);
    input["history_context_only"] = std::move(sorted_history);
    input["local_time"] = local_rfc3339(unix_now());
    input["locale"] = locale;
    input["question"] = question;
    return input;
}

Answer answer_for(SharedConnection& db, CredentialStore& store, const Json& turn, std::int64_t turn_id,
                  const std::string& locale) {
    const std::vector<std::int64_t> ids = scope_ids_of(turn);
    const Json history = step([&] { return db.with_db([&](Connection& c) { return get_qa_history(c, turn); }); });
    const auto question = turn.find("question");
    if (question == turn.end() || !question->is_string()) throw StepFailure("问题不存在");
    const std::string text = question->get<std::string>();
    const std::string previous =
        history.empty() || !history.back()["question"].is_string() ? "" : history.back()["question"].get<std::string>();
    const std::string retrieval = previous + " " + text;
    const auto expert = json_int64(turn.value("expert_id", Json(nullptr)));
    const bool scoped = json_int64(turn.value("expert_scoped", Json(0))).value_or(0) == 1;

    const EvidencePack pack = collect(ids, retrieval, expert, scoped);
    step([&] {
        db.with_db([&](Connection& c) {
            const RelaxedSync relaxed(c);  // as the claim, see run_ask_workbench
            store_qa_evidence(c, turn_id, pack);
        });
    });

    auto reply = request_knowledge_answer(db, store, "workbench_qa", workbench_answer_contract,
                                          model_input(pack, history, locale, text), pack,
                                          KnowledgeAnswerKind::workbench_answer);
    if (auto* failure = std::get_if<std::string>(&reply)) throw StepFailure(*failure);
    const KnowledgeAnswer& answer = std::get<KnowledgeAnswer>(reply);
    return workbench_answer_or_fallback(answer.text, pack, answer.note);
}

void store_outcome(SharedConnection& db, std::int64_t turn_id, const QaOutcome& outcome) {
    db.with_db([&](Connection& c) { store_qa_answer(c, turn_id, outcome); });
}

}  // namespace

// The claim and the evidence are steps on the way to the answer, whose commit waits for
// the disk (and so makes them durable too): a crash that loses them leaves a turn that
// the start-up recovery marks interrupted either way, so they do not wait themselves.
Json run_ask_workbench(SharedConnection& db, CredentialStore& store, std::int64_t turn_id,
                       const std::optional<std::string>& locale) {
    const Json turn = run_db(db, [&](Connection& c) { return get_qa_turn(c, turn_id); });
    if (turn.value("status", Json("")) == "completed") return turn;
    const Json claimed = run_db(db, [&](Connection& c) {
        const RelaxedSync relaxed(c);
        return claim_qa_turn(c, turn_id);
    });

    QaOutcome outcome;
    try {
        outcome = answer_for(db, store, claimed, turn_id, locale.value_or("zh-CN"));
    } catch (const StepFailure& e) {
        outcome = user_failure(e, "qa").text;  // the turn shows it as the job does
    }
    try {
        store_outcome(db, turn_id, outcome);
    } catch (const std::exception& e) {
        const std::string error = user_failure(e, "qa").text;
        if (std::holds_alternative<Answer>(outcome)) {
            // An answer that cannot be stored must not leave the turn running, or the
            // session takes no new question until the next start.
            try {
                store_outcome(db, turn_id, error);
            } catch (const std::exception&) {
                // The start-up recovery still finds the turn.
            }
        }
        throw CommandError(error);
    }
    if (const auto* failure = std::get_if<std::string>(&outcome)) throw CommandError(*failure);
    return run_db(db, [&](Connection& c) { return get_qa_turn(c, turn_id); });
}

}  // namespace qalo
