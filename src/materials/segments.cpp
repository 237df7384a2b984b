/*
 * Turns the text of a material into ordered segments, stores them, and later ranks them against a
 * question as evidence. A reading is extracted locally, taken from the cache of earlier readings
 * or handed in by a caller; save_material_reading then checks it and writes segments, material
 * status and cache entry in one transaction. Selection takes two passes: segment texts are ranked
 * first, then the full rows of the winners are loaded. A citation names a segment id together with
 * a blob hash, and the preview resolves that pair before it loads the material.
 */
#include "materials/segments.hpp"

#include <algorithm>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "db/connection.hpp"
#include "db/json_rows.hpp"
#include "knowledge/evidence_pack.hpp"
#include "materials/extract.hpp"
#include "materials/material_rows.hpp"
#include "util/case_mapping.hpp"
#include "util/coded_error.hpp"
#include "util/hash.hpp"
#include "util/relevance.hpp"
#include "util/utf8.hpp"

namespace qalo {
namespace fs = std::filesystem;
namespace {

// Decides whether a reading may be stored. An empty list is refused, so a reading without text
// never replaces stored segments; exactly 1000 segments, or 4000 characters in one, still pass. A
// locator may be empty, a text may not.
bool valid_segments(const std::vector<Segment>& segments) {
    if (segments.empty() || segments.size() > 1000) return false;
    for (const Segment& s : segments) {
        if (s.text.empty() || char_count(s.text) > 4000 || char_count(s.locator) > 200) return false;
        if (s.kind != "extracted_text" && s.kind != "model_interpretation") return false;
    }
    return true;
}

// The keys written here are the ones parse_segments requires, so the two must change together.
// dump() throws on text that is not valid UTF-8.
std::string segments_json(const std::vector<Segment>& segments) {
    Json list = Json::array();
    for (const Segment& s : segments) list.push_back(Json{{"text", s.text}, {"locator", s.locator}, {"kind", s.kind}});
    return list.dump();
}

// Every member required; other members are ignored.
std::optional<std::vector<Segment>> parse_segments(const std::string& text) {
    // With exceptions turned off, malformed JSON comes back as a discarded value, so damage ends
    // in nullopt just as a wrong shape does.
    const Json list = Json::parse(text, nullptr, false);
    if (list.is_discarded() || !list.is_array()) return std::nullopt;
    std::vector<Segment> out;
    for (const Json& item : list) {
        if (!item.is_object()) return std::nullopt;
        const auto text_at = [&](const char* key) -> std::optional<std::string> {
            const auto found = item.find(key);
            if (found == item.end() || !found->is_string()) return std::nullopt;
            return found->get<std::string>();
        };
        auto t = text_at("text"), l = text_at("locator"), k = text_at("kind");
        // One bad item rejects the whole list; a shortened reading would otherwise pass for the
        // complete one.
        if (!t || !l || !k) return std::nullopt;
        out.push_back(Segment{std::move(*t), std::move(*l), std::move(*k)});
    }
    return out;
}

// A missing key, a null and a value that is not a string all read as an empty string, so callers
// can't tell these cases apart.
std::string text_of(const Json& row, std::string_view key) {
    const auto found = row.find(key);
    return found != row.end() && found->is_string() ? found->get<std::string>() : std::string();
}

bool is_hex_hash(const std::string& text) {
    if (text.size() != 64) return false;
    for (const char c : text) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
    }
    return true;
}

}  // namespace

// Cuts by characters, not bytes, and numbers them from 1 with both ends included: 2500 characters
// at size 1000 give 1–1000, 1001–2000 and 2001–2500. The loop ends only because each round
// shortens the rest, so size must be at least 1. Empty text gives no segments, which
// valid_segments refuses.
std::vector<Segment> cut_text_segments(std::string_view text, std::size_t size) {
    std::vector<Segment> out;
    std::size_t start = 0;
    std::string_view rest = text;
    while (!rest.empty()) {
        const std::string_view chunk = take_chars(rest, size);
        const std::size_t count = char_count(chunk);
        out.push_back(Segment{std::string(chunk), fmt::format("正文字符 {}–{}", start + 1, start + count),
                              "extracted_text"});
        start += count;
        rest.remove_prefix(chunk.size());
    }
    return out;
}

