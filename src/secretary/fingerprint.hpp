#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qalo {

class Connection;

// Lookups that every fingerprint of one read-only stretch of a transaction shares: the
// scopes of the clinical links and of the inbox items captured against a record. Valid
// only while no record, capture or proposal scope row changes; a null cache reads afresh.
struct ScopeLookupCache {
    struct Link {
        std::string entity_kind;
        std::int64_t entity_id = 0;
        std::int64_t clinical_work_id = 0;
        std::optional<std::string> scope;
    };
    std::optional<std::vector<Link>> clinical_links;
    std::optional<std::vector<std::pair<std::int64_t, std::string>>> captured_inbox;
    std::optional<std::string> loose_fingerprint;
};

// The compact JSON document of a scope's content (sections {"rows", "table"}): the
// records of the seven record tables it selects, for a work or "loose" the expert notes
// and reviewed insights, its closed decisions and its clinically linked records.
// `extended` false is the earlier form, kept only to recognise old baselines.
std::string scope_fingerprint_document(Connection& connection, std::string_view scope, bool extended,
                                       ScopeLookupCache* cache = nullptr);

// SHA-256 of that document, 64 lower-case hexadecimal digits.
std::string scope_fingerprint(Connection& connection, std::string_view scope, bool extended,
                              ScopeLookupCache* cache = nullptr);

// scope_fingerprint of each scope, in the order given; the work scopes' rows are read one
// pass per table for all of them.
std::vector<std::string> scope_fingerprints(Connection& connection, const std::vector<std::string>& scopes,
                                            bool extended, ScopeLookupCache* cache = nullptr);

}  // namespace qalo
