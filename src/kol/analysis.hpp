#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "util/json.hpp"

namespace qalo {

class CredentialStore;
class SharedConnection;

// The analysis job: the evidence under one hold of the database, one model call with
// none, then the answer (or a fallback keeping it) as a pending draft. Answers
// {draft_id, expert_id}; throws with the text that ends the job.
Json run_kol_analysis(SharedConnection& db, CredentialStore& store, std::optional<std::int64_t> expert_id,
                      std::string_view purpose, const std::optional<std::string>& locale);

}  // namespace qalo
