#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "contracts/workbench_answer.hpp"
#include "util/json.hpp"

// Q&A sessions and their turns: at most one turn of a session waiting or running,
// every read of a turn showing where its evidence lives now.
namespace qalo {

class Connection;

struct SessionInput {
    std::string title;
    std::vector<std::int64_t> scope;
    std::optional<std::int64_t> expert_id;
};

struct QuestionInput {
    std::int64_t session_id = 0;
    std::string question;
    std::vector<std::int64_t> scope;
    std::optional<std::int64_t> expert_id;
};

inline constexpr std::string_view qa_document_owner = "qa_turn";

Json store_qa_session(Connection& connection, const SessionInput& input);
Json query_qa_sessions(Connection& connection);
Json store_qa_question(Connection& connection, const QuestionInput& input);
// The session's turns, each with its readable answer under "document" when stored.
Json query_qa_turns(Connection& connection, std::int64_t session_id);
void remove_qa_session(Connection& connection, std::int64_t session_id);
Json get_qa_turn(Connection& connection, std::int64_t turn_id);

// The answering steps, each on the caller's connection.
Json claim_qa_turn(Connection& connection, std::int64_t turn_id);
void store_qa_evidence(Connection& connection, std::int64_t turn_id, const EvidencePack& pack);
// At most the 10 newest earlier completed turns asked in the same scope, oldest first.
Json get_qa_history(Connection& connection, const Json& turn);
using QaOutcome = std::variant<Answer, std::string>;  // an answer, or a failure text
void store_qa_answer(Connection& connection, std::int64_t turn_id, const QaOutcome& outcome);

AiDocument build_qa_answer_document(const Answer& answer, std::string_view question);

}  // namespace qalo
