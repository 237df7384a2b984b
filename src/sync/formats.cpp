/*
 * Writes and reads the JSON texts of sync records, chunks and state files. The writers make one
 * form for a given value: no white space, map and row keys in byte order, the members of records
 * and stamps in a fixed order. Reading goes through read_direct_or, which first tries
 * CanonicalReader on exactly that form and, when it throws GiveUp, starts again with the general
 * JSON reader. The fixed member order is therefore written down twice, in the append functions and
 * in CanonicalReader, and the two must change together. The general path shares the parsed
 * document through a thread-local pointer so that repeated keys can be found.
 */
#include "sync/formats.hpp"
#include "sync/table_facts.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <limits>
#include <stdexcept>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "util/json_reader.hpp"
#include "util/utf8.hpp"

namespace qalo {
namespace {

// Runs of characters that need no escape are copied whole.
void append_string(std::string& out, std::string_view text) {
    out += '"';
    // Start of the run not copied yet. For a"b the quote at index 1 copies "a", moves plain to 2
    // and writes the escape; the "b" is copied after the loop.
    std::size_t plain = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        // The cast matters where char is signed: bytes of 0x80 and above would compare as negative
        // and be escaped, while UTF-8 is meant to pass through unchanged.
        if (static_cast<unsigned char>(c) >= 0x20 && c != '"' && c != '\\') continue;
        out.append(text.data() + plain, i - plain);
        plain = i + 1;
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\b': out += "\\b"; break;
            case '\t': out += "\\t"; break;
            case '\n': out += "\\n"; break;
            case '\f': out += "\\f"; break;
            case '\r': out += "\\r"; break;
            default: out += fmt::format("\\u{:04x}", static_cast<unsigned>(static_cast<unsigned char>(c)));
        }
    }
    out.append(text.data() + plain, text.size() - plain);
    out += '"';
}

template <typename Integer>
void append_integer(std::string& out, Integer value) {
    // The longest 64-bit integers, such as -9223372036854775808, take 20 characters, and to_chars
    // adds no terminator.
    char buffer[24];
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
    out.append(buffer, result.ptr);
}

// Shortest text that reads back to the same double, always with "." or "e": 1.0, 0.25, 1e21.
void append_real(std::string& out, double value) {
    // JSON has no text for infinity or NaN.
    if (!std::isfinite(value)) throw std::invalid_argument("a number that is not finite cannot be written");
    char buffer[64];
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
    std::string text(buffer, result.ptr);
    const auto e = text.find('e');
    if (e == std::string::npos) {
        // Without the ".0" the value 1.0 would be written as 1 and read back as an integer, which
        // is another type.
        if (text.find('.') == std::string::npos) text += ".0";
    } else {
        std::string mantissa = text.substr(0, e);
        std::string exponent = text.substr(e + 1);
        bool negative = false;
        if (!exponent.empty() && (exponent[0] == '+' || exponent[0] == '-')) {
            negative = exponent[0] == '-';
            exponent.erase(0, 1);
        }
        // Drops leading zeros but leaves one digit: 1e-07 becomes 1e-7, and 1e+21, its sign
        // already taken off, becomes 1e21.
        exponent.erase(0, std::min(exponent.find_first_not_of('0'), exponent.size() - 1));
        text = mantissa + "e" + (negative ? "-" : "") + exponent;
    }
    out += text;
}

void append_value(std::string& out, std::uint64_t value) { out += std::to_string(value); }
void append_value(std::string& out, const std::string& value) { append_string(out, value); }
// Declared ahead because the two call each other: append_map writes a map of stamps through this,
// and a stamp writes its context through append_map.
void append_value(std::string& out, const FieldStamp& stamp);

// A map in byte order of its keys (std::map keeps them so).
template <typename Map>
void append_map(std::string& out, const Map& map) {
    out += '{';
    bool first = true;
    for (const auto& [key, value] : map) {
        if (!first) out += ',';
        first = false;
        append_string(out, key);
        out += ':';
        append_value(out, value);
    }
    out += '}';
}

// The members keep this order and are not sorted; CanonicalReader::stamp expects the very same
// literals. A stamp looks like {"edited_at_ms":5,"device_id":"d","seq":2,"context":{}}.
void append_value(std::string& out, const FieldStamp& stamp) {
    out += "{\"edited_at_ms\":";
    out += std::to_string(stamp.edited_at_ms);
    out += ",\"device_id\":";
    append_string(out, stamp.device_id);
    out += ",\"seq\":";
    out += std::to_string(stamp.seq);
    out += ",\"context\":";
    append_map(out, stamp.context);
    out += '}';
}

