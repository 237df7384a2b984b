#pragma once
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "cognition/digest.hpp"
#include "storage/paths.hpp"
#include "workspace/workspace_store.hpp"

// A digest's text built from the database, and what a pass of several digests reads once.
namespace qalo::digest_detail {

// One row of a section statement: the owning work, the fingerprint input and the line.
struct SectionRow {
    std::optional<std::int64_t> work;
    std::string fingerprint;
    std::string line;
};
using SectionRows = std::vector<SectionRow>;

// The digest's sections of tasks, waiting items and calendar events.
inline constexpr std::size_t section_count = 3;

// The unfiltered section rows, the same for the global digest and every workspace's:
// read once and shared by the scopes built after in one pass.
class WholeSections {
public:
    const SectionRows& of(Connection& c, std::size_t section);

private:
    std::optional<SectionRows> rows_[section_count];
};

// One indexed document as the digests show it: its fingerprint input and its map line.
struct DocumentLine {
    std::int64_t id = 0;
    std::int64_t modified_at = 0;
    bool ready = false;
    std::string fingerprint;
    std::string line;
};

// Each folder's documents, read once and shared by the scopes built after in one pass.
class DocumentRows {
public:
    // Several folders not read yet come in one scan of the table: a search per folder
    // reads rows scattered over all of it.
    void read_ahead(Connection& c, const std::vector<std::int64_t>& workspace_ids);
    const std::vector<DocumentLine>& of(Connection& c, std::int64_t workspace_id);

private:
    std::map<std::int64_t, std::vector<DocumentLine>> folders_;
};

// What a pass of several digests learns once: the refused folders, whether each folder
// is there, and each folder's documents.
struct PassState {
    std::optional<std::vector<RefusedWorkspace>> refused;
    std::map<std::int64_t, bool> available;
    DocumentRows documents;
    WholeSections sections;
    std::optional<CheckedCacheRoot> cache;

    const CheckedCacheRoot& cache_root_of() {
        if (!cache) cache.emplace();
        return *cache;
    }

    const std::vector<RefusedWorkspace>& refused_of(Connection& c) {
        if (!refused) refused = refused_workspaces(c);
        return *refused;
    }
    bool is_available(const Workspace& workspace) {
        const auto [it, added] = available.try_emplace(workspace.id);
        if (added) it->second = is_directory(workspace.root_path);
        return it->second;
    }
};

// The stored digest's head: fingerprint, version, generation time.
using Head = std::tuple<std::string, std::int64_t, std::int64_t>;

std::optional<Head> read_head(Connection& c, const std::string& scope_key);

struct Built {
    CognitionEntry entry;
    std::string map;
    bool unchanged = false;
    std::optional<Head> head;  // as the build read it
};

Built build_entry(Connection& c, std::string_view scope_text, std::optional<std::int64_t> id, PassState* pass);

std::vector<std::int64_t> without_refused(std::vector<std::int64_t> ids,
                                          const std::vector<RefusedWorkspace>& refused);

}  // namespace qalo::digest_detail
