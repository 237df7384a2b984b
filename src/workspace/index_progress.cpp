#include "workspace/index_progress.hpp"

#include <mutex>
#include <unordered_map>

namespace qalo {
namespace {

struct Progresses {
    std::mutex mutex;
    std::unordered_map<std::int64_t, IndexProgress> running;
};

Progresses& progresses() {
    static Progresses instance;
    return instance;
}

}  // namespace

IndexProgressScope::IndexProgressScope(std::int64_t workspace_id, std::uint64_t total) : workspace_id_(workspace_id) {
    Progresses& p = progresses();
    const std::lock_guard lock(p.mutex);
    p.running[workspace_id] = IndexProgress{0, total};
}

IndexProgressScope::~IndexProgressScope() {
    Progresses& p = progresses();
    const std::lock_guard lock(p.mutex);
    p.running.erase(workspace_id_);
}

void IndexProgressScope::advance(std::uint64_t done) {
    Progresses& p = progresses();
    const std::lock_guard lock(p.mutex);
    p.running[workspace_id_].done = done;
}

std::optional<IndexProgress> index_progress(std::int64_t workspace_id) {
    Progresses& p = progresses();
    const std::lock_guard lock(p.mutex);
    const auto found = p.running.find(workspace_id);
    if (found == p.running.end()) return std::nullopt;
    return found->second;
}

}  // namespace qalo
