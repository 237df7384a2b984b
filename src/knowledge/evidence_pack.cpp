/*
 * Turns single records into evidence sources, fits a bundle of them into a budget, and writes and
 * reads the bundle as JSON. A record's text is cut to an excerpt for the question before it is
 * hashed, so the hash covers the excerpt and not the full row. Trimming then ranks the collected
 * sources and moves the survivors into a new list. Storage and model input share one JSON builder
 * and differ only in member order, and the reader checks types and ranges as it rebuilds the
 * structs.
 */
#include "knowledge/evidence_pack.hpp"

#include <algorithm>
#include <array>
#include <numeric>
#include <unordered_set>

#include <fmt/format.h>

#include "util/hash.hpp"
#include "util/json_reader.hpp"
#include "util/json_text.hpp"
#include "util/relevance.hpp"
#include "util/utf8.hpp"

namespace qalo {
namespace {

constexpr std::size_t source_text_chars = 2200;

// The pointer leads into the row itself, so it is valid only while the row lives and is not
// changed. Null covers both a missing key and a row that is not an object.
const Json* member(const Json& row, std::string_view key) {
    if (!row.is_object()) return nullptr;
    const auto found = row.find(key);
    return found == row.end() ? nullptr : &*found;
}

const std::string* string_member(const Json& row, std::string_view key) {
    const Json* value = member(row, key);
    return value && value->is_string() ? &value->get_ref<const std::string&>() : nullptr;
}

std::optional<std::int64_t> int_member(const Json& row, std::string_view key) {
    const Json* value = member(row, key);
    return value ? json_int64(*value) : std::nullopt;
}

// The stored text follows this order of assignment, and the names in read_source list the same
// order for the array form. A change here needs the same change there. An absent location is left
// out rather than written as null.
Json source_json(const Evidence& source) {
    Json out = Json::object();
    out["id"] = source.id;
    out["kind"] = source.kind;
    out["entity_id"] = source.entity_id;
    out["title"] = source.title;
    out["text"] = source.text;
    out["timestamp"] = source.timestamp;
    out["trust"] = source.trust;
    out["hash"] = source.hash;
    if (source.location) out["location"] = sorted_json(*source.location);
    out["priority"] = source.priority;
    return out;
}

Json pack_json(const EvidencePack& pack) {
    Json out = Json::object();
    out["scope_ids"] = pack.scope_ids;
    out["as_of"] = pack.as_of;
    Json sources = Json::array();
    for (const Evidence& source : pack.sources) sources.push_back(source_json(source));
    out["sources"] = std::move(sources);
    Json counts = Json::object();
    for (const auto& [key, count] : pack.counts) counts[key] = count;
    out["counts"] = std::move(counts);
    out["omitted"] = pack.omitted;
    out["notes"] = pack.notes;
    return out;
}

// Accepts a non-negative integer in either signed or unsigned form. Negative numbers and
// floating-point values are refused, so 3.0 is an error and not 3.
std::uint64_t read_u64(const Json* value, std::string_view name) {
    const Json& v = json_required(value, name);
    if (v.is_number_unsigned()) return v.get<std::uint64_t>();
    if (v.is_number_integer() && v.get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(v.get<std::int64_t>());
    throw JsonReadError(fmt::format("invalid type for `{}`: expected an unsigned 64-bit integer", name));
}

// Unknown keys are skipped, a repeated one is refused.
std::vector<const Json*> read_fields(const JsonDocument& document, const Json& value,
                                     std::span<const std::string_view> names, std::size_t min_array) {
    if (value.is_object() && document.repeats_keys(value)) throw JsonReadError("duplicate field");
    return RecordReader{&document, RecordMode::lenient}.fields(value, names, min_array);
}

Evidence read_source(const JsonDocument& document, const Json& value) {
    static constexpr std::array<std::string_view, 10> names = {"id",        "kind",  "entity_id", "title",    "text",
                                                               "timestamp", "trust", "hash",      "location", "priority"};
    // Eight of the ten names are required. Location and priority come last because they may be
    // missing, so a shorter array can end before them.
    const auto f = read_fields(document, value, names, 8);
    Evidence source;
    source.id = json_text(f[0], names[0]);
    source.kind = json_text(f[1], names[1]);
    source.entity_id = json_int64_field(f[2], names[2]);
    source.title = json_text(f[3], names[3]);
    source.text = json_text(f[4], names[4]);
    source.timestamp = json_int64_field(f[5], names[5]);
    source.trust = json_text(f[6], names[6]);
    source.hash = json_text(f[7], names[7]);
    if (f[8] && !f[8]->is_null()) {
        if (!f[8]->is_object()) throw JsonReadError("invalid type for `location`: expected an object");
        source.location = *f[8];
    }
    if (f[9]) {
        const std::uint64_t priority = read_u64(f[9], names[9]);
        // Checked before narrowing, since 256 would otherwise turn into 0 in the 8-bit field. A
        // missing priority keeps the default of 0.
        if (priority > 255) throw JsonReadError("invalid value for `priority`: expected 0 to 255");
        source.priority = static_cast<std::uint8_t>(priority);
    }
    return source;
}

}  // namespace

// Trust is tested before kind, so a user decision ranks 3 even for a finished task. For tasks,
// waiting items and follow-ups, only "done" and "resolved" count as closed: a task with status
// "done" gets 0, one with no status gets 2.
std::uint8_t knowledge_source_priority(std::string_view kind, std::string_view trust, const std::string* status) {
    if (trust == "user_decision") return 3;
    if (kind == "work" || kind == "expert") return 2;
    if (kind == "task" || kind == "waiting" || kind == "kol_followup") {
        return status && (*status == "done" || *status == "resolved") ? 0 : 2;
    }
    return 0;
}

// A status that is not a string is passed on as none, so such a task still counts as open.
std::uint8_t knowledge_source_priority(std::string_view kind, std::string_view trust, const Json& row) {
    return knowledge_source_priority(kind, trust, string_member(row, "status"));
}

std::string knowledge_source_text(std::string_view canonical_row, const RetrievalQuery& query) {
    return select_relevant_excerpt(canonical_row, query.tokens, source_text_chars);
}

std::string knowledge_source_id(std::string_view kind, std::int64_t entity_id) {
    return fmt::format("{}:{}", kind, entity_id);
}

// Builds the query anew on each call. When many rows share one question, build the RetrievalQuery
// once and use the other overload.
Evidence make_knowledge_source(std::string_view kind, const Json& row, std::string_view trust,
                               std::string_view question) {
    return make_knowledge_source(kind, row, trust, RetrievalQuery(question));
}

Evidence make_knowledge_source(std::string_view kind, const Json& row, std::string_view trust,
                               const RetrievalQuery& query) {
    Evidence source;
    source.kind = std::string(kind);
    // A row without a usable id gets 0, so its source id reads like "task:0". Several such rows of
    // one kind would share that id, and trimming would keep at most one.
    source.entity_id = int_member(row, "id").value_or(0);
    std::string text;
    try {
        text = canonical_json_text(row);
    } catch (const std::exception&) {
        text.clear();  // a row that cannot be written gives an empty text
    }
    source.text = knowledge_source_text(text, query);
    source.id = knowledge_source_id(kind, source.entity_id);
    // The first string among title, name and relative_path wins. With none of them, the kind and
    // id make the title, as in "task #12".
    if (const std::string* title = string_member(row, "title")) {
        source.title = *title;
    } else if (const std::string* name = string_member(row, "name")) {
        source.title = *name;
    } else if (const std::string* path = string_member(row, "relative_path")) {
        source.title = *path;
    } else {
        source.title = fmt::format("{} #{}", kind, source.entity_id);
    }
    // Key order decides, not the latest time: a row with updated_at 50 and created_at 90 gets 50.
    // With no integer under any key the timestamp stays 0.
    for (const std::string_view key : knowledge_source_time_keys) {
        if (const auto time = int_member(row, key)) {
            source.timestamp = *time;
            break;
        }
    }
    source.hash = sha256_hex(source.text);
    source.trust = std::string(trust);
    source.priority = knowledge_source_priority(kind, trust, row);
    return source;
}

void trim_evidence_pack(EvidencePack& pack, const RetrievalQuery& query, std::size_t max_sources,
                        std::size_t max_chars) {
    const std::size_t n = pack.sources.size();
    // Ranking works on indexes, so the sources stay in place and the hits, counted once per
    // source, keep matching them during the sort.
    std::vector<std::size_t> hits(n), order(n);
    for (std::size_t i = 0; i < n; ++i) hits[i] = count_token_hits(query.tokens, pack.sources[i].text);
    std::iota(order.begin(), order.end(), std::size_t{0});
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
        const Evidence& x = pack.sources[a];
        const Evidence& y = pack.sources[b];
        if (x.priority != y.priority) return x.priority > y.priority;
        if (hits[a] != hits[b]) return hits[a] > hits[b];
        return x.timestamp > y.timestamp;
    });
    std::vector<Evidence> kept;
    std::unordered_set<std::string> seen;
    std::size_t chars = 0;
    for (const std::size_t i : order) {
        Evidence& source = pack.sources[i];
        // The best-ranked copy of an id wins. The id is noted before the budget test, so a repeat
        // is neither counted as omitted nor given a second chance when the first copy did not fit.
        if (!seen.insert(source.id).second) continue;
        const std::size_t size = char_count(source.text);
        // A source that does not fit is passed over and the loop goes on, so a smaller one further
        // down can still be kept. With a limit of 3000 and sizes 2200, 1000 and 500, the second
        // would reach 3200 and is omitted, while the third brings the total to 2700.
        if (kept.size() < max_sources && chars + size <= max_chars) {
            chars += size;
            kept.push_back(std::move(source));
        } else {
            ++pack.omitted;
        }
    }
    pack.sources = std::move(kept);
    // The count adds to what the pack already carried, so a pack arriving with 2 omitted that
    // loses 1 more reports 3.
    if (pack.omitted != 0) {
        pack.notes.push_back(fmt::format("本次证据预算省略 {} 条来源；未覆盖内容不能视为不存在。", pack.omitted));
    }
}

