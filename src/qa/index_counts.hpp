#pragma once
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qalo {

class Connection;

// Rows named by any list of `first` and by any of `second` (bits of indexes into the
// lists), which the MATCH text `match` names.
struct ListPair {
    std::uint32_t first = 0;
    std::uint32_t second = 0;
    std::string match;
};

// Row counts of MATCH texts on one substring index. Proving common words apart reads
// their lists whole, and an index query of two sides reads both: many pairs of the
// same lists are counted together from one read of each list, the lists read side by
// side on read-only connections of their own to the same file.
class IndexCounts {
public:
    IndexCounts(Connection& connection, std::string_view index, std::int64_t cap);

    // The rows `match` names, counted up to the cap, once: with its pair, or on the
    // connection itself when first asked.
    std::int64_t rows(const std::string& match);

    // How many cores count side by side: 1 when pairs are counted one by one on this
    // connection instead (a database without a file, inside a transaction, whose writes
    // the others would not see, or one core).
    std::size_t workers();

    // Counts the pairs, each up to the cap, from one read of each of `lists` (MATCH
    // texts, at most `max_lists`) in rowid order, each on a connection of its own; a
    // list no pair still open needs is read no further. Nothing when `workers()` is 1; a
    // pair left uncounted (a read failed) is counted by `rows` when asked.
    void count_pairs(const std::vector<std::string>& lists, const std::vector<ListPair>& pairs);

    static constexpr std::size_t max_lists = 12;
    // Past how many times the rows left on one side the other side's may be before a
    // pair is left to the index, which steps through the longer lists by the shorter.
    static constexpr std::int64_t uneven_sides = 16;

private:
    Connection& connection_;
    std::string index_;
    std::int64_t cap_;
    std::optional<std::size_t> workers_;
    std::map<std::string, std::int64_t> counted_;
};

}  // namespace qalo