// Stores a reading made from the given revision of the material. The segments are checked before
// the transaction opens, so an invalid reading never takes the write lock.
void save_material_reading(Connection& connection, std::int64_t material_id, std::int64_t expected_revision,
                           std::string_view reader_key, const std::vector<Segment>& segments, bool partial,
                           const MaterialNote& note) {
    if (!valid_segments(segments)) throw Refusal("materials.reading_invalid", "资料读取结果无效或超出限制");
    WriteTransaction transaction = begin_immediate(connection);
    // The revision is compared inside the write transaction, so no other writer can change the
    // material between this check and the updates below. A slow reader whose material has moved on
    // gets a refusal and changes nothing.
    const auto material = query_json_rows(connection, "SELECT * FROM kol_materials WHERE id=?1 AND revision=?2",
                                          {material_id, expected_revision});
    if (material.empty()) throw Refusal("materials.reading_outdated", "资料已更新或移除，旧读取结果已丢弃");
    const auto stored = query_json_rows(
        connection, "SELECT text,locator,kind FROM material_segments WHERE material_id=?1 ORDER BY ordinal", {material_id});
    // Equal sizes are established first, which keeps segments[i] in range in the loop. When
    // nothing differs the stored rows stay and keep their ids, so citations that name those ids
    // still resolve after a repeated reading.
    bool differs = stored.size() != segments.size();
    for (std::size_t i = 0; !differs && i < stored.size(); ++i) {
        differs = text_of(stored[i], "text") != segments[i].text || text_of(stored[i], "locator") != segments[i].locator ||
                  text_of(stored[i], "kind") != segments[i].kind;
    }
    if (differs) {
        mark_material_sources_deleted(connection, material_id);
        connection.execute("DELETE FROM material_segments WHERE material_id=?1", material_id);
        // Ordinals count from 0 in the order of the vector; the comparison above and the preview
        // read the rows back in that order.
        std::int64_t ordinal = 0;
        for (const Segment& s : segments) {
            connection.execute("INSERT INTO material_segments(material_id,ordinal,locator,text,kind) VALUES(?1,?2,?3,?4,?5)",
                               material_id, ordinal++, s.locator, s.text, s.kind);
        }
    }
    const std::string status = partial ? "partial" : "ready";
    const std::string& note_text = note.text;
    // Runs even when the segments are unchanged, since the same text may come with another status,
    // note or reader.
    connection.execute("UPDATE kol_materials SET status=?1,error=?2,reader_key=?3 WHERE id=?4", status, note_text,
                       reader_key, material_id);
    keep_note_code(connection, material_id, note);
    // The blob hash comes from the row read in this transaction, so the cache entry belongs to the
    // revision just checked. Of the note only the text is kept here; apply_cached_reading rebuilds
    // the note from it through reading_note_of.
    connection.execute(
        "INSERT OR REPLACE INTO material_readings(blob_hash,reader_key,segments_json,status,note) VALUES(?1,?2,?3,?4,?5)",
        text_of(material.front(), "blob_hash"), reader_key, segments_json(segments), status, note_text);
    commit_transaction(transaction);
}

