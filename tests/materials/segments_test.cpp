/*
 * Exercises the life of a material's segments: text is cut, saved as a reading, counted, ranked as
 * evidence and previewed when cited. Most tests import a file through a new MaterialFixture, store
 * a reading for the returned id, then look at the rows by SQL or through the functions that read
 * them. Import has to come first, because a reading is saved for an existing material at a given
 * revision, which is 1 after import here. The ranking test inserts its rows directly and compares
 * the result with a plain reference selection kept in this file.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <random>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "materials/material_fixture.hpp"
#include "support/repeat.hpp"
#include "materials/material_rows.hpp"
#include "materials/segments.hpp"
#include "support/document_fixtures.hpp"
#include "db/json_rows.hpp"
#include "knowledge/evidence_pack.hpp"
#include "util/relevance.hpp"
#include "support/zip_builder.hpp"
#include "util/coded_error.hpp"

namespace qalo {
namespace {

using testing::MaterialFixture;
using testing::repeat;

// Makes `count` equal segments, so a case can push one limit at a time: list length, text length
// or locator length. The one-character defaults pass the checks by themselves.
std::vector<Segment> segments(std::size_t count, const std::string& text = "t", const std::string& locator = "l") {
    return std::vector<Segment>(count, Segment{text, locator, "extracted_text"});
}

// Segment ids of one material joined in ordinal order, or an empty string when it has none. The
// inner query does the ordering because group_concat takes rows as they come. Two equal strings
// mean that the rows were kept, not rewritten with the same text.
std::string ids_of(Connection& c, std::int64_t material) {
    return c.query_text("SELECT group_concat(id, ',') FROM (SELECT id FROM material_segments WHERE material_id=?1 "
                        "ORDER BY ordinal)",
                        material)
        .value_or("");
}

// Chunks hold at most 3500 characters and the locators count from 1 with both ends included, so
// 7001 characters give 1–3500, 3501–7000 and a last chunk of one, 7001–7001. The unit is the
// character, not the byte: 字 takes three bytes in UTF-8. No text gives no chunk at all.
TEST(MaterialSegments, LocalTextIsCutIntoLocatedChunks) {
    struct Case {
        std::size_t chars;
        std::vector<std::string> locators;
    } cases[] = {
        {7001, {"正文字符 1–3500", "正文字符 3501–7000", "正文字符 7001–7001"}},
        {3500, {"正文字符 1–3500"}},
        {0, {}},
    };
    for (const Case& c : cases) {
        const auto cut = cut_text_segments(repeat("字", c.chars));
        std::vector<std::string> locators;
        for (const Segment& s : cut) locators.push_back(s.locator);
        EXPECT_EQ(locators, c.locators) << c.chars;
        // The zero case has no front element to look at, so its locators are the whole check.
        if (!cut.empty()) {
            EXPECT_EQ(cut.front().text, repeat("字", std::min<std::size_t>(c.chars, 3500)));
        }
    }
}

// Pairs of cases sit on both sides of each limit: 1000 segments, 4000 characters of text and 200
// of locator pass, one more is refused. Characters are counted here too, since 4000 times 字 is
// 12000 bytes. The saves share one material, and an accepted save does not move its revision: the
// fourth case still passes with 1 after the first was stored.
TEST(MaterialSegments, SaveChecksLimitsAndTheRevision) {
    MaterialFixture f;
    const std::int64_t id = f.import(f.write("a.txt", "a"))["id"].get<std::int64_t>();
    const std::string refused = "资料读取结果无效或超出限制";
    struct Case {
        std::vector<Segment> list;
        bool accepted;
    } cases[] = {
        {segments(1000), true},
        {segments(1001), false},
        {{}, false},
        {segments(1, repeat("字", 4000), repeat("位", 200)), true},
        {segments(1, repeat("字", 4001)), false},
        {segments(1, "t", repeat("位", 201)), false},
        {segments(1, ""), false},
        {{Segment{"t", "", "summary"}}, false},
    };
    for (const Case& c : cases) {
        try {
            save_material_reading(f.db, id, 1, local_reader_key, c.list, false, "");
            EXPECT_TRUE(c.accepted) << c.list.size();
        } catch (const Refusal& e) {
            EXPECT_FALSE(c.accepted) << c.list.size();
            EXPECT_EQ(e.what(), refused);
        }
    }
    // The two segments are valid in themselves, so revision 0 against the material's 1 is the only
    // ground for refusal, and it has its own message.
    try {
        save_material_reading(f.db, id, 0, local_reader_key, segments(2), false, "");
        ADD_FAILURE() << "a stale reading was stored";
    } catch (const Refusal& e) {
        EXPECT_STREQ(e.what(), "资料已更新或移除，旧读取结果已丢弃");
    }
    // The one row left is the fourth case's segment: it replaced the thousand rows of the first,
    // and the refused saves after it neither removed nor added any.
    EXPECT_EQ(f.count("SELECT COUNT(*) FROM material_segments"), 1);
}

// Whether rows are kept depends on the segments alone. Saving an equal list leaves the ids, and
// whatever cites them, in place, while the partial flag and the note are still updated: true shows
// as `partial`, false as `ready`, and the note lands in `error`.
TEST(MaterialSegments, AnEqualReadingKeepsIdsAndAChangedOneRetiresThem) {
    MaterialFixture f;
    const Json material = f.import(f.write("a.txt", "a"));
    const std::int64_t id = material["id"].get<std::int64_t>();
    const std::vector<Segment> first{{"alpha beta", "l1", "extracted_text"}, {"gamma", "l2", "extracted_text"}};
    save_material_reading(f.db, id, 1, local_reader_key, first, true, "注");
    const std::string ids = ids_of(f.db, id);
    save_material_reading(f.db, id, 1, local_reader_key, first, false, "");
    EXPECT_EQ(ids_of(f.db, id), ids);
    EXPECT_EQ(f.count("SELECT COUNT(*) FROM knowledge_deleted_sources"), 0);
    EXPECT_EQ(f.db.query_text("SELECT status || '|' || error FROM kol_materials").value_or(""), "ready|");

    std::vector<Segment> changed = first;
    // Only the second locator differs, yet two deleted sources are recorded below: a changed
    // reading is replaced as a whole, the untouched first segment included.
    changed[1].locator = "l2b";
    save_material_reading(f.db, id, 1, local_reader_key, changed, true, "注");
    EXPECT_NE(ids_of(f.db, id), ids);
    EXPECT_EQ(f.count("SELECT COUNT(*) FROM knowledge_deleted_sources"), 2);
    EXPECT_EQ(f.db.query_text("SELECT status || '|' || error || '|' || reader_key FROM kol_materials").value_or(""),
              "partial|注|local-text-v1");
    EXPECT_EQ(f.db.query_text("SELECT status FROM material_readings").value_or(""), "partial");

    // The search index follows every change, the removal of the material included.
    EXPECT_EQ(f.count("SELECT COUNT(*) FROM material_search WHERE material_search MATCH 'gamma'"), 1);
    delete_kol_material(f.db, id, 1);
    EXPECT_EQ(f.count("SELECT COUNT(*) FROM material_search WHERE material_search MATCH 'gamma OR alpha'"), 0);
    EXPECT_EQ(f.count("SELECT COUNT(*) FROM material_readings"), 1);  // lives as long as the blob
}

// Three outcomes are told apart. Text read in full is `ready` with no note, text beside a picture
// is `partial` with a note, and a file that yields no text returns false and stays `queued` for
// another way of reading. Blank includes the ideographic space U+3000, not just ASCII whitespace.
TEST(MaterialSegments, LocalReadingStatusPerFormatAndTheCache) {
    MaterialFixture f;
    const std::string docx = testing::build_zip(
        {{"word/document.xml",
          R"(<?xml version="1.0" encoding="UTF-8"?><w:document xmlns:w="http://schemas.openxmlformats.org/wordprocessingml/2006/main"><w:body><w:p><w:r><w:t>专家意见</w:t></w:r></w:p></w:body></w:document>)"}});
    struct Case {
        const char* name;
        std::string bytes;
        bool read;
        const char* status;
        const char* note;
    } cases[] = {
        {"note.md", "# 标题\n正文", true, "ready", ""},
        {"view.docx", docx, true, "ready", ""},
        {"figure.docx", testing::docx_with_picture().bytes, true, "partial",
         "已读取可提取正文；图表、扫描页或嵌入图片尚未核对，可尝试模型完整读取。"},
        {"photo.png", "\x89PNG....", false, "queued", ""},
        {"blank.txt", " \n\u3000", false, "queued", ""},
    };
    for (const Case& c : cases) {
        const std::int64_t id = f.import(f.write(c.name, c.bytes))["id"].get<std::int64_t>();
        EXPECT_EQ(read_material_locally(f.db, f.store.attachments, id), c.read) << c.name;
        const Json row = get_material(f.db, id);
        EXPECT_EQ(row["status"], c.status) << c.name;
        EXPECT_EQ(row["error"], c.note) << c.name;
    }
    // Another expert's copy of read content takes the cached reading: the file is not needed.
    const Json again = f.import(f.write("again.docx", docx), f.add_expert("李"));
    // The bytes are those of view.docx, which the loop has already read, so a reading of this
    // content exists by now. With the blob gone, success can come from nothing but that reading.
    std::filesystem::remove(material_blob_path(f.db, f.store.attachments, again));
    EXPECT_TRUE(read_material_locally(f.db, f.store.attachments, again["id"].get<std::int64_t>()));
    EXPECT_EQ(get_material(f.db, again["id"].get<std::int64_t>())["status"], "ready");
}

// Usable means that the material is `ready` or `partial`: one segment of the fixture's expert and
// two of the other add up to 3. No expert and an empty work list mean no filter.
TEST(MaterialSegments, UsableSegmentsByExpertAndWork) {
    MaterialFixture f;
    const std::int64_t other = f.add_expert("李");
    f.db.execute("INSERT INTO works (id, title, status, created_at, updated_at) VALUES (7, 'w', 'active', 1, 1), "
                 "(8, 'v', 'active', 1, 1)");
    // Works reach materials through their experts. This link gives work 7 the two segments of the
    // other expert, while work 8 has no expert and counts 0.
    f.db.execute("INSERT INTO kol_projects (expert_id, work_id) VALUES (?1, 7)", other);
    const std::int64_t mine = f.import(f.write("a.txt", "a"))["id"].get<std::int64_t>();
    const std::int64_t theirs = f.import(f.write("b.txt", "b"), other)["id"].get<std::int64_t>();
    save_material_reading(f.db, mine, 1, local_reader_key, {{"a", "l", "extracted_text"}}, false, "");
    save_material_reading(f.db, theirs, 1, local_reader_key, {{"b", "l", "extracted_text"}, {"c", "l", "extracted_text"}},
                          true, "");
    // Without the status check this extra material would raise the totals from 3 to 4 and, for
    // work 7, from 2 to 3.
    f.db.execute("INSERT INTO kol_materials (expert_id, blob_hash, filename, status, created_at) SELECT ?1, blob_hash, "
                 "'c', 'reading', 1 FROM kol_materials WHERE id=?2",
                 other, mine);  // being read: not counted
    // last_insert_rowid() is the material inserted just above, so no other insert may come between
    // the two statements.
    f.db.execute("INSERT INTO material_segments (material_id, ordinal, locator, text, kind) VALUES "
                 "(last_insert_rowid(), 0, 'l', 'x', 'extracted_text')");
    EXPECT_EQ(count_usable_material_segments(f.db, std::nullopt, {}), 3);
    EXPECT_EQ(count_usable_material_segments(f.db, f.expert, {}), 1);
    EXPECT_EQ(count_usable_material_segments(f.db, std::nullopt, {7}), 2);
    EXPECT_EQ(count_usable_material_segments(f.db, std::nullopt, {8}), 0);
}

// The selection written plainly: one query that sorts every usable segment with its
// text, then the stable cut by question hits.
std::vector<std::string> first_selection(Connection& c, const std::string& question) {
    // Newest material first, then ordinal; the id settles what is still equal, so the order is
    // fully determined.
    const std::vector<Json> rows = query_json_rows(
        c,
        "SELECT s.id,s.text FROM material_segments s JOIN kol_materials m ON m.id=s.material_id WHERE m.status IN "
        "('ready','partial') ORDER BY m.created_at DESC,s.ordinal,s.id");
    const std::vector<std::string> tokens = tokenize_query(question);
    std::vector<std::size_t> order(rows.size()), hits(rows.size());
    for (std::size_t i = 0; i < rows.size(); ++i) {
        order[i] = i;
        hits[i] = count_token_hits(tokens, rows[i]["text"].get<std::string>());
    }
    // Stability matters: segments with equal hits must stay in the order the query gave them.
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return hits[a] > hits[b]; });
    std::vector<std::string> ids;
    for (std::size_t i = 0; i < order.size() && ids.size() < 100; ++i) {
        ids.push_back(fmt::format("kol_material:{}", rows[order[i]]["id"].get<std::int64_t>()));
    }
    return ids;
}

TEST(MaterialSegments, SourcesAreAllSegmentsRankedByHitsAsWrittenPlainly) {
    MaterialFixture f;
    // A fixed seed, used through plain remainders instead of a library distribution, gives the
    // same texts on every run and platform.
    std::mt19937 random(11);
    f.db.execute("BEGIN");
    // 36 materials, three to a creation time, 40 segments each: more than a thousand
    // usable segments, equal times and equal ordinals, and few segments hit, so the
    // oldest hits must be found beyond the newest thousand and ties keep their order.
    for (int m = 1; m <= 36; ++m) {
        const std::string hash = fmt::format("{:064x}", m);
        f.db.execute("INSERT INTO material_blobs (hash, relative_path, byte_size, media_type, created_at) VALUES (?1, ?2, "
                     "1, 'text/plain', 1)",
                     hash, "blobs/" + hash);
        // Every seventh material is `failed`, which leaves 31 of 36 and so 1240 usable segments.
        // Integer division groups the times: materials 3, 4 and 5 share time 1, while 36 is alone
        // at 12.
        f.db.execute("INSERT INTO kol_materials (expert_id, blob_hash, filename, status, created_at) VALUES (?1, ?2, ?3, "
                     "?4, ?5)",
                     f.expert, hash, fmt::format("{}.txt", m), m % 7 == 0 ? "failed" : "ready", m / 3);
        const std::int64_t material = f.db.last_insert_rowid();
        for (int s = 0; s < 40; ++s) {
            // About one segment in twenty gets the rare text and the others split evenly between
            // the two common ones.
            f.db.execute("INSERT INTO material_segments (material_id, ordinal, locator, text, kind) VALUES (?1, ?2, 'l', "
                         "?3, 'extracted_text')",
                         material, s, fmt::format("{} {}", random() % 20 == 0 ? "预算评审" : random() % 2 == 0 ? "发布" : "其他", s));
        }
    }
    f.db.execute("COMMIT");
    for (const std::string question : {"预算 评审", "发布", ""}) {
        std::vector<std::string> ids;
        for (const Evidence& source : select_material_segment_sources(f.db, std::nullopt, {}, question)) {
            ids.push_back(source.id);
        }
        EXPECT_EQ(ids, first_selection(f.db, question)) << question;
    }
}

TEST(MaterialSegments, PreviewOfACitedSegmentChecksItsContent) {
    MaterialFixture f;
    const Json a = f.import(f.write("a.txt", "a"));
    const Json b = f.import(f.write("b.txt", "b"));
    const std::int64_t b_id = b["id"].get<std::int64_t>();
    save_material_reading(f.db, b_id, 1, local_reader_key,
                          {{"one", "l1", "extracted_text"}, {"two", "l2", "model_interpretation"}}, true, "");
    // The table was empty, so the two segments have consecutive ids, and the expected JSON below
    // uses `segment` and `segment + 1`.
    const std::int64_t segment = f.db.query_int("SELECT MIN(id) FROM material_segments").value_or(0);
    const std::string hash = b["blob_hash"].get<std::string>();

    const Json plain = get_material_preview(f.db, b_id, std::nullopt, std::nullopt);
    EXPECT_EQ(plain["segments"], Json::parse(fmt::format(R"([{{"id":{},"kind":"extracted_text","locator":"l1","text":"one"}},
                                                {{"id":{},"kind":"model_interpretation","locator":"l2","text":"two"}}])",
                                                         segment, segment + 1)));
    // The segment decides, whatever id was sent.
    const Json cited = get_material_preview(f.db, a["id"].get<std::int64_t>(), segment, hash);
    EXPECT_EQ(cited["material"]["id"], b_id);

    // The hash is compared case by case: in upper case it still has the right length, so it is
    // refused as changed and not as unverifiable. Only the hash that is one character short gets
    // the first message.
    std::string upper = hash;
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    const std::pair<std::optional<std::string>, std::string> refusals[] = {
        {hash.substr(1), "资料依据缺少可验证的版本信息"},
        {upper, "资料依据已变更或尚未同步，请刷新后重试"},
        {a["blob_hash"].get<std::string>(), "资料依据已变更或尚未同步，请刷新后重试"},
    };
    for (const auto& [given, error] : refusals) {
        try {
            get_material_preview(f.db, b_id, segment, given);
            ADD_FAILURE() << *given;
        } catch (const Refusal& e) {
            EXPECT_EQ(e.what(), error);
        }
    }
    // A hash with no segment to check it against is refused, not ignored.
    EXPECT_THROW(get_material_preview(f.db, b_id, std::nullopt, hash), Refusal);
    try {
        get_material_preview(f.db, 999, std::nullopt, std::nullopt);
    } catch (const DbError& e) {
        EXPECT_STREQ(e.what(), "not found: 资料已移除");
    }
}

}  // namespace
}  // namespace qalo
