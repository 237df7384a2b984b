#pragma once
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qalo {

class Connection;

// Row counts of MATCH texts on one substring index. Proving common words apart reads
// their lists whole, and one connection reads one list after another: texts known in
// advance are counted side by side on read-only connections of their own to the same
// file.
class IndexCounts {
public:
    IndexCounts(Connection& connection, std::string_view index, std::int64_t cap);

    // The rows `match` names, counted up to the cap, once: ahead, or on the connection
    // itself when first asked.
    std::int64_t rows(const std::string& match);

    // How many texts `count_ahead` counts at once: 1 when it cannot count side by side (a
    // database without a file, or inside a transaction, or one core).
    std::size_t workers();

    // Counts these ahead, `workers()` at a time. A text a connection failed to count is
    // counted by `rows` when asked.
    void count_ahead(const std::vector<std::string>& matches);

private:
    Connection& connection_;
    std::string index_;
    std::int64_t cap_;
    std::optional<std::size_t> workers_;
    std::map<std::string, std::int64_t> counted_;
};

}  // namespace qalo
