/*
 * Derives a snapshot's reading figures from the documents already placed in it. The unavailable
 * counter is settled first, then each document is classified by whether it has text and whether it
 * is marked truncated. The copy of `truncated` is made last, so it already carries the adjusted
 * counter.
 */
#include "analysis/coverage.hpp"

#include <nlohmann/json.hpp>

#include "analysis/snapshot.hpp"

namespace qalo {

void summarize_document_coverage(AnalysisSnapshot& snapshot) {
    if (!snapshot.source_counts.is_object()) snapshot.source_counts = Json::object();
    Json& counts = snapshot.source_counts;
    const auto unavailable_list = counts.find("unavailable_documents");
    const std::uint32_t unavailable =
        unavailable_list != counts.end() && unavailable_list->is_array()
            ? static_cast<std::uint32_t>(unavailable_list->size())
            : 0;
    counts["documents_unavailable"] = unavailable;
    if (unavailable > 0) {
        snapshot.truncated["document_unavailable"] = unavailable;
    } else {
        snapshot.truncated.erase("document_unavailable");
    }
    std::uint32_t read = 0, excerpted = 0, unread = 0;
    Json coverage = Json::array();
    for (const AnalysisDocument& document : snapshot.documents) {
        // With neither text nor the truncated mark a document stays "indexed" and enters none of
        // the three counters.
        const char* status = "indexed";
        if (document.selected_text) {
            ++read;
            status = document.truncated ? "excerpt" : "read";
            // An excerpt counts as read too: two whole texts and one cut give 3 read and 1
            // excerpted.
            if (document.truncated) ++excerpted;
        } else if (document.truncated) {
            ++unread;
            status = "unread";
        }
        coverage.push_back(
            Json{{"path", document.relative_path}, {"status", status}, {"workspace_id", document.workspace_id}});
    }
    counts["documents_read"] = read;
    counts["documents_excerpted"] = excerpted;
    counts["documents_unread"] = unread;
    const auto metadata = snapshot.truncated.find("document_metadata");
    counts["documents_metadata_omitted"] = metadata == snapshot.truncated.end() ? 0u : metadata->second;
    counts["document_coverage"] = std::move(coverage);
    counts["truncated"] = to_json(snapshot.truncated);
}

}  // namespace qalo
