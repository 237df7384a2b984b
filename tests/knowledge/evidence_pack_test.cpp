/*
 * Follows a piece of evidence from a database row to its stored form and back. Rows become sources
 * with an id, title, time, priority and hash; sources are gathered into a pack, which is trimmed
 * to a budget, written as compact JSON and read again under strict rules. The last group runs
 * against a seeded database and checks how a kind and an id are resolved to the record a user can
 * open. Locations are filled in separately from the sources, so a source fresh from its row has
 * none.
 */
#include <gtest/gtest.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "db/connection.hpp"
#include "knowledge/evidence_pack.hpp"
#include "knowledge/source_location.hpp"
#include "storage/paths.hpp"
#include "support/temp_dir.hpp"
#include "util/hash.hpp"
#include "util/json_reader.hpp"

namespace qalo {
namespace {

// Keeps the object's own iteration order, so comparing the result with a list checks member order
// as well as membership.
std::vector<std::string> keys_of(const Json& object) {
    std::vector<std::string> keys;
    for (auto it = object.begin(); it != object.end(); ++it) keys.push_back(it.key());
    return keys;
}

TEST(KnowledgeSource, TitleIdTimeAndPriorityFromTheRow) {
    struct Case {
        const char* kind;
        const char* row;
        const char* trust;
        const char* id;
        const char* title;
        std::int64_t timestamp;
        int priority;
    };
    // Each row isolates one fallback. An empty title still counts as a title, so name is not used;
    // without either, relative_path and then the kind with its number serve. An id of 3.5 or "7"
    // is not an integer and becomes 0. For the time, occurred_at 9 beats created_at 3, a
    // created_at of 2.5 is passed over for generated_at 4, and modified_at is not used at all. A
    // task loses its priority 2 when its status is done, but "Done" does not match.
    const Case cases[] = {
        {"work", R"({"id":7,"title":"","name":"n","updated_at":5})", "record", "work:7", "", 5, 2},
        {"kol_note", R"({"name":"王","occurred_at":9,"created_at":3})", "user_record", "kol_note:0", "王", 9, 0},
        {"task", R"({"id":3.5,"status":"done"})", "record", "task:0", "task #0", 0, 0},
        {"task", R"({"id":"7","status":"Done","created_at":2.5,"generated_at":4})", "record", "task:0", "task #0", 4, 2},
        {"task", R"({"id":4})", "record", "task:4", "task #4", 0, 2},
        {"waiting", R"({"id":5,"status":"resolved"})", "record", "waiting:5", "waiting #5", 0, 0},
        {"decision", R"({"id":-2,"title":"t"})", "user_decision", "decision:-2", "t", 0, 3},
        {"kol_insight", R"({"id":1,"title":"i"})", "reviewed_hypothesis", "kol_insight:1", "i", 0, 0},
        {"document", R"({"id":8,"relative_path":"a/b.md","modified_at":6})", "document_excerpt", "document:8", "a/b.md", 0,
         0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.row);
        const Evidence e = make_knowledge_source(c.kind, Json::parse(c.row), c.trust, "");
        EXPECT_EQ(e.id, c.id);
        EXPECT_EQ(e.title, c.title);
        EXPECT_EQ(e.timestamp, c.timestamp);
        EXPECT_EQ(e.priority, c.priority);
        EXPECT_EQ(e.trust, c.trust);
        // The hash covers the final text of the source, so it can be recomputed from the pack
        // without the row.
        EXPECT_EQ(e.hash, sha256_hex(e.text));
        EXPECT_FALSE(e.location);
    }
    // The same row in another member order gives the same text.
    EXPECT_EQ(make_knowledge_source("task", Json::parse(R"({"b":1,"a":{"d":2,"c":3}})"), "record", "").text,
              R"({"a":{"c":3,"d":2},"b":1})");
}

TEST(KnowledgeSource, LongRowsBecomeAnExcerptWithAHeader) {
    // {"x":"…"} is 8 characters around the value.
    const auto row_of = [](std::size_t chars) { return Json{{"x", std::string(chars - 8, 'a')}}; };
    // 2200 characters is the longest text kept whole; one more switches to the excerpt.
    EXPECT_EQ(make_knowledge_source("task", row_of(2200), "record", "").text.size(), 2200u);
    const std::string text = make_knowledge_source("task", row_of(2201), "record", "").text;
    // The header states the range shown and the full length, here 0 to 2100 of 2201, and warns
    // that nothing may be inferred from the part left out.
    const std::string header = "[节选 0..2100 / 2201 字符；未展示部分不能据此推断]\n";
    ASSERT_EQ(text.substr(0, header.size()), header);
    // The excerpt is the first 2100 characters of the row's JSON, not of the value: 6 go to the
    // opening {"x":" and 2094 remain for the letters. The cut text is therefore no longer valid
    // JSON.
    EXPECT_EQ(text.substr(header.size()), R"({"x":")" + std::string(2094, 'a'));
}

// Builds a pack in which the order of members matters: location and counts are given out of
// alphabetical order, and only the first source has a location, so both written shapes of a source
// appear.
EvidencePack sample_pack() {
    EvidencePack pack;
    pack.scope_ids = {3, 5};
    pack.as_of = 100;
    Evidence a = make_knowledge_source("task", Json{{"id", 1}, {"title", "t"}}, "record", "");
    a.location = Json{{"entity_kind", "task"}, {"available", true}, {"entity_id", 1}};
    pack.sources = {a, make_knowledge_source("coverage", Json{{"id", 0}}, "computed", "")};
    pack.counts = {{"task", 1}, {"document", 0}};
    pack.omitted = 2;
    pack.notes = {"n"};
    return pack;
}

TEST(EvidencePackText, StoredFormAndModelForm) {
    const std::string text = evidence_pack_text(sample_pack());
    const Json stored = Json::parse(text);
    EXPECT_EQ(text, stored.dump());  // compact
    // The stored form has a fixed order that is not alphabetical, at the top level and within a
    // source. Location and counts are sorted by key, whatever order they were filled in.
    EXPECT_EQ(keys_of(stored), (std::vector<std::string>{"scope_ids", "as_of", "sources", "counts", "omitted",
                                                                  "notes"}));
    EXPECT_EQ(keys_of(stored["sources"][0]),
              (std::vector<std::string>{"id", "kind", "entity_id", "title", "text", "timestamp", "trust", "hash",
                                        "location", "priority"}));
    EXPECT_EQ(keys_of(stored["sources"][0]["location"]),
              (std::vector<std::string>{"available", "entity_id", "entity_kind"}));
    // An absent location is left out altogether and not written as null.
    EXPECT_FALSE(stored["sources"][1].contains("location"));
    EXPECT_EQ(keys_of(stored["counts"]), (std::vector<std::string>{"document", "task"}));
    EXPECT_EQ(evidence_pack_text(EvidencePack{}),
              R"({"scope_ids":[],"as_of":0,"sources":[],"counts":{},"omitted":0,"notes":[]})");

    const Json model = evidence_pack_model_json(sample_pack());
    // The form for the model holds the same members as the stored one, but sorted by name at both
    // levels. The two orders are not interchangeable.
    EXPECT_EQ(keys_of(model), (std::vector<std::string>{"as_of", "counts", "notes", "omitted", "scope_ids",
                                                                 "sources"}));
    EXPECT_EQ(keys_of(model["sources"][0]),
              (std::vector<std::string>{"entity_id", "hash", "id", "kind", "location", "priority", "text", "timestamp",
                                        "title", "trust"}));

    const EvidencePack back = read_evidence_pack(text);
    // Reading and writing again must reproduce the text byte for byte, which also shows that no
    // field is lost on the way.
    EXPECT_EQ(evidence_pack_text(back), text);
}

TEST(EvidencePackText, ReaderRules) {
    // Left without its closing brace on purpose, so that each case can append further members
    // before closing the object.
    const std::string source = R"({"id":"task:1","kind":"task","entity_id":1,"title":"t","text":"x","timestamp":0,)"
                               R"("trust":"record","hash":"h")";
    // Fills in a complete pack around the given sources. The rest parameter replaces the last two
    // members, which lets a case leave out omitted or notes.
    const auto pack_with = [](const std::string& sources, const std::string& rest = R"("omitted":0,"notes":[])") {
        return R"({"scope_ids":[],"as_of":1,"sources":[)" + sources + R"(],"counts":{},)" + rest + "}";
    };
    // Readable: no priority, a null location, an unknown key, the array form.
    const EvidencePack read = read_evidence_pack(pack_with(source + R"(,"location":null,"extra":[1]})"));
    ASSERT_EQ(read.sources.size(), 1u);
    EXPECT_EQ(read.sources[0].priority, 0);
    EXPECT_FALSE(read.sources[0].location);
    // Rewriting normalises the source: the unknown key and the null location vanish, and the
    // missing priority is written as 0 directly after the hash.
    const std::string rewritten = evidence_pack_text(read);
    EXPECT_EQ(rewritten.find("extra"), std::string::npos);
    EXPECT_NE(rewritten.find(R"("hash":"h","priority":0})"), std::string::npos);
    // The array form gives the six values by position, in the order of the stored members, so [2]
    // is scope_ids.
    EXPECT_EQ(read_evidence_pack(R"([[2],5,[],{"a":1},0,["n"]])").scope_ids, std::vector<std::int64_t>{2});

    // Unknown keys are tolerated, but missing, repeated or mistyped known ones are not. Priority
    // must fit in 0 to 255, so 256 and -1 both fail, and omitted may not be negative. An entity_id
    // of "1" is refused, not converted.
    const std::string unreadable[] = {
        pack_with(source + "}", R"("omitted":0)"),                     // no notes
        pack_with(source + "}", R"("notes":[])"),                      // no omitted
        R"([[2],5,[],{"a":1},0])",                                     // five values
        pack_with(source + "}") + "x",                                 // trailing text
        pack_with(source + R"(,"trust":"again"})"),                    // repeated source key
        pack_with(source + R"(,"priority":256})"),                     // out of range
        pack_with(source + R"(,"priority":-1})"),                      //
        pack_with(source + R"(,"location":"here"})"),                  // not an object
        pack_with(R"({"id":"task:1","kind":"task","entity_id":"1","title":"t","text":"x","timestamp":0,"trust":"r","hash":"h"})"),
        pack_with(source + "}", R"("omitted":-1,"notes":[])"),
        R"({"scope_ids":[1.5],"as_of":1,"sources":[],"counts":{},"omitted":0,"notes":[]})",
        R"({"scope_ids":[],"scope_ids":[],"as_of":1,"sources":[],"counts":{},"omitted":0,"notes":[]})",
    };
    for (const std::string& text : unreadable) {
        SCOPED_TRACE(text);
        EXPECT_THROW(read_evidence_pack(text), JsonReadError);
    }
}

// Makes a source with text of an exact length, so that the budgets below can be added up by hand.
// The id is built from the number, so equal numbers produce repeats.
Evidence short_source(std::int64_t id, std::int64_t timestamp, std::size_t chars, std::uint8_t priority = 0) {
    Evidence e{fmt::format("task:{}", id), "task", id, std::string(chars, 'x'), "record"};
    e.timestamp = timestamp;
    e.priority = priority;
    return e;
}

TEST(EvidencePackTrim, RanksDropsRepeatsAndKeepsWhatFits) {
    EvidencePack pack;
    pack.omitted = 3;
    pack.sources = {short_source(1, 10, 50), short_source(2, 30, 50), short_source(1, 99, 50),
                    short_source(3, 20, 50, 3)};
    // The empty question gives no hits, which leaves priority and then time to decide the order:
    // task:3 leads with priority 3 although its time is only 20. The limits, 10 sources and 1000
    // characters, are too wide to drop anything here.
    trim_evidence_pack(pack, "", 10, 1000);
    std::vector<std::string> ids;
    for (const Evidence& e : pack.sources) ids.push_back(e.id);
    // The newer task:1 wins its id; the repeat is not counted as omitted.
    EXPECT_EQ(ids, (std::vector<std::string>{"task:3", "task:1", "task:2"}));
    EXPECT_EQ(pack.sources[1].timestamp, 99);
    // The 3 was there before the call. Trimming adds to the earlier count, and the note reports
    // the total even though this call dropped nothing for space.
    EXPECT_EQ(pack.omitted, 3u);
    EXPECT_EQ(pack.notes, std::vector<std::string>{"本次证据预算省略 3 条来源；未覆盖内容不能视为不存在。"});

    // A source that would cross the character budget is dropped; a later, shorter one fits.
    EvidencePack budget;
    budget.sources = {short_source(1, 30, 600), short_source(2, 20, 600), short_source(3, 10, 300),
                      short_source(4, 5, 300)};
    // Taken newest first: task:1 uses 600, task:2 would reach 1200 and is skipped, task:3 brings
    // the total to 900. task:4 then fails on the limit of two sources, and would also reach 1200.
    trim_evidence_pack(budget, "", 2, 1000);
    ASSERT_EQ(budget.sources.size(), 2u);
    EXPECT_EQ(budget.sources[1].id, "task:3");
    EXPECT_EQ(budget.omitted, 2u);

    // Question hits rank before time.
    EvidencePack hits;
    // The second source has no time set, yet its text contains the question's word, so it must
    // come before one with time 30.
    hits.sources = {short_source(1, 30, 10), Evidence{"task:2", "task", 2, "季度预算评审", "record"}};
    trim_evidence_pack(hits, "预算", 10, 1000);
    EXPECT_EQ(hits.sources[0].id, "task:2");
    // No note is written when nothing was omitted, neither earlier nor by this call.
    EXPECT_TRUE(hits.notes.empty());
}

class SourceLocation : public ::testing::Test {
protected:
    // Members are built in declaration order and destroyed in reverse, so env exists before
    // database_path() is called and outlives the open connection.
    testing::TestEnvironment env;
    Connection db = open_database(database_path());

