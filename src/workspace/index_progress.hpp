#pragma once
#include <cstdint>
#include <optional>

namespace qalo {

// How far a running document-index pass of a workspace has come, held in memory only
// (a restart has no running pass).
struct IndexProgress {
    std::uint64_t done = 0;   // files handled and written
    std::uint64_t total = 0;  // files the walk found
};

// Announces a pass over `total` files on construction and withdraws it on destruction;
// `advance` moves it on after each batch it wrote.
class IndexProgressScope {
public:
    IndexProgressScope(std::int64_t workspace_id, std::uint64_t total);
    ~IndexProgressScope();
    IndexProgressScope(const IndexProgressScope&) = delete;
    IndexProgressScope& operator=(const IndexProgressScope&) = delete;
    void advance(std::uint64_t done);

private:
    std::int64_t workspace_id_;
    std::uint64_t total_;
};

std::optional<IndexProgress> index_progress(std::int64_t workspace_id);

}  // namespace qalo
