#pragma once
#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "util/relevance.hpp"

// Stable orderings applied to record lists before evidence snapshots keep only
// their first entries; equal entries keep their previous order.
namespace qalo {

// Entries carrying a `record` object: newest `updated_at` (else `created_at`, else 0) first.
template <typename JsonT>
void order_by_record_recency(std::vector<JsonT>& entries) {
    const auto key = [](const JsonT& entry) -> std::int64_t {
        const auto record = entry.find("record");
        if (record == entry.end() || !record->is_object()) return 0;
        for (const char* name : {"updated_at", "created_at"}) {
            const auto value = record->find(name);
            if (value != record->end() && value->is_number_integer()) return value->template get<std::int64_t>();
        }
        return 0;
    };
    std::stable_sort(entries.begin(), entries.end(), [&](const JsonT& a, const JsonT& b) { return key(a) > key(b); });
}

namespace detail {
template <typename Doc>
std::size_t document_hits(const std::vector<std::string>& tokens, const Doc& doc) {
    return count_token_hits(tokens, doc.relative_path + " " + doc.summary.value_or(""));
}
}  // namespace detail

// Documents with `relative_path` and optional `summary`: more query hits first.
template <typename Doc>
void order_documents_by_hits(std::vector<Doc>& docs, const std::string& query) {
    const std::vector<std::string> tokens = tokenize_query(query);
    std::vector<std::pair<std::size_t, Doc>> keyed;
    keyed.reserve(docs.size());
    for (auto& doc : docs) keyed.emplace_back(detail::document_hits(tokens, doc), std::move(doc));
    std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
    for (std::size_t i = 0; i < docs.size(); ++i) docs[i] = std::move(keyed[i].second);
}

// Index entries in a time window [start, end]: inside the window first, then more
// hits; `fully` adds summary present, newer extraction, newer access, path ascending.
template <typename Entry>
void order_document_entries(std::vector<Entry>& entries, const std::string& query, std::int64_t start,
                            std::int64_t end, bool fully = false) {
    // The keys beside a pointer: a large entry is moved once, not at every step of the sort.
    struct Keyed {
        bool inside;
        std::size_t hits;
        Entry* entry;
    };
    const std::vector<std::string> tokens = tokenize_query(query);
    std::vector<Keyed> keyed;
    keyed.reserve(entries.size());
    for (auto& entry : entries) {
        const bool inside = entry.modified_at >= start && entry.modified_at <= end;
        keyed.push_back({inside, detail::document_hits(tokens, entry), &entry});
    }
    std::stable_sort(keyed.begin(), keyed.end(), [fully](const Keyed& ka, const Keyed& kb) {
        if (ka.inside != kb.inside) return ka.inside;
        if (ka.hits != kb.hits) return ka.hits > kb.hits;
        if (!fully) return false;
        const Entry& a = *ka.entry;
        const Entry& b = *kb.entry;
        const bool a_summary = a.summary.has_value(), b_summary = b.summary.has_value();
        if (a_summary != b_summary) return a_summary;
        const auto extracted_a = a.last_extracted_at.value_or(0), extracted_b = b.last_extracted_at.value_or(0);
        if (extracted_a != extracted_b) return extracted_a > extracted_b;
        const auto accessed_a = a.last_accessed_at.value_or(0), accessed_b = b.last_accessed_at.value_or(0);
        if (accessed_a != accessed_b) return accessed_a > accessed_b;
        return a.relative_path < b.relative_path;
    });
    std::vector<Entry> sorted;
    sorted.reserve(entries.size());
    for (const Keyed& k : keyed) sorted.push_back(std::move(*k.entry));
    entries = std::move(sorted);
}

template <typename Entry>
void order_document_entries_fully(std::vector<Entry>& entries, const std::string& query, std::int64_t start,
                                  std::int64_t end) {
    order_document_entries(entries, query, start, end, true);
}

}  // namespace qalo
