#include "sync/formats.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <stdexcept>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "util/json_reader.hpp"

namespace qalo {
namespace {

void append_string(std::string& out, std::string_view text) {
    out += '"';
    for (const char c : text) {
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\b': out += "\\b"; break;
            case '\t': out += "\\t"; break;
            case '\n': out += "\\n"; break;
            case '\f': out += "\\f"; break;
            case '\r': out += "\\r"; break;
            default:
                if (static_cast<unsigned char>(c) < 0x20) {
                    out += fmt::format("\\u{:04x}", static_cast<unsigned>(static_cast<unsigned char>(c)));
                } else {
                    out += c;
                }
        }
    }
    out += '"';
}

// Shortest text that reads back to the same double, always with "." or "e": 1.0, 0.25, 1e21.
void append_real(std::string& out, double value) {
    if (!std::isfinite(value)) throw std::invalid_argument("a number that is not finite cannot be written");
    char buffer[64];
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
    std::string text(buffer, result.ptr);
    const auto e = text.find('e');
    if (e == std::string::npos) {
        if (text.find('.') == std::string::npos) text += ".0";
    } else {
        std::string mantissa = text.substr(0, e);
        std::string exponent = text.substr(e + 1);
        bool negative = false;
        if (!exponent.empty() && (exponent[0] == '+' || exponent[0] == '-')) {
            negative = exponent[0] == '-';
            exponent.erase(0, 1);
        }
        exponent.erase(0, std::min(exponent.find_first_not_of('0'), exponent.size() - 1));
        text = mantissa + "e" + (negative ? "-" : "") + exponent;
    }
    out += text;
}

void append_value(std::string& out, std::uint64_t value) { out += std::to_string(value); }
void append_value(std::string& out, const std::string& value) { append_string(out, value); }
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

void append_record(std::string& out, const RecordState& record) {
    out += "{\"table\":";
    append_string(out, record.table);
    out += ",\"key\":";
    append_string(out, record.key);
    out += ",\"uid\":";
    append_string(out, record.uid);
    out += ",\"row\":";
    append_sync_json(out, record.row);
    out += record.deleted ? ",\"deleted\":true" : ",\"deleted\":false";
    out += ",\"fields\":";
    append_map(out, record.fields);
    out += ",\"refs\":";
    append_map(out, record.refs);
    out += '}';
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
        out += record_texts[i];
    }
    out += ']';
}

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

thread_local const JsonDocument* current_document = nullptr;

// Records of the sync files refuse a repeated key; a state file also refuses unknown keys,
// while records and stamps skip them, so newer writers can add members.
enum class UnknownKeys { refuse, skip };

std::vector<const Json*> record_fields(const Json& value, std::span<const std::string_view> names,
                                       std::size_t min_array, UnknownKeys unknown) {
    if (unknown == UnknownKeys::refuse || !value.is_object()) {
        return RecordReader{current_document, RecordMode::strict}.fields(value, names, min_array);
    }
    if (current_document && current_document->repeats_keys(value)) throw JsonReadError("duplicate field");
    return RecordReader{current_document, RecordMode::lenient}.fields(value, names, min_array);
}

std::uint64_t json_uint64_field(const Json* member, std::string_view name,
                                std::uint64_t max = std::numeric_limits<std::uint64_t>::max()) {
    const Json& v = json_required(member, name);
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
    struct Reset {
        ~Reset() { current_document = nullptr; }
    } reset;
    return read(document.root());
}

}  // namespace

bool same_record(const RecordState& a, const RecordState& b) {
    return a.table == b.table && a.key == b.key && a.uid == b.uid && a.deleted == b.deleted &&
           a.fields == b.fields && a.refs == b.refs && json_equal_strict(a.row, b.row);
}

void append_sync_json(std::string& out, const Json& value) {
    switch (value.type()) {
        case Json::value_t::null: out += "null"; break;
        case Json::value_t::boolean: out += value.get<bool>() ? "true" : "false"; break;
        case Json::value_t::number_integer: out += std::to_string(value.get<std::int64_t>()); break;
        case Json::value_t::number_unsigned: out += std::to_string(value.get<std::uint64_t>()); break;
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
            std::vector<std::pair<const std::string*, const Json*>> members;
            members.reserve(value.size());
            for (auto it = value.begin(); it != value.end(); ++it) members.emplace_back(&it.key(), &*it);
            std::sort(members.begin(), members.end(), [](const auto& a, const auto& b) { return *a.first < *b.first; });
            out += '{';
            for (std::size_t i = 0; i < members.size(); ++i) {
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
    append_sync_json(out, value);
    return out;
}

std::string record_bytes(const RecordState& record) {
    std::string out;
    append_record(out, record);
    return out;
}

std::string chunk_bytes(std::span<const RecordState> records) {
    std::string out;
    append_records(out, records);
    return out;
}

std::string chunk_bytes(std::span<const std::string> record_texts) {
    std::string out;
    std::size_t size = 2 + record_texts.size();
    for (const auto& text : record_texts) size += text.size();
    out.reserve(size);
    append_records(out, record_texts);
    return out;
}

std::string state_file_bytes(const StateFile& state) { return state_bytes(state, std::span(state.records)); }

std::string state_file_bytes(const StateFile& state, std::span<const std::string> record_texts) {
    return state_bytes(state, record_texts);
}

std::string field_stamps_text(const FieldStamps& stamps) {
    std::string out;
    append_map(out, stamps);
    return out;
}

StateFile read_state_file(std::string_view bytes) {
    return with_document(bytes, [](const Json& root) {
        static constexpr std::string_view names[] = {"application", "format_version", "dataset_id", "generation",
                                                     "device_id",   "sequence",       "created_at_ms", "records",
                                                     "chunks"};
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
    });
}

std::vector<RecordState> read_chunk(std::string_view bytes) {
    return with_document(bytes, [](const Json& root) { return read_record_list(root); });
}

FieldStamps read_field_stamps(std::string_view text) {
    return with_document(text, [](const Json& root) { return read_stamps(root); });
}

}  // namespace qalo