    void SetUp() override {
        // The rows form chains to follow: decision 4 leads to proposal 9, follow-up 6 and activity
        // 1 lead to task 12, and task 12 belongs to work 5. Activity 2 names no entity, only a
        // work.
        db.execute_batch(
            "INSERT INTO works (id, title, status, created_at, updated_at) VALUES (5, 'w', 'active', 1, 1);"
            "INSERT INTO tasks (id, work_id, title, created_at, updated_at) VALUES (12, 5, 't', 1, 1);"
            "INSERT INTO ai_proposals (id, kind, operation, dedupe_key, title, payload_json, confidence, status, "
            "created_at, updated_at, work_id) VALUES (9, 'task', 'create', 'k', 'p', '{}', 0.5, 'pending', 1, 1, 5);"
            "INSERT INTO review_decisions (id, proposal_id, reason_code, created_at) VALUES (4, 9, 'other', 1);"
            "INSERT INTO kol_experts (id, name, institution, created_at, updated_at) VALUES (2, '王', '协和', 1, 1);"
            "INSERT INTO kol_drafts (id, expert_id, purpose, payload_json, evidence_json, created_at) "
            "VALUES (1, 2, 'organize', '{}', '{}', 1);"
            "INSERT INTO kol_actions (id, draft_id, expert_id, entity_kind, entity_id, created_at) "
            "VALUES (6, 1, 2, 'task', 12, 1);"
            "INSERT INTO activity_events (id, timestamp, event_type, work_id, entity_type, entity_id) VALUES "
            "(1, 1, 'x', 5, 'task', 12), (2, 1, 'x', 5, NULL, NULL);");
    }
};

TEST_F(SourceLocation, FollowsRecordsToWhatTheUserOpens) {
    const Json task12 = locate_knowledge_source(db, "task", 12);
    EXPECT_EQ(task12, Json::parse(R"({"available":true,"entity_id":12,"entity_kind":"task","expert_id":null,)"
                                  R"("relative_path":null,"work_id":5,"workspace_id":null})"));
    struct Case {
        const char* kind;
        std::int64_t id;
        Json expected;
    };
    // Records that merely point at another one must give exactly the location of their target. An
    // expert fills in its own expert_id, and a work its own work_id. Where nothing can be opened,
    // just three members remain, though the kind is still renamed, as from resume to resume_point.
    const Case cases[] = {
        {"task_open", 12, task12},
        {"kol_followup", 6, task12},
        {"activity", 1, task12},
        {"decision", 4, locate_knowledge_source(db, "proposal", 9)},
        {"work", 5, Json::parse(R"({"available":true,"entity_id":5,"entity_kind":"work","expert_id":null,)"
                                R"("relative_path":null,"work_id":5,"workspace_id":null})")},
        {"kol_expert", 2, Json::parse(R"({"available":true,"entity_id":2,"entity_kind":"expert","expert_id":2,)"
                                      R"("relative_path":null,"work_id":null,"workspace_id":null})")},
        {"resume", 3, Json::parse(R"({"available":false,"entity_id":3,"entity_kind":"resume_point"})")},
        {"coverage", 0, Json::parse(R"({"available":false,"entity_id":0,"entity_kind":"coverage"})")},
        {"kol_material", 1, Json::parse(R"({"available":false,"entity_id":1,"entity_kind":"kol_material"})")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.kind);
        EXPECT_EQ(locate_knowledge_source(db, c.kind, c.id), c.expected);
    }
    EXPECT_EQ(locate_knowledge_source(db, "decision", 4)["entity_kind"], "proposal");
    // With no entity to follow, the event stands for itself and still carries the work it happened
    // in.
    const Json event = locate_knowledge_source(db, "activity", 2);
    EXPECT_EQ(event["entity_kind"], "activity");
    EXPECT_EQ(event["work_id"], 5);
}

TEST_F(SourceLocation, AHostileKindNamesNoTable) {
    // The last two are real table names but not kinds. Being a table is not enough: only a kind
    // known to the map may choose one.
    for (const char* kind : {"works; DROP TABLE works", "works WHERE 1=1 --", "sqlite_master", "tasks"}) {
        SCOPED_TRACE(kind);
        EXPECT_FALSE(knowledge_source_table(kind));
        // The unknown kind comes back as plain data in an unavailable location, and the lookup
        // does not throw.
        EXPECT_EQ(locate_knowledge_source(db, kind, 5), (Json{{"available", false}, {"entity_id", 5}, {"entity_kind", kind}}));
    }
    EXPECT_EQ(db.query_int("SELECT COUNT(*) FROM works"), 1);
}

TEST_F(SourceLocation, RefreshKeepsRemoteLocationsAndHidesDeletedSources) {
    EvidencePack pack;
    // The first two sources share an id and differ only in trust, while the row of task 12 still
    // exists. Availability must therefore come from both the database and the trust of each
    // source.
    pack.sources = {Evidence{"task:12", "task", 12, "", "deleted"}, Evidence{"task:12", "task", 12, "t", "record"},
                    Evidence{"document:3", "document", 3, "", "deleted"}};
    pack.sources[2].location = Json{{"available", true}, {"remote_only", true}};
    refresh_evidence_locations(db, pack);
    EXPECT_EQ((*pack.sources[0].location)["available"], false);
    // A deleted source is still looked up and keeps its work_id; only available is turned off.
    EXPECT_EQ((*pack.sources[0].location)["work_id"], 5);
    EXPECT_EQ((*pack.sources[1].location)["available"], true);
    // A location marked remote_only is left exactly as it was, even though this source is marked
    // deleted.
    EXPECT_EQ(*pack.sources[2].location, (Json{{"available", true}, {"remote_only", true}}));
}

}  // namespace
}  // namespace qalo