// Row and stamps are written by callbacks in their place, so records held as values and records
// held as ready texts share one layout. The references come last, which is what lets record_head
// and record_tail split a record there.
template <typename Row, typename Fields>
void append_record(std::string& out, std::string_view table, std::string_view key, std::string_view uid,
                   const Row& append_row, bool deleted, const Fields& append_fields, const RecordRefs& refs) {
    out += "{\"table\":";
    append_string(out, table);
    out += ",\"key\":";
    append_string(out, key);
    out += ",\"uid\":";
    append_string(out, uid);
    out += ",\"row\":";
    append_row();
    out += deleted ? ",\"deleted\":true" : ",\"deleted\":false";
    out += ",\"fields\":";
    append_fields();
    out += ",\"refs\":";
    append_map(out, refs);
    out += '}';
}

void append_record(std::string& out, const RecordState& record) {
    append_record(
        out, record.table, record.key, record.uid, [&] { append_sync_json(out, record.row); }, record.deleted,
        [&] { append_map(out, record.fields); }, record.refs);
}

void append_records(std::string& out, std::span<const RecordState> records) {
    out += '[';
    for (std::size_t i = 0; i < records.size(); ++i) {
        if (i) out += ',';
        append_record(out, records[i]);
    }
    out += ']';
}

void append_records(std::string& out, std::span<const std::string> record_texts) {
    out += '[';
    for (std::size_t i = 0; i < record_texts.size(); ++i) {
        if (i) out += ',';
        // Copied without a look inside: each text must already be one complete record.
        out += record_texts[i];
    }
    out += ']';
}

// The type of `records` picks the append_records overload, so both kinds of state file get the
// same members around the list.
template <typename Records>
std::string state_bytes(const StateFile& state, Records records) {
    std::string out;
    out += "{\"application\":";
    append_string(out, state.application);
    out += ",\"format_version\":";
    out += std::to_string(state.format_version);
    out += ",\"dataset_id\":";
    append_string(out, state.dataset_id);
    out += ",\"generation\":";
    append_string(out, state.generation);
    out += ",\"device_id\":";
    append_string(out, state.device_id);
    out += ",\"sequence\":";
    out += std::to_string(state.sequence);
    out += ",\"created_at_ms\":";
    out += std::to_string(state.created_at_ms);
    out += ",\"records\":";
    append_records(out, records);
    // An empty list is left out altogether, and both readers take a missing member as no chunks.
    if (!state.chunks.empty()) {
        out += ",\"chunks\":[";
        for (std::size_t i = 0; i < state.chunks.size(); ++i) {
            if (i) out += ',';
            append_string(out, state.chunks[i]);
        }
        out += ']';
    }
    out += '}';
    return out;
}

// --- readers ---

// The exact form the writers above produce, read without building a tree of the stamps.
// Anything else (white space, escapes, keys out of order or unknown, the array form of a
// record) gives up, and the general reader takes the whole text: it reads this form to the
// same values, so the fast way never changes what a document means.
class CanonicalReader {
public:
    // Thrown to leave the direct way, not to report bad input: whether the text is valid at all is
    // for the general reader to say.
    struct GiveUp {};

    explicit CanonicalReader(std::string_view text) : rest_(text) {}

    void expect(std::string_view literal) {
        // Nothing is consumed on a mismatch.
        if (!rest_.starts_with(literal)) throw GiveUp{};
        rest_.remove_prefix(literal.size());
    }
    bool next_is(char c) const { return !rest_.empty() && rest_.front() == c; }
    bool take(char c) {
        if (!next_is(c)) return false;
        rest_.remove_prefix(1);
        return true;
    }

    // Up to the first quote, which no escape may come before; one branch-free pass checks it.
    std::string_view text_view() {
        expect("\"");
        const std::size_t end = rest_.find('"');
        if (end == std::string_view::npos) throw GiveUp{};
        const std::string_view text = rest_.substr(0, end);
        bool escaped = false;
        unsigned char bits = 0;
        for (const char ch : text) {
            const auto c = static_cast<unsigned char>(ch);
            // The bitwise operators evaluate both sides on purpose, so that the loop has no
            // branches.
            escaped |= (c == '\\') | (c < 0x20);
            bits |= c;
        }
        // The collected bits show whether a byte was outside ASCII; only then is the UTF-8 check
        // run.
        if (escaped || ((bits & 0x80) && !is_valid_utf8(text))) throw GiveUp{};
        rest_.remove_prefix(end + 1);
        return text;
    }
    std::string string() { return std::string(text_view()); }

