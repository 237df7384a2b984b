/*
 * Builds the cognition digest of a scope, writes it as two Markdown files under cognition/, and
 * stores it in cognition_entries. build_entry does the composing; the functions here decide when
 * to write and under which transaction. A single persist takes the write lock before building,
 * whereas a full refresh builds first and locks only for digests that changed. CognitionPass
 * shares one state across scopes, so a digest is built once per pass until another connection
 * commits. Cache records of unchanged digests gather in Held and are written at the end, even when
 * the refresh fails midway.
 */
#include "cognition/digest.hpp"

#include <map>
#include <tuple>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "cognition/digest_files.hpp"
#include "cognition/digest_text.hpp"
#include "db/connection.hpp"
#include "util/hash.hpp"
#include "util/log.hpp"
#include "works/works.hpp"
#include "workspace/workspace_store.hpp"

namespace qalo {

using namespace digest_detail;

Json to_json(const CognitionEntry& entry) {
    return Json{{"scope_key", entry.scope_key},
                {"fingerprint", entry.fingerprint},
                {"version", entry.version},
                {"markdown", entry.markdown},
                {"path", entry.path},
                {"document_count", entry.document_count},
                {"ready_count", entry.ready_count},
                {"generated_at", entry.generated_at},
                {"unavailable_folders", entry.unavailable_folders}};
}

namespace {

// Both files are written even for an unchanged digest; only the row is skipped. PROJECT.md goes
// with the entry's fingerprint, DOCUMENTS.md with a hash of its own text. A pass supplies its
// cache root for reuse. The entry is moved out, so built.entry is spent afterwards.
CognitionEntry write_built(Connection& c, Built& built, CacheRecords* held, PassState* pass) {
    CognitionEntry& entry = built.entry;
    const std::string folder = "cognition/" + entry.scope_key;
    const CheckedCacheRoot* root = pass ? &pass->cache_root_of() : nullptr;
    entry.path = write_cognition_file(c, folder + "/PROJECT.md", entry.markdown, entry.fingerprint, held, root);
    write_cognition_file(c, folder + "/DOCUMENTS.md", built.map, sha256_hex(built.map), held, root);
    if (!built.unchanged) {
        c.execute(
            "INSERT INTO cognition_entries(scope_key,fingerprint,version,markdown,document_count,ready_count,"
            "generated_at) VALUES (?1,?2,?3,?4,?5,?6,?7) ON CONFLICT(scope_key) DO UPDATE SET "
            "fingerprint=excluded.fingerprint,version=excluded.version,markdown=excluded.markdown,document_count="
            "excluded.document_count,ready_count=excluded.ready_count,generated_at=excluded.generated_at",
            entry.scope_key, entry.fingerprint, entry.version, entry.markdown,
            static_cast<std::int64_t>(entry.document_count), static_cast<std::int64_t>(entry.ready_count),
            entry.generated_at);
    }
    return std::move(entry);
}

CognitionEntry build(Connection& c, std::string_view scope, std::optional<std::int64_t> id, bool persist,
                     PassState* pass) {
    Built built = build_entry(c, scope, id, pass);
    if (!persist) return std::move(built.entry);
    return write_built(c, built, nullptr, pass);
}

CognitionEntry persist(Connection& c, std::string_view scope, std::optional<std::int64_t> id, PassState* pass) {
    // Taking the write lock before the build means no other writer can store this scope between
    // what the build reads and what it writes.
    WriteTransaction transaction = begin_immediate(c);
    CognitionEntry entry = build(c, scope, id, true, pass);
    commit_transaction(transaction);
    return entry;
}

// A refresh's digest is built without a write transaction: an unchanged one writes no
// row, so only its cache records are held for the refresh's one transaction; a changed
// one is written in a transaction of its own, built again there only when another
// writer stored the scope since the build read its head.
CognitionEntry refresh(Connection& c, std::string_view scope, std::optional<std::int64_t> id, PassState* pass,
                       CacheRecords& held) {
    Built built = build_entry(c, scope, id, pass);
    if (built.unchanged) return write_built(c, built, &held, pass);
    WriteTransaction transaction = begin_immediate(c);
    // The comparison is reliable only under the write lock, where the head can no longer move. If
    // the build read head A and another writer stored B before the lock was taken, the digest is
    // built again on B; should that one prove unchanged, write_built skips the row.
    if (read_head(c, built.entry.scope_key) != built.head) built = build_entry(c, scope, id, pass);
    CognitionEntry entry = write_built(c, built, nullptr, pass);
    commit_transaction(transaction);
    return entry;
}

}  // namespace

struct CognitionPass::State : PassState {
    std::optional<std::int64_t> data_version;  // of the database when the pass began
    // Keyed by scope and id as take spells them; an entry lives until the state is reset.
    std::map<std::string, CognitionEntry, std::less<>> built;
};

CognitionPass::CognitionPass(Connection& connection) : connection_(connection), state_(std::make_unique<State>()) {}

// Defined here because unique_ptr needs the complete State type to destroy it.
CognitionPass::~CognitionPass() = default;

CognitionEntry CognitionPass::persist(std::string_view scope, std::optional<std::int64_t> id) {
    return take(scope, id, nullptr);
}

struct CognitionPass::Held {
    CacheRecords records;
};

// Returns the pass's digest for a scope, building it at most once while the database version
// holds. The key is "global" without an id and "workspace-7" with id 7. A null held persists in a
// transaction at once; otherwise refresh may leave cache records in it, which the caller must
// write.
CognitionEntry CognitionPass::take(std::string_view scope, std::optional<std::int64_t> id, Held* held) {
    // Changes only when another connection commits; this pass's own writes leave it.
    const std::optional<std::int64_t> version = connection_.query_int("PRAGMA data_version");
    // The reset drops the inherited PassState along with the built digests, since both may rest on
    // data another connection has changed. The first call has no version to compare and clears
    // nothing.
    if (state_->data_version && state_->data_version != version) *state_ = State{};
    state_->data_version = version;
    const std::string key = id ? fmt::format("{}-{}", scope, *id) : std::string(scope);
    if (const auto found = state_->built.find(key); found != state_->built.end()) return found->second;
    CognitionEntry entry = held ? refresh(connection_, scope, id, state_.get(), held->records)
                                : qalo::persist(connection_, scope, id, state_.get());
    // Reached only on success, so a scope whose build threw is tried afresh on the next call.
    state_->built.emplace(key, entry);
    return entry;
}

CognitionEntry build_project_cognition(Connection& c, std::string_view scope, std::optional<std::int64_t> id,
                                       bool persist) {
    return build(c, scope, id, persist, nullptr);
}

CognitionEntry persist_project_cognition(Connection& c, std::string_view scope, std::optional<std::int64_t> id) {
    return persist(c, scope, id, nullptr);
}

void refresh_all_cognition(Connection& c) {
    CognitionPass pass(c);
    pass.refresh_all();
}

// Global comes first, then the workspaces, then the works. Refused folders are logged and taken
// out of the workspace list, so one of them does not end the refresh.
void CognitionPass::refresh_all() {
    Held held;
    try {
        take("global", std::nullopt, &held);
        const std::vector<RefusedWorkspace> refused = refused_workspaces(connection_);
        for (const RefusedWorkspace& r : refused) {
            log_line(fmt::format("[cognition] folder #{} left out: {}", r.id, r.text));
        }
        std::vector<std::int64_t> ids;
        for (const Workspace& workspace : query_workspaces(connection_)) ids.push_back(workspace.id);
        for (const std::int64_t id : without_refused(std::move(ids), refused)) take("workspace", id, &held);
        for (const Work& work : query_works(connection_, std::nullopt)) take("work", work.id, &held);
    } catch (const std::exception&) {
        // The digests built before the failure keep their access times.
        try {
            // A second failure here is swallowed so that the caller receives the original
            // exception.
            record_held(connection_, held.records);
        } catch (const std::exception&) {
        }
        throw;
    }
    record_held(connection_, held.records);
}

// The digest is built without being persisted and then dropped; a build that throws keeps the
// caller from getting a result. Otherwise the answer is the workspace ids the scope covers: its
// own id for "workspace", the linked ones for "work", and none for other scopes. The first two
// dereference id, so it must be set for them.
std::optional<std::vector<std::int64_t>> refresh_project_cognition(Connection& c, std::string_view scope,
                                                                   std::optional<std::int64_t> id) {
    build_project_cognition(c, scope, id, false);
    if (scope == "workspace") return std::vector<std::int64_t>{*id};
    if (scope == "work") return query_work_workspace_ids(c, *id);
    return std::nullopt;
}

}  // namespace qalo
