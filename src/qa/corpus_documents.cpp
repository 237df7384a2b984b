/*
 * Turns the indexed documents of the workspaces in scope into evidence in two passes. The first
 * checks each index entry against its workspace root and scores it by the question's tokens, using
 * only what the index holds. The second reads text for the best-ranked entries alone, from the
 * extraction cache while it still matches the file and otherwise by extracting anew. Both passes
 * write their counts into the caller's pack, while the sources themselves are returned.
 */
#include "qa/corpus_documents.hpp"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <sys/stat.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "db/connection.hpp"
#include "db/json_rows.hpp"
#include "materials/extract.hpp"
#include "storage/paths.hpp"
#include "util/hash.hpp"
#include "util/json_reader.hpp"
#include "util/json_text.hpp"
#include "util/relevance.hpp"
#include "workspace/document_index_store.hpp"

namespace qalo {
namespace {

// The note at the end of the selection spells this number out in its text, so the two must change
// together.
constexpr std::size_t max_documents = 24;

// Resolves symlinks and dot segments against the disk, so a path that does not exist gives none,
// as an empty one does.
std::optional<std::filesystem::path> canonical_path(const std::string& text) {
    if (text.empty()) return std::nullopt;
    std::error_code error;
    auto path = std::filesystem::canonical(text, error);
    if (error) return std::nullopt;
    return path;
}

// Compares whole components, not characters: /a/bc is not within /a/b, though the string begins
// alike. The root counts as within itself. Both paths must be canonical already, since a ".."
// would be compared as a plain name.
bool lies_within(const std::filesystem::path& path, const std::filesystem::path& root) {
    auto p = path.begin();
    for (auto r = root.begin(); r != root.end(); ++r, ++p) {
        if (p == path.end() || *p != *r) return false;
    }
    return true;
}


// `object` is scored first without an excerpt, then gains one and becomes the source's text.
struct Candidate {
    DocumentIndexEntry entry;
    Json object;
    std::size_t hits = 0;
};

// None means only that the cache cannot serve, because of no entry, a changed file or a failed
// read; the caller then extracts.
std::optional<std::string> cached_text(const DocumentIndexEntry& entry) {
    struct stat info {};
    if (!entry.cache_rel_path || ::stat(entry.path.c_str(), &info) != 0) return std::nullopt;
    // The same time the indexer records: whole seconds, 0 before 1970.
    const std::int64_t modified = info.st_mtim.tv_sec < 0 ? 0 : static_cast<std::int64_t>(info.st_mtim.tv_sec);
    // A differing size or time means the file changed after indexing, so its cached text is stale.
    if (static_cast<std::int64_t>(info.st_size) != entry.size || modified != entry.modified_at) return std::nullopt;
    try {
        std::ifstream in(resolve_cache_path(*entry.cache_rel_path), std::ios::binary);
        if (!in) return std::nullopt;
        std::ostringstream text;
        text << in.rdbuf();
        if (in.bad()) return std::nullopt;
        return std::move(text).str();
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

std::optional<std::string> document_text(const DocumentIndexEntry& entry) {
    if (auto text = cached_text(entry)) return text;
    ExtractedText extracted = extract_document_text(entry.path);
    if (extracted.status != ExtractStatus::ready) return std::nullopt;
    return std::move(extracted.text);
}

}  // namespace

std::vector<Evidence> select_document_sources(Connection& connection, EvidencePack& pack, const std::string& scope,
                                              const RetrievalQuery& query) {
    std::vector<Evidence> sources;
    // DISTINCT keeps a workspace linked to several works from offering its documents twice.
    const auto workspaces = query_json_rows(
        connection,
        "SELECT DISTINCT w.id,w.root_path FROM workspaces w JOIN work_workspace_links l ON l.workspace_id=w.id WHERE "
        "w.enabled=1 AND (?1='[]' OR l.work_id IN (SELECT value FROM json_each(?1)))",
        {scope});
    std::vector<Candidate> candidates;
    for (const Json& workspace : workspaces) {
        const auto root_path = workspace.find("root_path");
        // A missing or non-text root becomes an empty path and so no root, which makes every
        // document of that workspace unavailable.
        const auto root = canonical_path(root_path != workspace.end() && root_path->is_string() ? root_path->get<std::string>()
                                                                                               : std::string());
        const std::int64_t workspace_id = json_int64(workspace["id"]).value_or(0);
        for (DocumentIndexEntry& entry : query_workspace_document_entries(connection, workspace_id)) {
            // Counted before the checks, so this total includes the unavailable ones.
            ++pack.counts["document"];
            const auto path = canonical_path(entry.path);
            if (!root || !path || !lies_within(*path, *root) || entry.extract_status != "ready") {
                ++pack.counts["document.unavailable"];
                continue;
            }
            Candidate candidate;
            candidate.object = Json::object();
            candidate.object["id"] = entry.id;
            candidate.object["relative_path"] = entry.relative_path;
            candidate.object["summary"] = entry.summary ? Json(*entry.summary) : Json(nullptr);
            candidate.object["modified_at"] = entry.modified_at;
            candidate.object["workspace_id"] = entry.workspace_id;
            // Scored before `entry` is moved away and before any excerpt exists, so ranking opens
            // no document.
            candidate.hits = count_token_hits(query.tokens, candidate.object.dump());
            candidate.entry = std::move(entry);
            candidates.push_back(std::move(candidate));
        }
    }
    // Ties in hits go to the newer file; full ties keep the order in which the index gave them.
    std::stable_sort(candidates.begin(), candidates.end(), [](const Candidate& a, const Candidate& b) {
        if (a.hits != b.hits) return a.hits > b.hits;
        return a.entry.modified_at > b.entry.modified_at;
    });
    // An unreadable document uses up its place: of 30 candidates with 2 unreadable among the first
    // 24, 22 become sources and 6 count as omitted.
    for (std::size_t i = 0; i < candidates.size() && i < max_documents; ++i) {
        Candidate& candidate = candidates[i];
        const auto text = document_text(candidate.entry);
        if (!text) {
            ++pack.counts["document.unavailable"];
            continue;
        }
        candidate.object["excerpt"] = select_relevant_excerpt(*text, query.tokens, 6000);
        candidate.object["read_at"] = pack.as_of;
        Evidence source = make_knowledge_source("document", candidate.object, "document_excerpt", query);
        // The excerpt is the point of the source; it is not cut again.
        source.text = canonical_json_text(candidate.object);
        // Must follow the replacement of the text, so that the hash matches what the source now
        // holds.
        source.hash = sha256_hex(source.text);
        sources.push_back(std::move(source));
    }
    if (candidates.size() > max_documents) {
        pack.omitted += candidates.size() - max_documents;
        pack.notes.push_back(fmt::format(
            "已定位 {} 个可读索引，本次按文件名/摘要相关性选择 24 个文件片段；可进一步指定文件名或关键词。",
            candidates.size()));
    }
    return sources;
}

}  // namespace qalo
