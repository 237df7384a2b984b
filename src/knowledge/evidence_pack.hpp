#pragma once
#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "util/json.hpp"
#include "util/relevance.hpp"

// Knowledge sources: one record turned into a short, hashed, citable text with a stable
// id, and the bounded bundle of them that one model request sees.
namespace qalo {

// The members the answer contracts read come first, so that a source can be written
// as {id, kind, entity_id, text, trust}; the stored JSON has its own member order.
struct Evidence {
    std::string id;  // the kind, a colon and the record id: "task:12"
    std::string kind;
    std::int64_t entity_id = 0;
    std::string text;
    std::string trust;
    std::string title;
    std::int64_t timestamp = 0;
    std::string hash;               // SHA-256 hex of text
    std::optional<Json> location;   // an object; see locate_knowledge_source
    std::uint8_t priority = 0;      // 3, 2 or 0
};
using KnowledgeSource = Evidence;

struct EvidencePack {
    std::vector<std::int64_t> scope_ids;  // ascending, no repeats; empty for the whole workbench
    std::vector<Evidence> sources;        // best first
    std::int64_t as_of = 0;
    std::map<std::string, std::uint64_t> counts;
    std::uint64_t omitted = 0;
    std::vector<std::string> notes;
};

// The one constructor of sources: the row as canonical compact JSON (cut to a relevant
// excerpt of 2,200 characters for the question), its id, title, time, hash and
// priority. Pure; never fails.
Evidence make_knowledge_source(std::string_view kind, const Json& row, std::string_view trust,
                               std::string_view question);
Evidence make_knowledge_source(std::string_view kind, const Json& row, std::string_view trust,
                               const RetrievalQuery& query);

// The priority rule: 3 for user decisions, 2 for works, experts and open tasks,
// waiting items and follow-ups, else 0.
std::uint8_t knowledge_source_priority(std::string_view kind, std::string_view trust, const Json& row);
// The same for a row whose `status` member is this text, or none (nullptr).
std::uint8_t knowledge_source_priority(std::string_view kind, std::string_view trust, const std::string* status);

// The parts of make_knowledge_source, for ranking rows before they become sources: the
// text of a row's canonical JSON, its id, and the members its time is read from (the
// first that holds an integer).
std::string knowledge_source_text(std::string_view canonical_row, const RetrievalQuery& query);
std::string knowledge_source_id(std::string_view kind, std::int64_t entity_id);
inline constexpr std::array<std::string_view, 5> knowledge_source_time_keys = {"updated_at", "occurred_at", "timestamp",
                                                                               "created_at", "generated_at"};

// Ranks by priority, question hits and time (stable), drops repeated ids, keeps what
// fits the budget and counts the rest as omitted; notes any omission.
void trim_evidence_pack(EvidencePack& pack, const RetrievalQuery& query, std::size_t max_sources,
                        std::size_t max_chars);
inline void trim_evidence_pack(EvidencePack& pack, std::string_view question, std::size_t max_sources,
                               std::size_t max_chars) {
    trim_evidence_pack(pack, RetrievalQuery(question), max_sources, max_chars);
}

// The stored text: compact, members in declared order, counts and locations sorted.
std::string evidence_pack_text(const EvidencePack& pack);

// The pack inside a model input: every object's members in ascending byte order.
Json evidence_pack_model_json(const EvidencePack& pack);

// Reads a stored text (an object, or an array of the six values in order). Unknown
// keys are skipped; missing, repeated or mistyped ones throw JsonReadError.
EvidencePack read_evidence_pack(std::string_view text);

}  // namespace qalo