// Reuses a reading by content: any material with the same blob hash and reader key gets it without
// being read again. False means there is no entry, while an entry that cannot be parsed is refused
// with an error.
bool apply_cached_reading(Connection& connection, std::int64_t material_id, std::string_view reader_key) {
    const Json material = get_material(connection, material_id);
    const auto cached = query_json_rows(connection, "SELECT * FROM material_readings WHERE blob_hash=?1 AND reader_key=?2",
                                        {text_of(material, "blob_hash"), std::string(reader_key)});
    if (cached.empty()) return false;
    const auto segments = parse_segments(text_of(cached.front(), "segments_json"));
    if (!segments) throw Refusal("materials.index_unreadable", "资料索引无法读取");
    // Going through the normal save applies the same limits and the same revision check to a
    // cached reading as to a new one.
    save_material_reading(connection, material_id, material["revision"].get<std::int64_t>(), reader_key, *segments,
                          text_of(cached.front(), "status") == "partial", reading_note_of(text_of(cached.front(), "note")));
    return true;
}

// Returns true once a reading is stored. On false nothing was saved, and the extraction result is
// moved into unread, if given, so the caller can see why; on true unread is left untouched.
bool read_material_locally(Connection& connection, const fs::path& attachments, std::int64_t material_id,
                           ExtractedText* unread) {
    if (apply_cached_reading(connection, material_id, local_reader_key)) return true;
    // The revision is taken before the extraction, so a material that changes meanwhile is refused
    // at the save.
    const Json material = get_material(connection, material_id);
    const fs::path blob = material_blob_path(connection, attachments, material);
    ExtractedText extracted = extract_document_text(blob);
    if (extracted.status != ExtractStatus::ready || trim_white_space(extracted.text).empty()) {
        if (unread != nullptr) *unread = std::move(extracted);
        return false;
    }
    // Text read whole is the whole reading; what the text cannot hold is the
    // document's pictures (figures, scans), for a model to read.
    MaterialNote note;
    // Pictures take precedence over truncation when both apply, because a reading carries one
    // note. A note with text is also what makes the reading partial in the save below.
    if (extracted.pictures) {
        note = pictures_unread_note();
    } else if (extracted.truncated) {
        note = truncated_note();
    }
    save_material_reading(connection, material_id, material["revision"].get<std::int64_t>(), local_reader_key,
                          cut_text_segments(extracted.text), !note.text.empty(), note);
    return true;
}

std::int64_t count_usable_material_segments(Connection& connection, std::optional<std::int64_t> expert_id,
                                            const std::vector<std::int64_t>& work_ids) {
    // A null expert and an empty list of works each switch their filter off. The list travels as
    // one JSON parameter, so {3,7} is bound as "[3,7]" and unpacked by json_each, and no works at
    // all becomes the "[]" the query tests for.
    auto statement = connection.query(
        "SELECT COUNT(*) FROM material_segments s JOIN kol_materials m ON m.id=s.material_id WHERE m.status IN "
        "('ready','partial') AND (?1 IS NULL OR m.expert_id=?1) AND (?2='[]' OR m.expert_id IN(SELECT expert_id FROM "
        "kol_projects WHERE work_id IN(SELECT value FROM json_each(?2))))",
        expert_id, Json(work_ids).dump());
    return statement.step() ? statement.get_int(0) : 0;
}

