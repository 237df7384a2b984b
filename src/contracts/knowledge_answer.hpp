#pragma once
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "contracts/evidence.hpp"
#include "util/json.hpp"

// The one model call of the expert analysis and the workbench Q&A: the route, the key,
// the request with its output-limit recovery, and the check of the answer against the
// evidence it was written from. Blocking; holds the database only for the route.
namespace qalo {

class CredentialStore;
class SharedConnection;

enum class KnowledgeAnswerKind { expert_organization, workbench_answer };

struct KnowledgeAnswer {
    std::string text;
    std::optional<std::string> note;  // why the answer does not pass its check
};

// The answer with its check note, or the failure text (route, key, provider).
std::variant<KnowledgeAnswer, std::string> request_knowledge_answer(SharedConnection& db, CredentialStore& store,
                                                                    std::string_view route, std::string_view system,
                                                                    const Json& input, const EvidencePack& pack,
                                                                    KnowledgeAnswerKind kind);

// The note of an answer that fails its contract, or none.
std::optional<std::string> check_knowledge_answer(KnowledgeAnswerKind kind, std::string_view text,
                                                  const EvidencePack& pack, const Json& input);

}  // namespace qalo