    std::uint64_t unsigned_number() {
        std::size_t digits = 0;
        while (digits < rest_.size() && rest_[digits] >= '0' && rest_[digits] <= '9') ++digits;
        // 0 is accepted, 007 is not: a number has one form only.
        if (digits == 0 || (digits > 1 && rest_[0] == '0')) throw GiveUp{};
        // Otherwise 1.5 would be read as 1 with .5 left over.
        if (digits < rest_.size() && (rest_[digits] == '.' || rest_[digits] == 'e' || rest_[digits] == 'E')) throw GiveUp{};
        std::uint64_t value = 0;
        const auto [end, ec] = std::from_chars(rest_.data(), rest_.data() + digits, value);
        // Digits beyond 18446744073709551615 do not fit and give up.
        if (ec != std::errc{}) throw GiveUp{};
        rest_.remove_prefix(digits);
        return value;
    }
    std::int64_t signed_number() {
        const bool negative = take('-');
        const std::uint64_t magnitude = unsigned_number();
        if (negative) {
            // Refuses -0, which the integer writer does not produce, and anything below -2^63.
            if (magnitude == 0 || magnitude > std::uint64_t{1} << 63) throw GiveUp{};
            // The subtraction wraps in unsigned arithmetic, so a magnitude of 2^63, which has no
            // positive int64 counterpart, still becomes the smallest int64.
            return static_cast<std::int64_t>(0 - magnitude);
        }
        if (magnitude > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) throw GiveUp{};
        return static_cast<std::int64_t>(magnitude);
    }

    // The members of a map written in ascending key order, each key handed to `member`,
    // which reads the value.
    template <typename Member>
    void members(Member&& member) {
        expect("{");
        if (take('}')) return;
        std::string_view previous;
        bool first = true;
        do {
            const std::string_view key = text_view();
            // Strictly ascending, so a repeated key gives up as well. string_view compares bytes
            // as unsigned, the same order in which std::map keeps its string keys.
            if (!first && !(previous < key)) throw GiveUp{};
            first = false;
            previous = key;
            expect(":");
            member(key);
        } while (take(','));
        expect("}");
    }
    template <typename Map, typename Value>
    void map(Map& out, Value&& value) {
        // The keys arrive in ascending order, so the end is the right place for each one and no
        // search is needed.
        members([&](std::string_view key) { out.emplace_hint(out.end(), std::string(key), value()); });
    }

    // One stamp, kept in `into` unless that is null; its time and sequence are returned.
    std::pair<std::int64_t, std::uint64_t> stamp(FieldStamp* into) {
        expect("{\"edited_at_ms\":");
        const std::int64_t edited_at_ms = signed_number();
        expect(",\"device_id\":");
        const std::string_view device_id = text_view();
        expect(",\"seq\":");
        const std::uint64_t seq = unsigned_number();
        expect(",\"context\":");
        // The context is read and checked even when nothing is kept. It must be present here,
        // while read_stamp also accepts a stamp without one.
        members([&](std::string_view device) {
            const std::uint64_t applied = unsigned_number();
            if (into) into->context.emplace_hint(into->context.end(), std::string(device), applied);
        });
        expect("}");
        if (into) {
            into->edited_at_ms = edited_at_ms;
            into->device_id = std::string(device_id);
            into->seq = seq;
        }
        return {edited_at_ms, seq};
    }
    // The map's entries as views of the text.
    StampTexts stamp_texts() {
        StampTexts out;
        members([&](std::string_view name) {
            // Reading only moves the front of rest_ forward, so the distance between the two
            // positions is the length of the stamp's text.
            const char* begin = rest_.data();
            stamp(nullptr);
            out.emplace_back(name, std::string_view(begin, static_cast<std::size_t>(rest_.data() - begin)));
        });
        return out;
    }
    FieldStamps stamps() {
        FieldStamps stamps;
        // The stamp is put into the map empty and filled there, which saves a copy.
        members([&](std::string_view name) { stamp(&stamps.emplace_hint(stamps.end(), std::string(name), FieldStamp{})->second); });
        return stamps;
    }
    void skip_stamps() {
        members([&](std::string_view) { stamp(nullptr); });
    }
    // The same, keeping the newest time and sequence as newest_edit_ms and newest_seq do.
    void skip_stamps(std::int64_t& newest_edit_ms, std::uint64_t& newest_seq) {
        // Makes the first stamp set the time whatever the caller's variable held, so negative
        // times work too. The sequence is instead raised from its starting value. Time and
        // sequence may come from different stamps: times 5, 9, 7 with sequences 3, 1, 2 give 9 and
        // 3. An empty map changes neither.
        bool any = false;
        members([&](std::string_view) {
            const auto [edited_at_ms, seq] = stamp(nullptr);
            if (!any || edited_at_ms > newest_edit_ms) newest_edit_ms = edited_at_ms;
            newest_seq = std::max(newest_seq, seq);
            any = true;
        });
    }

