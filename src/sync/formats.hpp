#pragma once
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "util/json.hpp"

namespace qalo {

// The version of one field: when, by which device, under which of its sequence numbers,
// and which peer sequences that device had applied by then.
struct FieldStamp {
    std::int64_t edited_at_ms = 0;
    std::string device_id;
    std::uint64_t seq = 0;
    std::map<std::string, std::uint64_t> context;

    bool operator==(const FieldStamp&) const = default;
};

using FieldStamps = std::map<std::string, FieldStamp>;
using RecordRefs = std::map<std::string, std::string>;

// One synced row as it travels: the writer's key, its uid, the row, stamps and references.
struct RecordState {
    std::string table;
    std::string key;
    std::string uid;
    Json row;
    bool deleted = false;
    FieldStamps fields;
    RecordRefs refs;
    // The stamps exactly as field_stamps_text writes them, when the reader met them so; else empty.
    std::string fields_text;
    // Read with RecordParts::stamps_as_text: `fields` is left empty, the stamps being only
    // their (checked) text, with their newest time and sequence; record_fields reads them.
    bool fields_unread = false;
    std::int64_t newest_edit_ms = 0;
    std::uint64_t newest_seq = 0;
};

bool same_record(const RecordState& a, const RecordState& b);

inline constexpr std::string_view sync_application = "QaloDesktop";

struct StateFile {
    std::string application{sync_application};
    std::uint32_t format_version = 2;
    std::string dataset_id;
    std::string generation;
    std::string device_id;
    std::uint64_t sequence = 0;
    std::int64_t created_at_ms = 0;
    std::vector<RecordState> records;
    std::vector<std::string> chunks;
};

// Compact JSON as the sync folder holds it: no white space, map members in byte order of
// their keys, non-ASCII text as UTF-8, reals in their shortest round-trip form with a
// fraction or an exponent. The bytes decide file names, so they never vary.
void append_sync_json(std::string& out, const Json& value);
std::string sync_json_text(const Json& value);
std::string record_bytes(const RecordState& record);
// The same bytes from the parts, the row and the stamps given as the texts the writer makes
// of them (sync_json_text, field_stamps_text).
std::string record_bytes(std::string_view table, std::string_view key, std::string_view uid, std::string_view row_text,
                         bool deleted, std::string_view fields_text, const RecordRefs& refs);
// The same bytes in two parts, for a writer that learns the references last: everything
// before the references' map, and the map with the record's close.
std::string record_head(std::string_view table, std::string_view key, std::string_view uid, std::string_view row_text,
                        bool deleted, std::string_view fields_text);
std::string record_tail(const RecordRefs& refs);
std::string chunk_bytes(std::span<const RecordState> records);
std::string state_file_bytes(const StateFile& state);
// The same bytes from records serialised one by one with record_bytes; `state.records` is not read.
std::string state_file_bytes(const StateFile& state, std::span<const std::string> record_texts);
std::string field_stamps_text(const FieldStamps& stamps);
// The pieces of that text, for writers that keep stamps as text: one stamp alone, and a map
// entry `"name":stamp` (after a "," unless first) for names given in ascending byte order.
std::string field_stamp_text(const FieldStamp& stamp);
void append_field_stamp(std::string& out, bool first, std::string_view name, std::string_view stamp_text);
// The (name, stamp text) entries of a map in field_stamps_text's form, in order; none for any
// other text, which then must be read.
using StampTexts = std::vector<std::pair<std::string_view, std::string_view>>;
std::optional<StampTexts> field_stamp_texts(std::string_view text);

// Strict readers: one JSON value, depth 128, a record repeating a key is refused, every
// member of its declared type. A state file refuses keys it does not know; records and
// stamps skip them. Throw JsonReadError.
StateFile read_state_file(std::string_view bytes);
// What a chunk reader keeps of each record: all of it, or what registering it takes (table,
// key, uid, deleted, refs), its row and stamps checked as strictly and left, but for the
// records of the tables an import merges first, which are kept whole.
// With stamps_as_text a record is whole but for its stamps, checked as strictly and kept as
// their text: most records a merge meets are the versions held already, and it compares texts.
enum class RecordParts { whole, identity, stamps_as_text };
// Works and material files: nearly every row points at a work and every material at its
// file, and both tables sort after the rows that point at them. An import merges them
// first, so the rest of a file can be written in batches with every parent in place.
bool merged_first(std::string_view table);
std::vector<RecordState> read_chunk(std::string_view bytes, RecordParts parts = RecordParts::whole);
FieldStamps read_field_stamps(std::string_view text);
// The same, telling whether the text is exactly what field_stamps_text writes for them.
FieldStamps read_field_stamps(std::string_view text, bool& writer_form);
// A stored row or a journal image: a flat object of plain values is read directly,
// anything else as outside JSON.
Json parse_sync_row(std::string_view text);
// The same, telling whether the text is exactly what sync_json_text writes for the row.
Json parse_sync_row(std::string_view text, bool& writer_form);
// The member names of a row that parse_sync_row reads directly (a flat object of plain
// values), as views into the text; nullopt for any other text, which then must be parsed.
std::optional<std::vector<std::string_view>> flat_row_names(std::string_view text);
// Whether the text is exactly what field_stamps_text writes for the stamps it holds (so
// read_field_stamps reads it); false says nothing about whether it reads at all.
bool is_field_stamps_text(std::string_view text);

}  // namespace qalo
