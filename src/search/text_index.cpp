#include "search/text_index.hpp"

#include <cstdint>
#include <unordered_set>
#include <vector>

#include <fmt/format.h>
#include <sqlite3.h>

#include "db/connection.hpp"
#include "util/case_mapping.hpp"
#include "util/utf8.hpp"

namespace qalo {
namespace {

// Beyond this many trigrams a short piece is common: reading the rows costs less than
// merging that many lists.
constexpr std::size_t max_short_terms = 256;

// The distinct terms from ?1 to ?2, each found by one seek past the one before: every
// term has three characters, so none lies between a term and it followed by U+0001.
constexpr std::string_view distinct_terms =
    "WITH RECURSIVE found(term) AS ("
    "SELECT (SELECT term FROM temp.{0} WHERE term >= ?1 AND term <= ?2 LIMIT 1) "
    "UNION ALL SELECT (SELECT term FROM temp.{0} WHERE term >= found.term || char(1) AND term <= ?2 LIMIT 1) "
    "FROM found WHERE found.term IS NOT NULL LIMIT ?3) "
    "SELECT term FROM found WHERE term IS NOT NULL";

void append_phrase(std::string& out, std::string_view text) {
    out += '"';
    for (const char ch : text) {
        if (ch == '"') out += '"';
        out += ch;
    }
    out += '"';
}

// Trigrams that together cover the query, each quoted, joined by AND: every row holding
// the query holds them all. The index keeps no positions, so overlapping ones would
// narrow the rows little more, while each costs a list to merge (counting a common
// nine-character text to 256 rows took 0.58 ms with all seven, 0.2 with these three).
// With `one_list`, only the middle trigram: a word's first and last ones are the
// commonest (a prefix, an ending), so the middle one mostly names the fewest rows.
std::string trigram_query(std::string_view query, bool one_list) {
    std::vector<std::size_t> starts;
    for (std::size_t i = 0; i < query.size(); ++i) {
        if ((static_cast<unsigned char>(query[i]) & 0xC0) != 0x80) starts.push_back(i);
    }
    starts.push_back(query.size());
    std::vector<std::size_t> firsts;  // of the trigrams: every third one and the last
    for (std::size_t i = 0; i + 3 < starts.size(); i += 3) firsts.push_back(i);
    if (const std::size_t last = starts.size() - 4; firsts.back() != last) firsts.push_back(last);
    if (one_list) firsts = {(starts.size() - 4) / 2};
    std::unordered_set<std::string_view> seen;
    std::string out;
    for (const std::size_t i : firsts) {
        if (seen.size() >= 32) break;
        const std::string_view gram = query.substr(starts[i], starts[i + 3] - starts[i]);
        if (!seen.insert(gram).second) continue;
        if (!out.empty()) out += " AND ";
        append_phrase(out, gram);
    }
    return out;
}

// A reader's connection refuses every change; a temporary vocabulary table writes no file,
// so it is made with that guard lifted for the one statement. It lists each term's rows
// one by one (the kind that lists terms counts every row of each before naming it).
void make_terms_table(Connection& connection, const std::string& terms_table, std::string_view index) {
    const bool read_only = connection.query_int("PRAGMA query_only").value_or(0) != 0;
    if (read_only) connection.execute_batch("PRAGMA query_only = OFF");
    try {
        connection.execute(
            fmt::format("CREATE VIRTUAL TABLE IF NOT EXISTS temp.{} USING fts5vocab(main, {}, instance)", terms_table, index));
    } catch (...) {
        if (read_only) connection.execute_batch("PRAGMA query_only = ON");
        throw;
    }
    if (read_only) connection.execute_batch("PRAGMA query_only = ON");
}

}  // namespace

std::optional<std::string> substring_index_match(Connection& connection, std::string_view index,
                                                 std::string_view query, bool one_list) {
    if (query.empty() || query.find('\0') != std::string_view::npos || !is_valid_utf8(query)) return std::nullopt;
    if (query.find('\x01') != std::string_view::npos) return std::nullopt;  // the padding itself
    const std::size_t length = char_count(query);
    if (length >= 3) return trigram_query(query, one_list);
    // The index folds case as Unicode does, LIKE only for ASCII: a short piece is looked up
    // by its trigrams' text, which must be the index's own fold of it.
    if (has_cased_beyond_ascii(query)) return std::nullopt;
    // Listing the terms opens the vocabulary once a term, which costs more than a whole
    // small leg: an index of no rows names none without it.
    if (indexed_row_count(connection, index) == std::optional<std::int64_t>(0)) return std::string();
    // Every trigram that starts with the piece: at most two characters follow it.
    const std::string low = ascii_lower(query);
    const std::string high = low + "\xF4\x8F\xBF\xBF\xF4\x8F\xBF\xBF";  // two of the last character
    const std::string terms_table = fmt::format("{}_terms", index);
    const std::string terms_sql = fmt::format(distinct_terms, terms_table);
    const auto list_terms = [&] {
        return connection.query(terms_sql, low, high, static_cast<std::int64_t>(max_short_terms + 1));
    };
    // The table lasts as long as the connection: its first lookup makes it.
    std::optional<Statement> listed;
    try {
        listed.emplace(list_terms());
    } catch (const DbError&) {
        make_terms_table(connection, terms_table, index);
        listed.emplace(list_terms());
    }
    Statement& terms = *listed;
    std::string out;
    std::size_t count = 0;
    while (terms.step()) {
        if (++count > max_short_terms) return std::nullopt;
        if (!out.empty()) out += " OR ";
        append_phrase(out, terms.get_text(0));
    }
    return out;
}

namespace {

// A varint as the index writes them: seven bits a byte, high bit first, the ninth byte whole.
std::optional<std::int64_t> leading_varint(std::string_view bytes) {
    std::uint64_t value = 0;
    for (std::size_t i = 0; i < bytes.size() && i < 9; ++i) {
        const auto byte = static_cast<unsigned char>(bytes[i]);
        if (i == 8) return static_cast<std::int64_t>((value << 8) | byte);
        value = (value << 7) | (byte & 0x7F);
        if ((byte & 0x80) == 0) return static_cast<std::int64_t>(value);
    }
    return std::nullopt;
}

}  // namespace

std::optional<std::int64_t> indexed_row_count(Connection& connection, std::string_view index) {
    // A write of this connection not yet committed has not reached the totals.
    if (sqlite3_txn_state(connection.handle(), "main") == SQLITE_TXN_WRITE) return std::nullopt;
    // The totals record (id 1): the row count, then each column's token total.
    Statement totals = connection.query(fmt::format("SELECT block FROM {}_data WHERE id=1", index));
    if (!totals.step()) return std::nullopt;
    // An index that never held a row keeps an empty record, which it reads as all zeros.
    const std::string record = totals.get_blob(0);
    if (record.empty()) return 0;
    const auto rows = leading_varint(record);
    if (!rows || *rows < 0) return std::nullopt;
    return rows;
}

}  // namespace qalo