std::string evidence_pack_text(const EvidencePack& pack) {
    // Invalid UTF-8 is written as the replacement character, where the default handler would
    // throw. Other non-ASCII text is kept as it is rather than escaped.
    return pack_json(pack).dump(-1, ' ', false, Json::error_handler_t::replace);
}

Json evidence_pack_model_json(const EvidencePack& pack) { return sorted_json(pack_json(pack)); }

EvidencePack read_evidence_pack(std::string_view text) {
    // Repeated keys get through the parse here and are refused afterwards, by read_fields for the
    // records and by a separate test for counts.
    const JsonDocument document = read_outside_json(text, {outside_json_max_depth, RepeatedKeys::keep_last});
    static constexpr std::array<std::string_view, 6> names = {"scope_ids", "as_of", "sources",
                                                              "counts",    "omitted", "notes"};
    const Json& root = document.root();
    if (!root.is_object() && !root.is_array()) throw JsonReadError("invalid type: expected an object or an array");
    // All six values are required, unlike in a source, so the array form needs its full length.
    const auto f = read_fields(document, root, names, names.size());
    EvidencePack pack;
    for (const Json& id : json_array(f[0], names[0])) pack.scope_ids.push_back(json_int64_field(&id, "scope_ids"));
    pack.as_of = json_int64_field(f[1], names[1]);
    for (const Json& source : json_array(f[2], names[2])) pack.sources.push_back(read_source(document, source));
    const Json& counts = json_required(f[3], names[3]);
    if (!counts.is_object()) throw JsonReadError("invalid type for `counts`: expected a map");
    // The keys of counts are free and do not pass through read_fields, so repeats have to be
    // tested here.
    if (document.repeats_keys(counts)) throw JsonReadError("duplicate field");
    for (auto it = counts.begin(); it != counts.end(); ++it) pack.counts[it.key()] = read_u64(&*it, "counts");
    pack.omitted = read_u64(f[4], names[4]);
    pack.notes = json_texts(f[5], names[5]);
    return pack;
}

}  // namespace qalo
