/*
 * Remembers how proposed classifications were judged and serves that memory as JSON. Feedback on
 * similar proposals is folded into one row, found by a fingerprint of the normalised title, the
 * suggested kind and the source types. The readers return the same rows as weighted examples, as a
 * list of recent entries, or as totals. A manual edit or deletion must name the `updated_at` it
 * was based on, so a row that shows another value by then is left alone.
 */
#include "knowledge/classification_memory.hpp"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <array>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "db/connection.hpp"
#include "util/coded_error.hpp"
#include "util/hash.hpp"
#include "util/time.hpp"
#include "util/utf8.hpp"

namespace qalo {
namespace {

constexpr std::array<std::string_view, 7> memory_kinds = {"work",  "task",         "waiting",    "calendar",
                                                          "inbox", "resume_point", "kol_insight"};

// The first `limit` scalar values that are alphabetic or numeric in the Unicode sense.
std::string alphanumeric_chars(std::string_view text, std::size_t limit) {
    std::string out;
    const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
    // U8_NEXT works with signed 32-bit offsets, so the size is converted once here.
    const auto size = static_cast<int32_t>(text.size());
    std::size_t kept = 0;
    for (int32_t i = 0; i < size && kept < limit;) {
        const int32_t start = i;
        UChar32 c;
        // Moves `i` past the whole sequence and sets `c` negative for ill-formed bytes, which the
        // test below then drops.
        U8_NEXT(bytes, i, size, c);
        const auto type = u_charType(c);
        // Number categories are tested besides the alphabetic property, so digits and signs such
        // as ½ are kept while spaces and punctuation go: "Q3 报告, v2" becomes "Q3报告v2".
        if (c >= 0 && (u_hasBinaryProperty(c, UCHAR_ALPHABETIC) || type == U_DECIMAL_DIGIT_NUMBER ||
                       type == U_LETTER_NUMBER || type == U_OTHER_NUMBER)) {
            out.append(text.substr(start, i - start));
            ++kept;
        }
    }
    return out;
}

std::string trimmed_cut(std::string_view text, std::size_t limit) {
    // Trimming comes first, so leading white space does not use up the limit. The cut can still
    // leave a space at the end.
    return std::string(take_chars(trim_white_space(text), limit));
}

// Sorted in byte order, without duplicates, at most `limit`.
std::vector<std::string> sorted_unique(std::vector<std::string> texts, std::size_t limit) {
    // std::unique removes only neighbouring duplicates, so it needs the sort. When there are too
    // many, the last in byte order are dropped.
    std::sort(texts.begin(), texts.end());
    texts.erase(std::unique(texts.begin(), texts.end()), texts.end());
    if (texts.size() > limit) texts.resize(limit);
    return texts;
}

// Tolerates bad input: text that is not a JSON array gives an empty list, and entries without a
// usable `source_type` are skipped.
std::vector<std::string> source_types_of(std::string_view source_refs_json) {
    const Json refs = Json::parse(source_refs_json, nullptr, false);
    std::vector<std::string> types;
    if (!refs.is_array()) return types;
    for (const Json& ref : refs) {
        if (!ref.is_object()) continue;
        const auto type = ref.find("source_type");
        if (type == ref.end() || !type->is_string()) continue;
        std::string text = trimmed_cut(type->get_ref<const std::string&>(), 40);
        if (!text.empty()) types.push_back(std::move(text));
    }
    // The sorted result goes into the fingerprint, so the order of the references does not split
    // one pattern into two.
    return sorted_unique(std::move(types), 12);
}

// Collects the member names of the payload; its values are not stored in the memory.
std::vector<std::string> payload_keys_of(const Json& payload) {
    std::vector<std::string> keys;
    if (!payload.is_object()) return keys;
    for (const auto& member : payload.items()) keys.push_back(trimmed_cut(member.key(), 40));
    return sorted_unique(std::move(keys), 20);
}

std::string json_texts(const std::vector<std::string>& texts) { return Json(texts).dump(); }

// The stored array of texts; anything else reads as an empty list.
Json text_list(std::string_view stored) {
    const Json value = Json::parse(stored, nullptr, false);
    // One element that is not a string empties the whole list, so callers get an array made purely
    // of strings.
    if (!value.is_array() || !std::all_of(value.begin(), value.end(), [](const Json& v) { return v.is_string(); }))
        return Json::array();
    return value;
}

Json opt_text_json(const Statement& row, int column) { return json_or_null(row.get_opt_text(column)); }
Json opt_int_json(const Statement& row, int column) { return json_or_null(row.get_opt_int(column)); }

Json scope_of(std::optional<std::int64_t> work_id, Json otherwise) {
    // Work 7 gives "work:7". Without an id the caller's fallback is used: "temporary" for a
    // suggested scope, null for a preferred one.
    return work_id ? Json(fmt::format("work:{}", *work_id)) : otherwise;
}

// Shared by two readers that go by column position. SUM over no rows is NULL, hence COALESCE;
// MAX(updated_at) is left to be null for an empty table.
constexpr std::string_view totals_sql =
    "SELECT COUNT(*),COALESCE(SUM(positive_count+negative_count+correction_count),0),"
    "COALESCE(SUM(positive_count),0),COALESCE(SUM(correction_count),0),COALESCE(SUM(negative_count),0),"
    "MAX(updated_at) FROM classification_memories";

}  // namespace

// Adds one judgement to the row with the proposal's fingerprint, or creates that row. The counts
// build up, while the cue text, source types, payload keys and last feedback are replaced by the
// newest.
void record_classification_feedback(Connection& connection, const ClassifiedProposal& proposal,
                                    const std::optional<std::string>& preferred_kind,
                                    std::optional<std::int64_t> preferred_work_id, const Json& payload,
                                    ClassificationFeedback feedback) {
    const std::vector<std::string> source_types = source_types_of(proposal.source_refs_json);
    std::string joined;
    for (const std::string& type : source_types) joined += (joined.empty() ? "" : ",") + type;
    // Case, spacing and punctuation do not separate patterns: "Weekly report!" and "weekly Report"
    // both become "weeklyreport". Titles with no letters or digits all become empty and then
    // differ by kind and source types alone.
    const std::string normalised = alphanumeric_chars(lowercase(trim_white_space(proposal.title)), 160);
    const std::string fingerprint = sha256_hex(fmt::format("{}|{}|{}", normalised, proposal.suggested_kind, joined));
    // At most one of the three is 1, so the upsert can simply add them to the stored counts.
    const int positive = feedback == ClassificationFeedback::accepted ? 1 : 0;
    const int correction = feedback == ClassificationFeedback::corrected ? 1 : 0;
    const int negative = feedback == ClassificationFeedback::rejected ? 1 : 0;
    const char* label = positive ? "accepted" : correction ? "corrected" : "rejected";
    // The preferred kind and work id change as a pair. With "task" and work 7 stored, feedback
    // without a preferred kind keeps both, while "inbox" without a work id stores "inbox" and
    // null, so work 7 does not stick to the new kind. The suggested kind needs no update because
    // it is part of the fingerprint.
    connection.execute(
        "INSERT INTO classification_memories(fingerprint,cue_text,suggested_kind,preferred_kind,suggested_work_id,"
        "preferred_work_id,source_types_json,payload_keys_json,positive_count,negative_count,correction_count,"
        "last_feedback,last_proposal_id,created_at,updated_at) VALUES(?1,?2,?3,?4,?5,?6,?7,?8,?9,?10,?11,?12,?13,?14,?14) "
        "ON CONFLICT(fingerprint) DO UPDATE SET cue_text=excluded.cue_text,"
        "preferred_kind=COALESCE(excluded.preferred_kind,classification_memories.preferred_kind),"
        "preferred_work_id=CASE WHEN excluded.preferred_kind IS NULL THEN classification_memories.preferred_work_id "
        "ELSE excluded.preferred_work_id END,"
        "source_types_json=excluded.source_types_json,payload_keys_json=excluded.payload_keys_json,"
        "positive_count=classification_memories.positive_count+excluded.positive_count,"
        "negative_count=classification_memories.negative_count+excluded.negative_count,"
        "correction_count=classification_memories.correction_count+excluded.correction_count,"
        "last_feedback=excluded.last_feedback,last_proposal_id=excluded.last_proposal_id,updated_at=excluded.updated_at",
        fingerprint, trimmed_cut(proposal.title, 200), proposal.suggested_kind, preferred_kind,
        proposal.suggested_work_id, preferred_kind ? preferred_work_id : std::nullopt, json_texts(source_types),
        json_texts(payload_keys_of(payload)), positive, negative, correction, label, proposal.id, unix_now());
}

Json get_classification_memory_context(Connection& connection, std::size_t examples) {
    // Clamped to 1..24: 0 becomes 1 and 100 becomes 24. Taking the minimum before the cast keeps a
    // huge size_t from turning negative.
    const std::int64_t limit = examples == 0 ? 1 : static_cast<std::int64_t>(std::min<std::size_t>(examples, 24));
    Statement totals = connection.query(totals_sql);
    // An aggregate without GROUP BY yields exactly one row, even for an empty table, so the result
    // of step() needs no check.
    totals.step();
    Json context{{"strategy", "local_feedback_memory_v1"}, {"feedback_count", totals.get_int(1)}, {"examples", Json::array()}};
    // Accepted and corrected feedback weigh 3, rejections 2. Two accepted and one rejected give 8,
    // as do four rejections; the more recently updated row then comes first.
    Statement rows = connection.query(
        "SELECT cue_text,suggested_kind,preferred_kind,suggested_work_id,preferred_work_id,source_types_json,"
        "payload_keys_json,positive_count,correction_count,negative_count,last_feedback FROM classification_memories "
        "ORDER BY ((positive_count+correction_count)*3+negative_count*2) DESC,updated_at DESC LIMIT ?1",
        limit);
    while (rows.step()) {
        context["examples"].push_back(Json{
            {"cue", rows.get_text(0)},
            {"suggested_kind", rows.get_text(1)},
            {"preferred_kind", opt_text_json(rows, 2)},
            {"suggested_scope", scope_of(rows.get_opt_int(3), "temporary")},
            {"preferred_scope", scope_of(rows.get_opt_int(4), nullptr)},
            {"source_types", text_list(rows.get_text_view(5))},
            {"payload_keys", text_list(rows.get_text_view(6))},
            {"accepted", rows.get_int(7)},
            {"corrected", rows.get_int(8)},
            {"rejected", rows.get_int(9)},
            {"last_feedback", rows.get_text(10)},
        });
    }
    return context;
}

Json query_classification_memory_items(Connection& connection) {
    // The id settles the order of rows updated at the same time, so the list is stable between
    // calls.
    Statement rows = connection.query(
        "SELECT id,cue_text,suggested_kind,preferred_kind,preferred_work_id,positive_count,correction_count,"
        "negative_count,updated_at FROM classification_memories ORDER BY updated_at DESC,id DESC LIMIT 200");
    Json out = Json::array();
    while (rows.step()) {
        out.push_back(Json{{"id", rows.get_int(0)},
                           {"cue", rows.get_text(1)},
                           {"suggested_kind", rows.get_text(2)},
                           {"preferred_kind", opt_text_json(rows, 3)},
                           {"preferred_work_id", opt_int_json(rows, 4)},
                           {"accepted", rows.get_int(5)},
                           {"corrected", rows.get_int(6)},
                           {"rejected", rows.get_int(7)},
                           {"updated_at", rows.get_int(8)}});
    }
    return out;
}

Json classification_memory_stats(Connection& connection) {
    Statement totals = connection.query(totals_sql);
    totals.step();
    return Json{{"pattern_count", totals.get_int(0)},  {"feedback_count", totals.get_int(1)},
                {"accepted_count", totals.get_int(2)}, {"corrected_count", totals.get_int(3)},
                {"rejected_count", totals.get_int(4)}, {"updated_at", opt_int_json(totals, 5)}};
}

// With a preferred kind the row is corrected; without one it is deleted and `work_id` plays no
// part. Both statements match on `expected_updated_at`, so the caller must pass the value it last
// read.
void update_classification_memory(Connection& connection, std::int64_t id, std::int64_t expected_updated_at,
                                const std::optional<std::string>& preferred_kind,
                                std::optional<std::int64_t> work_id) {
    int changed = 0;
    if (preferred_kind) {
        if (std::find(memory_kinds.begin(), memory_kinds.end(), *preferred_kind) == memory_kinds.end())
            throw Refusal("knowledge.memory_category_invalid", "记忆类别无效");
        // A correction also clears the rejections: a row with 1 accepted and 3 rejected ends with
        // 1 accepted and 1 corrected, and its feedback total falls from 4 to 2. MAX moves
        // `updated_at` forward even if the clock has not: 500 becomes 501, so a second edit still
        // holding 500 changes nothing. A missing work id clears the stored one.
        changed = connection.execute(
            "UPDATE classification_memories SET preferred_kind=?1,preferred_work_id=?2,correction_count="
            "correction_count+1,negative_count=0,last_feedback='corrected',updated_at=MAX(updated_at+1,?3) "
            "WHERE id=?4 AND updated_at=?5",
            *preferred_kind, work_id, unix_now(), id, expected_updated_at);
    } else {
        changed = connection.execute("DELETE FROM classification_memories WHERE id=?1 AND updated_at=?2", id,
                                     expected_updated_at);
    }
    // No row changed means that the id is gone or its `updated_at` differs; both get the same
    // refusal.
    if (changed != 1) throw Refusal("knowledge.memory_changed", "记忆已发生变化，请刷新后操作");
}

}  // namespace qalo