    // A row as the writers (and the capture triggers) make it: one object of plain values,
    // each key once, members in the order written. Anything else gives up.
    Json flat_object(bool* ascending_out = nullptr) {
        Json row = Json::object();
        auto& members = row.get_ref<Json::object_t&>();
        // Members are appended without a search for an equal key, so repeats have to be ruled out
        // afterwards. Ascending order already does that; only other orders pay for the sort.
        const bool ascending = flat_members([&](std::string_view key) { members.emplace_back(std::string(key), scalar()); });
        if (!ascending) {
            std::vector<std::string_view> keys;
            for (const auto& member : members) keys.emplace_back(member.first);
            refuse_repeated(std::move(keys));
        }
        if (ascending_out) *ascending_out = ascending;
        return row;
    }
    // The member names of the same, the values read and left.
    std::vector<std::string_view> flat_object_names() {
        std::vector<std::string_view> keys;
        if (!flat_members([&](std::string_view key) {
                keys.push_back(key);
                skip_scalar();
            })) {
            refuse_repeated(keys);
        }
        return keys;
    }

    // Reads the members of a flat object, handing each key to `member` to read its value;
    // true when they came in ascending order (and so each once), else the caller checks.
    template <typename Member>
    bool flat_members(Member&& member) {
        expect("{");
        if (take('}')) return true;
        bool ascending = true;
        std::string_view previous;
        bool first = true;
        do {
            const std::string_view key = text_view();
            // Once false it stays false: keys b, a, c are all read, and the result tells the
            // caller to look for repeats.
            ascending = ascending && (first || previous < key);
            first = false;
            previous = key;
            expect(":");
            member(key);
        } while (take(','));
        expect("}");
        return ascending;
    }
    static void refuse_repeated(std::vector<std::string_view> keys) {
        // Sorts its own copy, as flat_object_names still has to return the names in written order.
        std::sort(keys.begin(), keys.end());
        if (std::adjacent_find(keys.begin(), keys.end()) != keys.end()) throw GiveUp{};
    }

    // A plain value as scalar() reads it, nothing kept.
    void skip_scalar() {
        // Must accept exactly what scalar() accepts, or skipping a row and reading it would
        // disagree on which texts are valid.
        if (next_is('"')) {
            text_view();
        } else if (take('n')) {
            expect("ull");
        } else if (take('t')) {
            expect("rue");
        } else if (take('f')) {
            expect("alse");
        } else if (next_is('-')) {
            signed_number();
        } else {
            unsigned_number();
        }
    }

    // A string, an integer, true, false or null, typed as the general reader types them.
    Json scalar() {
        if (next_is('"')) return string();
        if (take('n')) {
            expect("ull");
            return nullptr;
        }
        if (take('t')) {
            expect("rue");
            return true;
        }
        if (take('f')) {
            expect("alse");
            return false;
        }
        // Negative numbers become signed and all others unsigned, the distinction
        // json_uint64_field relies on.
        if (next_is('-')) return signed_number();
        // Arrays, objects and reals end here as well and give up, having no digits in front or a
        // point or exponent behind.
        return unsigned_number();
    }

    // Any one JSON value inside `enclosing` arrays and objects: a plain row read directly,
    // anything else by the general reader with the nesting left of the whole document's.
    Json value(int enclosing) {
        if (next_is('{')) {
            const std::string_view start = rest_;
            try {
                return flat_object();
            } catch (const GiveUp&) {
                // Caught here, so that one row with an escape or a nested value costs a general
                // read of that row and not of the whole document. The position goes back to the
                // row's start, since part of it was consumed.
                rest_ = start;
            }
        }
        return general_value(enclosing);
    }
    // The same checks, nothing kept of a plain row.
    void skip_value(int enclosing) {
        if (next_is('{')) {
            const std::string_view start = rest_;
            try {
                static_cast<void>(flat_object_names());
                return;
            } catch (const GiveUp&) {
                rest_ = start;
            }
        }
        static_cast<void>(general_value(enclosing));
    }
    // Finds the end of the value by counting brackets, then hands just that piece to the general
    // reader. For [1,2],"deleted" the comma inside stands at depth 1 and is passed over, the
    // bracket returns to 0, and the next comma ends the value after 5 characters.
    Json general_value(int enclosing) {
        const char* begin = rest_.data();
        int open = 0;
        bool in_string = false;
        std::size_t i = 0;
        for (; i < rest_.size(); ++i) {
            const char c = rest_[i];
            if (in_string) {
                // Skips the escaped character, so that \" does not end the string.
                if (c == '\\') ++i;
                else if (c == '"') in_string = false;
            } else if (c == '"') {
                in_string = true;
            } else if (c == '{' || c == '[') {
                ++open;
            } else if (c == '}' || c == ']' || c == ',') {
                if (open == 0) break;
                if (c != ',') --open;
            }
        }
        // The scan does not match bracket kinds; a piece such as [} passes here and is left for
        // the parser to refuse.
        if (in_string || open != 0 || i == 0) throw GiveUp{};
        const std::string_view text(begin, i);
        rest_.remove_prefix(i);
        try {
            // The levels already open count against the depth limit, so a row is held to the same
            // limit as in a read of the whole document.
            return read_outside_json(text, {outside_json_max_depth - enclosing, RepeatedKeys::keep_last})
                .take_root();
        } catch (const JsonReadError&) {
            throw GiveUp{};
        }
    }