namespace {

// The same filter as in count_usable_material_segments; the two must agree, or the count would
// describe other segments than those selected. It uses ?1 and ?2, so queries built on it number
// their own parameters from ?3.
#define QALO_SEGMENT_SCOPE                                                                                   \
    "FROM material_segments s JOIN kol_materials m ON m.id=s.material_id WHERE m.status IN ('ready','partial') " \
    "AND (?1 IS NULL OR m.expert_id=?1) AND (?2='[]' OR m.expert_id IN(SELECT expert_id FROM kol_projects WHERE "  \
    "work_id IN(SELECT value FROM json_each(?2))))"

// The query for a question without tokens repeats this number as its LIMIT; change both together.
constexpr std::size_t max_segment_sources = 100;

struct RankedSegment {
    std::size_t hits = 0;
    std::size_t position = 0;  // in the scope's order: newest material first, then reading order
    std::int64_t id = 0;
};

// The best segments of the scope by question hits, equal hits in the scope's order. Only
// ids and texts are read, and only the best hundred are held.
std::vector<RankedSegment> best_segments(Connection& connection, std::optional<std::int64_t> expert_id,
                                         const std::string& work_ids, const RetrievalQuery& query) {
    // True when a ranks ahead of b: 3 hits at position 9 come before 2 hits at position 1, and
    // equal hits go by the lower position. Used as the heap's less-than, it puts the lowest ranked
    // segment at the front, where it can be replaced.
    const auto worse = [](const RankedSegment& a, const RankedSegment& b) {
        return a.hits != b.hits ? a.hits > b.hits : a.position < b.position;
    };
    std::vector<RankedSegment> best;
    // A token of characters without case is looked up in the text as it stands; one with
    // ASCII letters in the text lowered by the database, whose lower case is ASCII's (of
    // the other characters only these two lower to ASCII letters). A text that holds no
    // token so gives no hit, and only the others are read.
    Json plain = Json::array(), lowered = Json::array();
    bool sifted = true;
    for (const std::string& token : query.tokens) {
        // One token with cased letters beyond ASCII turns the sieve off for the whole query, since
        // the database would not lower such letters in the text and could miss a match.
        sifted = sifted && !has_cased_beyond_ascii(token);
        const bool ascii_letters = std::any_of(token.begin(), token.end(), [](char c) { return c >= 'a' && c <= 'z'; });
        (ascii_letters || token.find("\u0307") != std::string::npos ? lowered : plain).push_back(token);
    }
    // Without tokens there is nothing to rank, so the first hundred in order are enough. In the
    // sifted query the CASE has no ELSE: a text without a match arrives as NULL, yet its row still
    // arrives and keeps its position.
    Statement rows =
        query.tokens.empty()
            ? connection.query("SELECT s.id,'' " QALO_SEGMENT_SCOPE " ORDER BY m.created_at DESC,s.ordinal,s.id LIMIT 100",
                               expert_id, work_ids)
        : sifted ? connection.query("SELECT s.id,CASE WHEN EXISTS(SELECT 1 FROM json_each(?3) t WHERE "
                                    "instr(s.text,t.value)>0) OR EXISTS(SELECT 1 FROM json_each(?4) t WHERE "
                                    "instr(lower(replace(replace(s.text,'\u0130','i\u0307'),'\u212a','k')),t.value)>0) "
                                    "THEN s.text END " QALO_SEGMENT_SCOPE " ORDER BY m.created_at DESC,s.ordinal,s.id",
                                    expert_id, work_ids, plain.dump(), lowered.dump())
                 : connection.query("SELECT s.id,s.text " QALO_SEGMENT_SCOPE " ORDER BY m.created_at DESC,s.ordinal,s.id",
                                    expert_id, work_ids);
    for (std::size_t position = 0; rows.step(); ++position) {
        // NULL stands for a text the sieve ruled out, so it scores 0 without being read.
        const std::size_t hits = rows.is_null(1) ? 0 : count_token_hits(query.tokens, rows.get_text_view(1));
        RankedSegment segment{hits, position, rows.get_int(0)};
        // Once the heap is full, a newcomer must beat its front. If the front has 1 hit at
        // position 40, a segment with 1 hit at position 250 is skipped and one with 2 hits
        // replaces it. Until then segments are taken whatever their hits, so some with none can be
        // among the results.
        if (best.size() == max_segment_sources) {
            if (!worse(segment, best.front())) continue;
            std::pop_heap(best.begin(), best.end(), worse);
            best.back() = segment;
        } else {
            best.push_back(segment);
        }
        std::push_heap(best.begin(), best.end(), worse);
    }
    // Sorting by the same order turns the heap into a list with the best segment first, the order
    // in which the sources are returned.
    std::sort_heap(best.begin(), best.end(), worse);
    return best;
}

#undef QALO_SEGMENT_SCOPE

}  // namespace

