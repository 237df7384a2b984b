/*
 * Keeps one process-wide map from workspace id to the progress of its running pass, which a scope
 * object fills while it lives and index_progress reads by id.
 */
#include "workspace/index_progress.hpp"

#include "util/locked_map.hpp"

namespace qalo {
namespace {

LockedMap<std::int64_t, IndexProgress>& running() {
    // Never destroyed: a background pass may still report while the program exits.
    static auto* instance = new LockedMap<std::int64_t, IndexProgress>;
    return *instance;
}

}  // namespace

IndexProgressScope::IndexProgressScope(std::int64_t workspace_id, std::uint64_t total)
    : workspace_id_(workspace_id), total_(total) {
    running().put(workspace_id_, IndexProgress{0, total_});
}

IndexProgressScope::~IndexProgressScope() { running().erase(workspace_id_); }

// Takes the running total, not an increment: after batches of 20 and 15 files the argument is 35.
void IndexProgressScope::advance(std::uint64_t done) { running().put(workspace_id_, IndexProgress{done, total_}); }

std::optional<IndexProgress> index_progress(std::int64_t workspace_id) { return running().find(workspace_id); }

}  // namespace qalo