    // A record inside `enclosing` arrays and objects.
    RecordState record(int enclosing, RecordParts parts) {
        RecordState record;
        expect("{\"table\":");
        record.table = string();
        expect(",\"key\":");
        record.key = string();
        expect(",\"uid\":");
        record.uid = string();
        expect(",\"row\":");
        // For identity alone the row and stamps are still checked but left out of the result,
        // except for tables merged first, whose records are always read in full.
        const bool whole = parts != RecordParts::identity || merged_first(record.table);
        if (whole) {
            // In a chunk the row has two levels around it, the array and the record; in a state
            // file it has three. The callers pass 0 and 1, and each level adds its own.
            record.row = value(enclosing + 1);
        } else {
            skip_value(enclosing + 1);
        }
        if (rest_.starts_with(",\"deleted\":true")) {
            record.deleted = true;
            // The length of the literal just matched, ,"deleted":true.
            rest_.remove_prefix(15);
        } else {
            expect(",\"deleted\":false");
        }
        expect(",\"fields\":");
        if (whole) {
            // Read here, the text is in the writer's form: it serves as the stamps' text.
            const char* begin = rest_.data();
            // The stamps are checked and their newest values noted, but the map stays empty;
            // fields_unread tells the user of the record to go by fields_text.
            if (parts == RecordParts::stamps_as_text) {
                skip_stamps(record.newest_edit_ms, record.newest_seq);
                record.fields_unread = true;
            } else {
                record.fields = stamps();
            }
            record.fields_text.assign(begin, rest_.data());
        } else {
            skip_stamps();
        }
        expect(",\"refs\":");
        map(record.refs, [&] { return string(); });
        expect("}");
        return record;
    }
    // An array of records inside `enclosing` arrays and objects.
    void records(int enclosing, std::vector<RecordState>& out, RecordParts parts = RecordParts::whole) {
        expect("[");
        if (take(']')) return;
        do {
            out.push_back(record(enclosing + 1, parts));
        } while (take(','));
        expect("]");
    }

    void end() {
        // White space may follow the document, anything else gives up. Callers that must know
        // whether the text is exactly the writer's check its last character themselves.
        if (rest_.find_first_not_of(" \t\n\r") != std::string_view::npos) throw GiveUp{};
    }

private:
    // What is still to be read. It is a view of the caller's text, and so are the views handed
    // out, so that text must outlive them.
    std::string_view rest_;
};


// Set only while with_document runs its reader, and then it must be the document the values come
// from, since repeats_keys is asked about those very values.
thread_local const JsonDocument* current_document = nullptr;

// Records of the sync files refuse a repeated key; a state file also refuses unknown keys,
// while records and stamps skip them, so newer writers can add members.
enum class UnknownKeys { refuse, skip };

std::vector<const Json*> record_fields(const Json& value, std::span<const std::string_view> names,
                                       std::size_t min_array, UnknownKeys unknown) {
    if (unknown == UnknownKeys::refuse || !value.is_object()) {
        // Records in array form come this way too, whatever was asked about unknown keys: an array
        // has no keys to skip.
        return RecordReader{current_document, RecordMode::strict}.fields(value, names, min_array);
    }
    // The lenient read skips unknown members, so repeated keys are refused here before it starts.
    if (current_document && current_document->repeats_keys(value)) throw JsonReadError("duplicate field");
    return RecordReader{current_document, RecordMode::lenient}.fields(value, names, min_array);
}

std::uint64_t json_uint64_field(const Json* member, std::string_view name,
                                std::uint64_t max = std::numeric_limits<std::uint64_t>::max()) {
    const Json& v = json_required(member, name);
    // The sign is caught by the type, since a negative number is not held as unsigned. The limit
    // catches values the target field could not hold, such as 4294967296 for a 32-bit version.
    if (!v.is_number_unsigned() || v.get<std::uint64_t>() > max) {
        throw JsonReadError(fmt::format("invalid type for `{}`: expected an unsigned integer up to {}", name, max));
    }
    return v.get<std::uint64_t>();
}

const Json& json_object_member(const Json* member, std::string_view name) {
    const Json& v = json_required(member, name);
    if (!v.is_object()) throw JsonReadError(fmt::format("invalid type for `{}`: expected a map", name));
    return v;
}

