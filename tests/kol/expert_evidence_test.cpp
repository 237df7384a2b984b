/*
 * Checks how the evidence pack for one expert, or for all experts, is assembled: caps per kind of
 * source, counts, related works, refusals and the user's verdicts on insights. Tests seed data
 * through the fixture, build a pack with pack_of and pick out sources by kind with ids_of. With
 * required set, a pack without usable evidence is refused by an exception, which refusal turns
 * into its message so that it can be compared.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "kol/expert_evidence.hpp"
#include "kol/kol_fixture.hpp"
#include "util/coded_error.hpp"

namespace qalo {
namespace {

using testing::KolFixture;

std::vector<std::string> ids_of(const EvidencePack& pack, const std::string& kind) {
    std::vector<std::string> out;
    for (const Evidence& s : pack.sources) {
        if (s.kind == kind) out.push_back(s.id);
    }
    return out;
}

EvidencePack pack_of(KolFixture& f, std::optional<std::int64_t> expert, bool required) {
    return f.db([&](Connection& c) { return build_expert_evidence_pack(c, expert, required); });
}

// Returns the marker "built" when nothing is thrown, so a missing refusal shows up as a plain
// mismatch.
std::string refusal(KolFixture& f, std::optional<std::int64_t> expert) {
    try {
        pack_of(f, expert, true);
    } catch (const std::exception& e) {
        return e.what();
    }
    return "built";
}

TEST(KolEvidence, GroupsAreCappedCountedAndTheWorksFollowTheExpert) {
    KolFixture f;
    const std::int64_t linked = f.add_work("关联项目");
    const std::int64_t noted = f.add_work("交流项目");
    f.add_work("无关项目");
    const std::int64_t expert = f.add_expert("李医生", Json::array({linked}))["id"];
    for (int i = 0; i < 170; ++i) {
        Json note = f.note_args(expert, fmt::format("第 {} 次交流", i));
        // One note alone names the second work. Capturing it is enough to bring that work into the
        // expert's pack, next to the one linked when the expert was saved.
        if (i == 0) note["workId"] = noted;
        f.ok("capture_kol_note", note);
    }
    const EvidencePack pack = pack_of(f, expert, true);
    EXPECT_EQ(ids_of(pack, "kol_note").size(), 160u);
    // Counts hold what exists, not what was taken: 170 notes against 160 in the pack, so at least
    // 10 are omitted.
    EXPECT_EQ(pack.counts.at("kol_note"), 170u);
    EXPECT_EQ(pack.counts.at("expert"), 1u);
    // A kind without rows still has an entry of zero; at() would throw if it were missing.
    EXPECT_EQ(pack.counts.at("kol_material"), 0u);
    EXPECT_GE(pack.omitted, 10u);
    ASSERT_EQ(pack.notes.size(), 2u);
    EXPECT_NE(pack.notes[0].find("本次证据预算省略"), std::string::npos);
    EXPECT_EQ(pack.notes[1], "专家观点是交流记录，不代表已证实的医学结论。请按原始交流来源去重。");
    auto works = ids_of(pack, "work");
    // Sorted as text, which matches the order of creation only while the ids have the same number
    // of digits: work:10 would come before work:9.
    std::sort(works.begin(), works.end());
    EXPECT_EQ(works, (std::vector<std::string>{fmt::format("work:{}", linked), fmt::format("work:{}", noted)}));
    EXPECT_TRUE(pack.scope_ids.empty());
    EXPECT_GT(pack.as_of, 0);
    for (const Evidence& s : pack.sources) EXPECT_TRUE(s.location.has_value()) << s.id;

    // All experts: every work is offered.
    EXPECT_EQ(ids_of(pack_of(f, std::nullopt, true), "work").size(), 3u);
}

TEST(KolEvidence, RefusalsAndTheUsersVerdicts) {
    KolFixture f;
    const std::int64_t expert = f.add_expert("王医生")["id"];
    EXPECT_EQ(refusal(f, 999), "not found: 请先建立专家档案");
    EXPECT_EQ(refusal(f, expert), "请先记录交流或上传可读取的专家资料，AI 将根据已有证据整理");
    f.db([&](Connection& c) {
        // No column list, so the values must match the table's columns in number and order.
        c.execute("INSERT INTO material_blobs VALUES ('h', 'blobs/h', 1, 'application/pdf', 1, '')");
        c.execute("INSERT INTO kol_materials (expert_id, blob_hash, filename, status, created_at) "
                  "VALUES (?1, 'h', 'a.pdf', 'failed', 1)",
                  expert);
    });
    // A material whose status is failed does not count as evidence, so the refusal stays the same.
    EXPECT_EQ(refusal(f, expert), "请先记录交流或上传可读取的专家资料，AI 将根据已有证据整理");
    // When evidence is not required, the same expert gives a pack with no notes instead of an
    // exception.
    EXPECT_EQ(pack_of(f, expert, false).counts.at("kol_note"), 0u);

    // Verdicts: a reviewed insight with a note, cut to 1,200 characters; a blank note
    // is no verdict; an insight citing a deleted source is left out entirely.
    f.ok("capture_kol_note", f.note_args(expert, "归档后仍可分析"));
    f.db([&](Connection& c) {
        // Archiving comes after the capture, since an archived expert takes no new note. The pack
        // must still be built.
        c.execute("UPDATE kol_experts SET archived = 1");
        c.execute("INSERT INTO kol_drafts (id, expert_id, purpose, status, payload_json, evidence_json, created_at) "
                  "VALUES (1, ?1, 'organize', 'confirmed', '{}', '{}', 1)",
                  expert);
        const char* insert = "INSERT INTO kol_insights (id, draft_id, expert_id, title, categories_json, observation, "
                             "implication, uncertainty, next_question, citations_json, status, review_note, created_at, "
                             "updated_at) VALUES (?1, 1, ?2, ?3, '[]', 'o', '', '', '', ?4, 'reviewed', ?5, 1, 1)";
        c.execute(insert, 1, expert, "核对过", R"([{"source_id":"kol_note:1","quote":"xx"}])", std::string(1500, 'n'));
        c.execute(insert, 2, expert, "空白", "[]", "   ");
        c.execute(insert, 3, expert, "已删", R"([{"source_id":"kol_note:9","quote":"xx"}])", "有依据");
        c.execute("INSERT INTO knowledge_deleted_sources VALUES ('kol_note:9', 1)");
    });
    const EvidencePack pack = pack_of(f, expert, true);
    std::vector<std::string> verdicts;
    for (const Evidence& s : pack.sources) {
        // Joins the id with the position of a run of 1201 letters. npos means no such run, so one
        // comparison checks both which verdicts exist and that the note was cut.
        if (s.trust == "user_decision") verdicts.push_back(s.id + " " + std::to_string(s.text.find(std::string(1201, 'n'))));
    }
    EXPECT_EQ(verdicts, std::vector<std::string>{"kol_insight:1 " + std::to_string(std::string::npos)});
    // The verdict is the first source. A run of 1200 is found and one of 1201 is not, so the cut
    // is at exactly 1200.
    EXPECT_NE(pack.sources[0].text.find(std::string(1200, 'n')), std::string::npos);
    auto insights = ids_of(pack, "kol_insight");
    std::sort(insights.begin(), insights.end());
    // The insight with the blank note loses only its verdict and is still offered as a source.
    EXPECT_EQ(insights, (std::vector<std::string>{"kol_insight:1", "kol_insight:2"}));
}

}  // namespace
}  // namespace qalo
