/*
 * Checks what deleting an expert does to the database and when the request is refused. The fixture
 * seeds one expert with notes, insights, materials and links, plus a second expert who shares some
 * of that data, so a test can tell rows that must go from rows that must stay. Its constructor
 * finishes before a test body starts. Literal ids such as kol_note:1 or material 1 rely on the
 * tables starting empty and on the order of the inserts.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "kol/kol_fixture.hpp"

namespace qalo {
namespace {

using testing::KolFixture;

struct DeletionFixture : KolFixture {
    std::int64_t expert = 0, other = 0, task = 0;

    DeletionFixture() {
        expert = add_expert("王医生")["id"].get<std::int64_t>();
        other = add_expert("李医生")["id"].get<std::int64_t>();
        // The first note gets id 1, and the other expert's evidence below cites it as kol_note:1.
        ok("capture_kol_note", note_args(expert, "原话"));
        db([&](Connection& c) {
            c.execute("INSERT INTO tasks (title, status, priority, created_at, updated_at) VALUES ('跟进', 'next', "
                      "'normal', 1, 1)");
            // Read at once, because the next insert replaces the connection's last row id and the
            // action row below needs the task's.
            task = c.last_insert_rowid();
            const char* pack = R"({"sources":[{"id":"kol_note:1","trust":"user_record","text":"原话"}],"notes":[]})";
            c.execute("INSERT INTO kol_drafts (id, expert_id, purpose, status, payload_json, evidence_json, created_at) "
                      "VALUES (1, ?1, 'organize', 'confirmed', '{}', '{}', 1), (2, ?2, 'organize', 'pending', '{}', "
                      "?3, 1)",
                      expert, other, pack);
            // An insight of the expert's draft that names nobody goes too.
            c.execute("INSERT INTO kol_insights (draft_id, expert_id, title, categories_json, observation, implication, "
                      "uncertainty, next_question, citations_json, created_at, updated_at) VALUES (1, ?1, 't', '[]', "
                      "'o', 'i', 'u', 'q', '[]', 1, 1), (1, NULL, 't', '[]', 'o', 'i', 'u', 'q', '[]', 1, 1)",
                      expert);
            c.execute("INSERT INTO kol_actions (draft_id, expert_id, entity_kind, entity_id, created_at) VALUES (1, ?1, "
                      "'task', ?2, 1)",
                      expert, task);
            c.execute("INSERT INTO material_blobs (hash, relative_path, byte_size, media_type, created_at) VALUES "
                      "('h1', 'h1.txt', 1, 'text/plain', 1)");
            // Both materials point at blob h1, so removing the first expert's material must not
            // remove the blob.
            c.execute("INSERT INTO kol_materials (expert_id, blob_hash, filename, created_at) VALUES (?1, 'h1', 'a.txt', "
                      "1), (?2, 'h1', 'b.txt', 1)",
                      expert, other);
            c.execute("INSERT INTO material_segments (material_id, ordinal, locator, text, kind) VALUES (1, 0, 'l', 'x', "
                      "'extracted_text')");
            c.execute("INSERT INTO qa_sessions (title, created_at, updated_at, expert_id) VALUES ('s', 1, 1, ?1)", expert);
        });
    }

    // Returns the whole reply without unwrapping it, so a test can read either error or ok.
    Json del(const std::string& name, std::int64_t revision) {
        return invoke("delete_kol_expert",
                      Json{{"id", expert}, {"confirmationName", name}, {"expectedRevision", revision}});
    }
};

TEST(KolExpertDeletion, ATypedNameAndTheSeenRevisionAreBothNeeded) {
    DeletionFixture f;
    const std::string refused = "专家名称不一致、资料已更新或已删除，请刷新后重新确认";
    // Each call breaks one condition: first a partial name with the current revision 1, then the
    // full name with revision 2. Both give the same message.
    EXPECT_EQ(f.del("王", 1)["error"], refused);
    EXPECT_EQ(f.del("王医生", 2)["error"], refused);
    EXPECT_EQ(f.count("SELECT COUNT(*) FROM kol_notes"), 1);
    EXPECT_EQ(f.count("SELECT COUNT(*) FROM knowledge_deleted_sources"), 0);
}

TEST(KolExpertDeletion, RemovesEveryDependentRowAndMarksItsSources) {
    DeletionFixture f;
    // Spaces around the typed name are ignored when it is compared.
    const Json done = f.del(" 王医生 ", 1);
    ASSERT_TRUE(done.contains("ok")) << done.dump();
    EXPECT_EQ(done["ok"], Json({{"removed", true}, {"pending_cleanup", 0}}));
    for (const char* table : {"kol_notes", "kol_insights", "kol_actions", "material_segments"}) {
        EXPECT_EQ(f.count(fmt::format("SELECT COUNT(*) FROM {}", table)), 0) << table;
    }
    EXPECT_EQ(f.count("SELECT COUNT(*) FROM kol_drafts"), 1);  // the other expert's
    EXPECT_EQ(f.count(fmt::format("SELECT COUNT(*) FROM kol_experts WHERE id={}", f.expert)), 0);
    EXPECT_EQ(f.count("SELECT COUNT(*) FROM kol_materials"), 1);
    EXPECT_EQ(f.count("SELECT COUNT(*) FROM material_blobs"), 1);  // still used by the other expert
    // The link in kol_actions goes, but the task it pointed to is the user's own work and stays.
    EXPECT_EQ(f.count(fmt::format("SELECT COUNT(*) FROM tasks WHERE id={}", f.task)), 1);
    // The session is kept and only loses its expert.
    EXPECT_EQ(f.count("SELECT COUNT(*) FROM qa_sessions WHERE expert_id IS NULL"), 1);
    const std::string deleted = f.db([](Connection& c) {
        // The inner query sorts first, so the joined text has a fixed order to compare with.
        return c.query_text("SELECT group_concat(source_id, ',') FROM (SELECT source_id FROM knowledge_deleted_sources "
                            "ORDER BY source_id)")
            .value_or("");
    });
    EXPECT_EQ(deleted, fmt::format("expert:{},kol_insight:1,kol_material:1,kol_note:1", f.expert));
    // The other expert's pending draft quoted the note: it is rejected.
    EXPECT_EQ(f.count("SELECT COUNT(*) FROM kol_drafts WHERE id=2 AND status='rejected' AND revision=2"), 1);
}

}  // namespace
}  // namespace qalo