FieldStamp read_stamp(const Json& value) {
    static constexpr std::string_view names[] = {"edited_at_ms", "device_id", "seq", "context"};
    const auto f = record_fields(value, names, 3, UnknownKeys::skip);
    FieldStamp stamp;
    stamp.edited_at_ms = json_int64_field(f[0], names[0]);
    stamp.device_id = json_text(f[1], names[1]);
    stamp.seq = json_uint64_field(f[2], names[2]);
    // The context may be missing; the stamp then has an empty one.
    if (f[3]) {
        for (const auto& [device, seq] : json_object_member(f[3], names[3]).items()) {
            stamp.context[device] = json_uint64_field(&seq, "context");
        }
    }
    return stamp;
}

FieldStamps read_stamps(const Json& value) {
    if (!value.is_object()) throw JsonReadError("invalid type: expected a map of field stamps");
    FieldStamps stamps;
    for (const auto& [field, stamp] : value.items()) stamps[field] = read_stamp(stamp);
    return stamps;
}

// Builds every stamp and leaves fields_text, the newest values and fields_unread as they are by
// default; only the direct reader fills those.
RecordState read_record(const Json& value) {
    static constexpr std::string_view names[] = {"table", "key", "uid", "row", "deleted", "fields", "refs"};
    const auto f = record_fields(value, names, std::size(names), UnknownKeys::skip);
    RecordState record;
    record.table = json_text(f[0], names[0]);
    record.key = json_text(f[1], names[1]);
    record.uid = json_text(f[2], names[2]);
    record.row = json_required(f[3], names[3]);
    record.deleted = json_bool(f[4], names[4]);
    record.fields = read_stamps(json_object_member(f[5], names[5]));
    for (const auto& [name, uid] : json_object_member(f[6], names[6]).items()) {
        record.refs[name] = json_text(&uid, "refs");
    }
    return record;
}

std::vector<RecordState> read_record_list(const Json& value) {
    if (!value.is_array()) throw JsonReadError("invalid type: expected a sequence of records");
    std::vector<RecordState> records;
    records.reserve(value.size());
    for (const Json& item : value) records.push_back(read_record(item));
    return records;
}

// Keeps the document the record readers ask about repeated keys.
template <typename F>
auto with_document(std::string_view bytes, F&& read) {
    const JsonDocument document = read_outside_json(bytes, {});
    current_document = &document;
    // Clears the pointer even when the read throws. Declared after the document, it is destroyed
    // first, so the pointer does not outlast what it points to.
    struct Reset {
        ~Reset() { current_document = nullptr; }
    } reset;
    return read(document.root());
}

// What the direct reader makes of the whole of `text`, or, when it gives up, what `general` does.
template <typename Direct, typename General>
auto read_direct_or(std::string_view text, Direct&& direct, General&& general) {
    // Only GiveUp is caught; other exceptions go to the caller. What the direct reader had built
    // is dropped, but anything it wrote through a captured reference stays, so `general` must set
    // such a variable again.
    try {
        CanonicalReader reader(text);
        auto value = direct(reader);
        reader.end();
        return value;
    } catch (const CanonicalReader::GiveUp&) {
    }
    return general();
}

}  // namespace

// Compares the stamps as built, not fields_text or the newest values. A record read with its
// stamps as text has an empty map here and says nothing about them.
bool same_record(const RecordState& a, const RecordState& b) {
    return a.table == b.table && a.key == b.key && a.uid == b.uid && a.deleted == b.deleted &&
           a.fields == b.fields && a.refs == b.refs && json_equal_strict(a.row, b.row);
}

// Equal values give equal bytes whatever order their members were inserted in:
// {"b":1,"a":[true,null]} is written as {"a":[true,null],"b":1}. Arrays keep their order.
void append_sync_json(std::string& out, const Json& value) {
    switch (value.type()) {
        case Json::value_t::null: out += "null"; break;
        case Json::value_t::boolean: out += value.get<bool>() ? "true" : "false"; break;
        case Json::value_t::number_integer: append_integer(out, value.get<std::int64_t>()); break;
        case Json::value_t::number_unsigned: append_integer(out, value.get<std::uint64_t>()); break;
        case Json::value_t::number_float: append_real(out, value.get<double>()); break;
        case Json::value_t::string: append_string(out, value.get_ref<const std::string&>()); break;
        case Json::value_t::array: {
            out += '[';
            bool first = true;
            for (const Json& item : value) {
                if (!first) out += ',';
                first = false;
                append_sync_json(out, item);
            }
            out += ']';
            break;
        }
        case Json::value_t::object: {
            // A row's few dozen members are sorted on the stack; a larger object on the heap.
            using Member = std::pair<const std::string*, const Json*>;
            std::array<Member, 48> few;
            std::vector<Member> many;
            Member* members = few.data();
            // 48 members still fit on the stack, 49 go to the heap.
            if (value.size() > few.size()) {
                many.resize(value.size());
                members = many.data();
            }
            std::size_t count = 0;
            // Only pointers are sorted; the keys and values stay in the object, which must not
            // change meanwhile.
            for (auto it = value.begin(); it != value.end(); ++it) members[count++] = {&it.key(), &*it};
            std::sort(members, members + count, [](const Member& a, const Member& b) { return *a.first < *b.first; });
            out += '{';
            for (std::size_t i = 0; i < count; ++i) {
                if (i) out += ',';
                append_string(out, *members[i].first);
                out += ':';
                append_sync_json(out, *members[i].second);
            }
            out += '}';
            break;
        }
        default: throw std::invalid_argument("binary values cannot be written");
    }
}

