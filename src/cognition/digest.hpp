#pragma once
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/json.hpp"

// Cognition digests: a bounded Markdown entry point to the whole workbench, one
// workspace or one work, rebuilt from the database; a fingerprint of the exact inputs
// decides whether the stored version changes. Nothing here is authoritative.
namespace qalo {

class Connection;

struct CognitionEntry {
    std::string scope_key;
    std::string fingerprint;
    std::int64_t version = 0;
    std::string markdown;
    std::string path;  // the written PROJECT.md; empty for a dry build
    std::uint64_t document_count = 0;
    std::uint64_t ready_count = 0;
    std::int64_t generated_at = 0;
    std::uint64_t unavailable_folders = 0;
};

Json to_json(const CognitionEntry& entry);

// Cuts applied to the digest and the document map.
inline constexpr std::size_t digest_cut_from = 16001;
inline constexpr std::size_t digest_kept_chars = 15800;
inline constexpr std::string_view digest_cut_notice = "\n\n（入口已截短；更多资料请按项目/目录查询详细文档地图。）\n";

// CR and LF become spaces, then the first n characters.
std::string single_line_prefix(std::string_view text, std::size_t n);

// Scope "global" (no id), "workspace" or "work" (id >= 1); anything else is the
// Migration error "认知范围无效". Starts no transaction: a persisting caller holds one.
CognitionEntry build_project_cognition(Connection& connection, std::string_view scope,
                                       std::optional<std::int64_t> id, bool persist);
// The build in persist mode inside its own BEGIN IMMEDIATE transaction.
CognitionEntry persist_project_cognition(Connection& connection, std::string_view scope,
                                         std::optional<std::int64_t> id);
// Digests persisted one after another as `persist_project_cognition` does, for a refresh
// or one snapshot: the folders are checked once and each folder's index is read once for
// the whole pass, so a folder changed meanwhile shows only in the next pass. A scope
// asked for again gives the entry it already built, as long as no other connection has
// written since: then its inputs and so its rebuild are the same. Another connection's
// write starts the pass afresh.
class CognitionPass {
public:
    explicit CognitionPass(Connection& connection);
    ~CognitionPass();
    CognitionPass(const CognitionPass&) = delete;
    CognitionPass& operator=(const CognitionPass&) = delete;
    CognitionEntry persist(std::string_view scope, std::optional<std::int64_t> id);
    // What `refresh_all_cognition` rebuilds, in this pass. The unchanged digests write
    // no row: their cache records go in one transaction at the end.
    void refresh_all();

private:
    // `held`, when given, collects the cache records of unchanged digests (a refresh's).
    struct Held;
    CognitionEntry take(std::string_view scope, std::optional<std::int64_t> id, Held* held);

    struct State;
    Connection& connection_;
    std::unique_ptr<State> state_;
};

// Global, every workspace in id order, every work newest first; the first failure
// stops it. A workspace whose folder is refused is left out with its warning.
void refresh_all_cognition(Connection& connection);

// The dry build, then the folders a refresh job rescans: none meaning all.
std::optional<std::vector<std::int64_t>> refresh_project_cognition(Connection& connection,
                                                                   std::string_view scope,
                                                                   std::optional<std::int64_t> id);

// Drops the lines of closed items ("task", "waiting", "calendar" with an id), of done
// or resolved ones, and, when asked, the progress lines. `section` carries the kind of
// the heading last seen between calls.
struct DigestLineFilter {
    std::set<std::pair<std::string, std::int64_t>> closed;
    bool drop_progress = false;
    std::optional<std::string> section;
};
bool keep_digest_line(std::string_view line, DigestLineFilter& filter);

}  // namespace qalo
