#pragma once
#include <cstdint>
#include <string>
#include <vector>

// What the answer contracts read of the evidence sent to the model: the permitted
// project ids and, of each source, its id, kind, record id, text and trust label.
namespace qalo {

inline constexpr std::string_view model_reading_trust = "model_reading";

struct Evidence {
    std::string id;  // a kind, a colon and a record id: "task:12"
    std::string kind;
    std::int64_t entity_id = 0;
    std::string text;
    std::string trust;
};

struct EvidencePack {
    std::vector<std::int64_t> scope_ids;
    std::vector<Evidence> sources;  // in pack order
};

}  // namespace qalo