std::string sync_json_text(const Json& value) {
    std::string out;
    if (value.is_object()) out.reserve(512);
    append_sync_json(out, value);
    return out;
}

std::string record_bytes(const RecordState& record) {
    std::string out;
    append_record(out, record);
    return out;
}

// Row and stamps are inserted as given, so the result equals that of the other overload only if
// both texts are already in the writer's form.
std::string record_bytes(std::string_view table, std::string_view key, std::string_view uid, std::string_view row_text,
                         bool deleted, std::string_view fields_text, const RecordRefs& refs) {
    std::string out;
    out.reserve(row_text.size() + fields_text.size() + 128);
    append_record(
        out, table, key, uid, [&] { out += row_text; }, deleted, [&] { out += fields_text; }, refs);
    return out;
}

std::string record_head(std::string_view table, std::string_view key, std::string_view uid, std::string_view row_text,
                        bool deleted, std::string_view fields_text) {
    std::string out = record_bytes(table, key, uid, row_text, deleted, fields_text, {});
    // A record without references ends in {}} and these three characters are cut, leaving the text
    // open right after "refs": so that record_tail can complete it.
    out.resize(out.size() - 3);  // the empty map and the close
    return out;
}

// The rest of a record begun by record_head: for one reference a with uid u this is {"a":"u"}} and
// the two joined are the whole record.
std::string record_tail(const RecordRefs& refs) {
    std::string out;
    append_map(out, refs);
    out += '}';
    return out;
}

std::string chunk_bytes(std::span<const RecordState> records) {
    std::string out;
    append_records(out, records);
    return out;
}

std::string state_file_bytes(const StateFile& state) { return state_bytes(state, std::span(state.records)); }

// The records come from record_texts alone; state.records is not looked at.
std::string state_file_bytes(const StateFile& state, std::span<const std::string> record_texts) {
    return state_bytes(state, record_texts);
}

std::string field_stamps_text(const FieldStamps& stamps) {
    std::string out;
    append_map(out, stamps);
    return out;
}

std::string field_stamp_text(const FieldStamp& stamp) {
    std::string out;
    append_value(out, stamp);
    return out;
}

// Writes one member of a stamp map; the braces are the caller's. Names must be added in ascending
// byte order, or the direct reader will not take the finished text.
void append_field_stamp(std::string& out, bool first, std::string_view name, std::string_view stamp_text) {
    if (!first) out += ',';
    append_string(out, name);
    out += ':';
    out += stamp_text;
}

// The texts are views into `text` and live no longer than it. No value means that the text is not
// in the writer's form, not that it is invalid.
std::optional<StampTexts> field_stamp_texts(std::string_view text) {
    return read_direct_or(
        text,
        [&](CanonicalReader& reader) -> std::optional<StampTexts> {
            StampTexts stamps = reader.stamp_texts();
            // The reader lets white space follow, so this refuses a text such as {} with a blank
            // after it.
            if (!text.ends_with('}')) return std::nullopt;
            return stamps;
        },
        [] { return std::optional<StampTexts>(); });
}