std::vector<Evidence> select_material_segment_sources(Connection& connection, std::optional<std::int64_t> expert_id,
                                                      const std::vector<std::int64_t>& work_ids,
                                                      const RetrievalQuery& query) {
    const std::vector<RankedSegment> best = best_segments(connection, expert_id, Json(work_ids).dump(), query);
    std::vector<Evidence> sources;
    for (const RankedSegment& segment : best) {
        const std::vector<Json> rows = query_json_rows(
            connection,
            "SELECT s.id,s.material_id,s.text,s.locator,s.kind,m.expert_id,m.filename AS title,m.blob_hash,m.revision,"
            "m.created_at,m.description FROM material_segments s JOIN kol_materials m ON m.id=s.material_id WHERE s.id=?1",
            {segment.id});
        // The row is read by a separate query after the ranking, so a segment removed in between
        // is passed over.
        if (rows.empty()) continue;
        const Json& row = rows.front();
        const bool reading = text_of(row, "kind") == "model_interpretation";
        Evidence source = make_knowledge_source("kol_material", row, reading ? "model_reading" : "document_text", query);
        // The hash covers all selected columns, so a new filename or description changes it as
        // much as a new text does, and so does editing the SELECT. Invalid UTF-8 is replaced in
        // the dump rather than thrown on.
        source.hash = sha256_hex(row.dump(-1, ' ', false, Json::error_handler_t::replace));
        sources.push_back(std::move(source));
    }
    return sources;
}

std::vector<Evidence> select_material_segment_sources(Connection& connection, std::optional<std::int64_t> expert_id,
                                                      const std::vector<std::int64_t>& work_ids,
                                                      std::string_view question) {
    return select_material_segment_sources(connection, expert_id, work_ids, RetrievalQuery(question));
}

// A kind in the rows is ignored; the results are all marked as extracted text.
std::vector<Segment> segments_from_rows(const std::vector<Json>& rows) {
    std::vector<Segment> out;
    for (const Json& row : rows) out.push_back(Segment{text_of(row, "text"), text_of(row, "locator"), "extracted_text"});
    return out;
}

// With neither segment nor hash, material_id is returned as it is, without a lookup. With both,
// the result is the material that owns the segment, whatever material_id was passed. One without
// the other is refused, as is a hash that is not 64 hex digits.
std::int64_t resolve_cited_segment_material(Connection& connection, std::int64_t material_id,
                                            std::optional<std::int64_t> segment_id,
                                            const std::optional<std::string>& expected_blob_hash) {
    if (!segment_id && !expected_blob_hash) return material_id;
    if (!segment_id || !expected_blob_hash || !is_hex_hash(*expected_blob_hash)) {
        throw Refusal("materials.evidence_version_missing", "资料依据缺少可验证的版本信息");
    }
    // Both conditions must hold at once: a segment that has since been deleted, or a material
    // whose file now has another hash, finds no row.
    const auto found = connection.query_int(
        "SELECT m.id FROM material_segments s JOIN kol_materials m ON m.id=s.material_id WHERE s.id=?1 AND m.blob_hash=?2",
        *segment_id, *expected_blob_hash);
    if (!found) throw Refusal("materials.evidence_changed", "资料依据已变更或尚未同步，请刷新后重试");
    return *found;
}

Json get_material_preview(Connection& connection, std::int64_t material_id, std::optional<std::int64_t> segment_id,
                          const std::optional<std::string>& expected_blob_hash) {
    // From here on the resolved id is used instead of material_id, so the material and its
    // segments belong together.
    const std::int64_t id = resolve_cited_segment_material(connection, material_id, segment_id, expected_blob_hash);
    Json material = get_material(connection, id);
    // The id lets a citation's view find its segment: locators repeat across a reading.
    Json segments(query_json_rows(
        connection, "SELECT id,locator,text,kind FROM material_segments WHERE material_id=?1 ORDER BY ordinal", {id}));
    return Json{{"material", std::move(material)}, {"segments", std::move(segments)}};
}

}  // namespace qalo