namespace {

// Follows state_bytes member by member.
StateFile read_canonical_state(CanonicalReader& reader) {
    StateFile state;
    reader.expect("{\"application\":");
    state.application = reader.string();
    reader.expect(",\"format_version\":");
    const std::uint64_t version = reader.unsigned_number();
    // Without this check the cast would turn 4294967296 into version 0. The general reader then
    // refuses the number by its own limit.
    if (version > 0xffffffffu) throw CanonicalReader::GiveUp{};
    state.format_version = static_cast<std::uint32_t>(version);
    reader.expect(",\"dataset_id\":");
    state.dataset_id = reader.string();
    reader.expect(",\"generation\":");
    state.generation = reader.string();
    reader.expect(",\"device_id\":");
    state.device_id = reader.string();
    reader.expect(",\"sequence\":");
    state.sequence = reader.unsigned_number();
    reader.expect(",\"created_at_ms\":");
    state.created_at_ms = reader.signed_number();
    reader.expect(",\"records\":");
    reader.records(1, state.records);
    if (reader.take(',')) {
        // An empty list is accepted here although the writer leaves the member out.
        reader.expect("\"chunks\":[");
        if (!reader.take(']')) {
            do {
                state.chunks.push_back(reader.string());
            } while (reader.take(','));
            reader.expect("]");
        }
    }
    reader.expect("}");
    return state;
}

StateFile read_general_state(const Json& root) {
    static constexpr std::string_view names[] = {"application", "format_version", "dataset_id", "generation",
                                                 "device_id",   "sequence",       "created_at_ms", "records",
                                                 "chunks"};
    // The first eight members are required in the array form and the chunks may be missing. Unlike
    // in records, an unknown key is an error here.
    const auto f = record_fields(root, names, 8, UnknownKeys::refuse);
    StateFile state;
    state.application = json_text(f[0], names[0]);
    state.format_version = static_cast<std::uint32_t>(json_uint64_field(f[1], names[1], 0xffffffffu));
    state.dataset_id = json_text(f[2], names[2]);
    state.generation = json_text(f[3], names[3]);
    state.device_id = json_text(f[4], names[4]);
    state.sequence = json_uint64_field(f[5], names[5]);
    state.created_at_ms = json_int64_field(f[6], names[6]);
    state.records = read_record_list(json_required(f[7], names[7]));
    if (f[8]) state.chunks = json_texts(f[8], names[8]);
    return state;
}

}  // namespace

StateFile read_state_file(std::string_view bytes) {
    return read_direct_or(bytes, read_canonical_state, [&] { return with_document(bytes, read_general_state); });
}

bool merged_first(std::string_view table) {
    const SyncTableFacts* facts = find_table_facts(table);
    // A table without facts counts as not merged first.
    return facts && facts->merged_first;
}

// `parts` steers the direct reader only. When it gives up, the general reader returns whole
// records with their stamps built, so callers have to go by fields_unread and not by what they
// asked for.
std::vector<RecordState> read_chunk(std::string_view bytes, RecordParts parts) {
    return read_direct_or(
        bytes,
        [&](CanonicalReader& reader) {
            std::vector<RecordState> records;
            reader.records(0, records, parts);
            return records;
        },
        [&] { return with_document(bytes, read_record_list); });
}

Json parse_sync_row(std::string_view text) {
    bool writer_form = false;
    return parse_sync_row(text, writer_form);
}

// The direct reader takes only text the writer makes (no escapes, no white space, integers
// in their one form): read there with its members in order, the text is the writer's.
Json parse_sync_row(std::string_view text, bool& writer_form) {
    return read_direct_or(
        text,
        [&](CanonicalReader& reader) {
            // Members out of order are read here as well, but then the text is not the writer's:
            // {"b":1,"a":2} gives the row and writer_form false.
            Json row = reader.flat_object(&writer_form);
            writer_form = writer_form && text.ends_with('}');  // the reader lets white space follow
            return row;
        },
        [&] {
            // The direct reader may have set this to true before giving up on what follows the
            // object, so it has to be reset.
            writer_form = false;
            return parse_outside_json(text);
        });
}

// The names are views into `text`, in written order. An empty object gives an empty list; no value
// means the text is not a flat row in the direct reader's form and must be read another way.
std::optional<std::vector<std::string_view>> flat_row_names(std::string_view text) {
    using Names = std::optional<std::vector<std::string_view>>;
    return read_direct_or(
        text, [](CanonicalReader& reader) { return Names(reader.flat_object_names()); }, [] { return Names(); });
}

bool is_field_stamps_text(std::string_view text) {
    return read_direct_or(
        text,
        [&](CanonicalReader& reader) {
            reader.skip_stamps();
            // Getting this far proves everything but the end, where white space would still be let
            // through.
            return text.ends_with('}');
        },
        [] { return false; });
}

FieldStamps read_field_stamps(std::string_view text) {
    bool writer_form = false;
    return read_field_stamps(text, writer_form);
}

FieldStamps read_field_stamps(std::string_view text, bool& writer_form) {
    return read_direct_or(
        text,
        [&](CanonicalReader& reader) {
            FieldStamps stamps = reader.stamps();
            // Stamps read directly had their keys in order and no spare characters inside, so only
            // the end is left to check.
            writer_form = text.ends_with('}');
            return stamps;
        },
        [&] {
            writer_form = false;
            return with_document(text, read_stamps);
        });
}

}  // namespace qalo
