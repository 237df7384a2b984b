#include <gtest/gtest.h>

#include <string>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "db/connection.hpp"
#include "db/json_rows.hpp"
#include "qa/collection.hpp"
#include "qa/corpus.hpp"
#include "storage/paths.hpp"
#include "support/temp_dir.hpp"
#include "util/coded_error.hpp"
#include "util/utf8.hpp"

namespace qalo {
namespace {

class Corpus : public ::testing::Test {
protected:
    testing::TestEnvironment env;
    Connection db = open_database(database_path());

    std::int64_t insert(const std::string& sql) {
        db.execute(sql);
        return db.last_insert_rowid();
    }
    std::int64_t work(const std::string& title) {
        return insert("INSERT INTO works (title, status, created_at, updated_at) VALUES ('" + title + "', 'active', 1, 1)");
    }
    // A workspace of the work, whose folder does not exist.
    std::int64_t linked_workspace(std::int64_t work_id) {
        const std::int64_t space = insert("INSERT INTO workspaces (name, root_path, enabled, created_at, updated_at) "
                                          "VALUES ('w', '/nonexistent/qalo', 1, 1, 1)");
        db.execute("INSERT INTO work_workspace_links (work_id, workspace_id, is_primary, created_at) VALUES (?1, ?2, 1, 1)",
                   work_id, space);
        return space;
    }
    void task(std::int64_t work_id, const std::string& title, const std::string& status, std::int64_t updated = 1) {
        db.execute("INSERT INTO tasks (work_id, title, status, created_at, updated_at) VALUES (?1, ?2, ?3, 1, ?4)", work_id,
                   title, status, updated);
    }
};

std::vector<std::string> ids_of(const EvidencePack& pack) {
    std::vector<std::string> ids;
    for (const Evidence& source : pack.sources) ids.push_back(source.id);
    return ids;
}

bool has(const EvidencePack& pack, const std::string& id) {
    const auto ids = ids_of(pack);
    return std::find(ids.begin(), ids.end(), id) != ids.end();
}

TEST_F(Corpus, FocusFiltersRecordsSummariesAndInsights) {
    const std::int64_t a = work("A"), b = work("B");
    task(a, "预算评审", "next");
    task(b, "别的项目", "done");
    const std::int64_t expert =
        insert("INSERT INTO kol_experts (name, institution, created_at, updated_at) VALUES ('王', '协和', 1, 1)");
    const std::int64_t note_a = insert(fmt::format(
        "INSERT INTO kol_notes (expert_id, work_id, content, occurred_at, created_at) VALUES ({}, {}, '说过预算', 5, 5)",
        expert, a));
    const std::int64_t note_b = insert(fmt::format(
        "INSERT INTO kol_notes (expert_id, work_id, content, occurred_at, created_at) VALUES ({}, {}, '别的', 5, 5)", expert,
        b));
    insert("INSERT INTO reports (kind, content, period_start, period_end, status, created_at, updated_at) VALUES "
           "('weekly', '周报', 0, 10, 'completed', 1, 1)");
    const std::int64_t draft = insert(fmt::format(
        "INSERT INTO kol_drafts (expert_id, purpose, status, payload_json, evidence_json, created_at) VALUES ({}, "
        "'organize', 'confirmed', '{{}}', '{{}}', 1)",
        expert));
    const auto insight = [&](const std::string& citations) {
        return insert(fmt::format("INSERT INTO kol_insights (draft_id, expert_id, title, categories_json, observation, "
                                  "implication, uncertainty, next_question, citations_json, created_at, updated_at) "
                                  "VALUES ({}, {}, 'i', '[\"c\"]', 'o', '', '', '', '{}', 1, 1)",
                                  draft, expert, citations));
    };
    const std::int64_t kept = insight(fmt::format(R"([{{"source_id":"kol_note:{}","quote":"预算"}}])", note_a));
    const std::int64_t mixed = insight(fmt::format(
        R"([{{"source_id":"kol_note:{}","quote":"预算"}},{{"source_id":"kol_note:{}","quote":"别的"}}])", note_a, note_b));
    const std::int64_t bare = insight("[]");

    const EvidencePack focused = build_knowledge_corpus(db, {a, a}, "预算");
    EXPECT_EQ(focused.scope_ids, std::vector<std::int64_t>{a});
    EXPECT_EQ(focused.sources.front().id, "coverage:0");
    EXPECT_TRUE(has(focused, fmt::format("kol_insight:{}", kept)));
    EXPECT_FALSE(has(focused, fmt::format("kol_insight:{}", mixed)));
    EXPECT_FALSE(has(focused, fmt::format("kol_insight:{}", bare)));
    EXPECT_FALSE(has(focused, fmt::format("kol_note:{}", note_b)));
    EXPECT_FALSE(has(focused, "report:1"));
    ASSERT_EQ(focused.notes.size(), 2u);
    EXPECT_EQ(focused.notes[0].rfind("report: ", 0), 0u);
    EXPECT_EQ(focused.counts.at("task"), 1u);
    EXPECT_EQ(focused.counts.at("task.next"), 1u);
    EXPECT_EQ(focused.counts.at("kol_material"), 0u);
    EXPECT_FALSE(focused.counts.contains("report"));
    EXPECT_FALSE(focused.counts.contains("document"));
    for (const Evidence& source : focused.sources) EXPECT_TRUE(source.location) << source.id;

    const EvidencePack global = build_knowledge_corpus(db, {}, "");
    EXPECT_TRUE(has(global, "report:1"));
    EXPECT_TRUE(has(global, fmt::format("kol_insight:{}", mixed)));
    EXPECT_TRUE(has(global, fmt::format("kol_insight:{}", bare)));
    EXPECT_EQ(global.counts.at("report"), 1u);
    EXPECT_EQ(global.counts.at("brief"), 0u);
    EXPECT_EQ(global.counts.at("task.done"), 1u);
    EXPECT_EQ(global.notes.size(), 1u);

    std::vector<std::int64_t> many;
    for (int i = 0; i < 21; ++i) many.push_back(work("w"));
    try {
        build_knowledge_corpus(db, many, "");
        ADD_FAILURE() << "21 works accepted";
    } catch (const Refusal& e) {
        EXPECT_STREQ(e.what(), "最多同时聚焦 20 个项目");
    }
}

TEST_F(Corpus, TheBudgetKeepsTheNewestAndTheCoverageFirst) {
    const std::int64_t a = work("A");
    db.execute("UPDATE works SET status='done' WHERE id=?1", a);
    for (int i = 0; i < 80; ++i) {
        db.execute("INSERT INTO calendar_events (work_id, title, start_at, end_at, created_at, updated_at) VALUES (?1, "
                   "?2, 0, 1, 1, ?3)",
                   a, fmt::format("event {}", i), 100 + i);
    }
    const EvidencePack pack = build_knowledge_corpus(db, {a}, "");
    ASSERT_EQ(pack.sources.size(), 65u);
    EXPECT_EQ(pack.sources[0].id, "coverage:0");
    EXPECT_EQ(pack.sources[1].kind, "work");  // priority 2 first
    EXPECT_EQ(pack.sources[2].title, "event 79");
    EXPECT_EQ(pack.sources[64].title, "event 17");
    EXPECT_EQ(pack.omitted, 17u);

    // Long sources: the character budget binds first, and a later short one still fits.
    for (int i = 0; i < 40; ++i) {
        db.execute("INSERT INTO tasks (work_id, title, notes, status, created_at, updated_at) VALUES (?1, 't', ?2, "
                   "'done', 1, ?3)",
                   a, std::string(2400, 'n'), 500 + i);
    }
    std::size_t chars = 0;
    for (const Evidence& source : build_knowledge_corpus(db, {a}, "").sources) {
        if (source.kind != "coverage") chars += char_count(source.text);
    }
    EXPECT_LE(chars, 75000u);
    EXPECT_GT(chars, 73000u);
}

// Open tasks outrank a note by priority, but only a record that holds the question's
// words answers it: 80 of them must not crowd out the one note that does.
TEST_F(Corpus, AMatchingRecordIsNeverCrowdedOutByOpenTasks) {
    const std::int64_t a = work("A");
    for (int i = 0; i < 80; ++i) task(a, fmt::format("open task {}", i), "next", 100 + i);
    const std::int64_t expert =
        insert("INSERT INTO kol_experts (name, institution, created_at, updated_at) VALUES ('王', '协和', 1, 1)");
    const std::int64_t note = insert(fmt::format(
        "INSERT INTO kol_notes (expert_id, work_id, content, occurred_at, created_at) VALUES ({}, {}, "
        "'斑马队列入组偏慢', 5, 5)",
        expert, a));
    for (const std::vector<std::int64_t>& scope : {std::vector<std::int64_t>{}, std::vector<std::int64_t>{a}}) {
        const EvidencePack pack = build_knowledge_corpus(db, scope, "斑马队列进展如何");
        ASSERT_EQ(pack.sources.size(), 65u);
        EXPECT_EQ(pack.sources[1].id, fmt::format("kol_note:{}", note));
        // The rest keep their order: priority, then the newest.
        EXPECT_EQ(pack.sources[2].title, "open task 79");
        EXPECT_EQ(pack.sources[64].title, "open task 17");
    }
}

// Rows are ranked before any becomes a source: hits count in the text the source will
// carry (a long row's excerpt), ties go by id bytes, and what is kept is exactly the
// source the row makes.
TEST_F(Corpus, RankedRowsBecomeTheSourcesTheirRowsMake) {
    const std::int64_t a = work("A");
    const std::string question = "预算 评审";
    task(a, "预算评审", "done", 5);                                            // two hits, oldest
    db.execute("INSERT INTO tasks (work_id, title, notes, status, created_at, updated_at) VALUES (?1, 'long', ?2, "
               "'done', 1, 20)",
               a, "预算" + std::string(3000, 'x') + "评审");                   // two hits, its excerpt one
    task(a, "只有预算", "done", 30);                                           // one hit, newest
    for (int i = 0; i < 8; ++i) task(a, "other", "done", 2);                  // no hits, equal times
    const EvidencePack pack = build_knowledge_corpus(db, {a}, question);
    std::vector<std::string> titles;
    for (std::size_t i = 1; i < pack.sources.size(); ++i) titles.push_back(pack.sources[i].title);
    ASSERT_GE(titles.size(), 5u);
    // Hits before priority: the work (priority 2, no hit) follows every task that hits.
    EXPECT_EQ(std::vector<std::string>(titles.begin(), titles.begin() + 4),
              (std::vector<std::string>{"预算评审", "只有预算", "long", "A"}));
    EXPECT_EQ(pack.sources[5].id, "task:10");  // before task:4 … task:9 by bytes
    EXPECT_EQ(pack.sources[6].id, "task:11");
    for (const Evidence& kept : pack.sources) {
        if (kept.kind != "task") continue;
        const auto rows = query_json_rows(db, "SELECT * FROM tasks WHERE id=?1", {kept.entity_id});
        ASSERT_EQ(rows.size(), 1u);
        const Evidence made = make_knowledge_source("task", rows[0], "record", question);
        EXPECT_EQ(std::tie(kept.id, kept.text, kept.hash, kept.title, kept.timestamp, kept.priority, kept.trust),
                  std::tie(made.id, made.text, made.hash, made.title, made.timestamp, made.priority, made.trust));
    }
}

TEST_F(Corpus, AnExpertQuestionIsNeverWidened) {
    try {
        collect_knowledge_evidence(db, {}, "q", std::nullopt, true);
        ADD_FAILURE() << "widened";
    } catch (const DbError& e) {
        EXPECT_STREQ(e.what(), "not found: 专家范围已失效，不能改为全局");
    }
    try {
        collect_knowledge_evidence(db, {}, "q", 7, true);
        ADD_FAILURE() << "a deleted expert accepted";
    } catch (const DbError& e) {
        EXPECT_STREQ(e.what(), "not found: 专家范围已失效，请重新选择");
    }
    EXPECT_EQ(collect_knowledge_evidence(db, {}, "q", std::nullopt, false).sources.front().id, "coverage:0");
}

TEST_F(Corpus, AnExpertScopeJoinsTheExpertsWorksAndTheirOwnEvidenceOnce) {
    const std::int64_t linked = work("linked");
    const std::int64_t other = work("other");
    task(linked, "预算复核", "next");
    task(other, "别处的事", "next");
    const std::int64_t expert =
        insert("INSERT INTO kol_experts (name, institution, created_at, updated_at) VALUES ('王', '协和', 1, 1)");
    db.execute("INSERT INTO kol_projects (expert_id, work_id) VALUES (?1, ?2)", expert, linked);
    const std::int64_t note = insert(fmt::format(
        "INSERT INTO kol_notes (expert_id, work_id, content, occurred_at, created_at) VALUES ({}, {}, '说过预算', 5, 5)",
        expert, linked));

    const EvidencePack pack = collect_knowledge_evidence(db, {}, "预算", expert, true);
    EXPECT_EQ(pack.scope_ids, std::vector<std::int64_t>{linked});
    const auto ids = ids_of(pack);
    // The note comes from both the corpus of the linked work and the expert's own pack.
    EXPECT_EQ(std::count(ids.begin(), ids.end(), fmt::format("kol_note:{}", note)), 1);
    EXPECT_TRUE(has(pack, "coverage:0"));
    EXPECT_TRUE(std::none_of(pack.sources.begin(), pack.sources.end(),
                             [](const Evidence& source) { return source.title.find("别处") != std::string::npos; }));
    for (const Evidence& source : pack.sources) EXPECT_TRUE(source.location && source.location->is_object()) << source.id;
}

void same(const EvidencePack& x, const EvidencePack& y) {
    ASSERT_EQ(ids_of(x), ids_of(y));
    for (std::size_t i = 0; i < x.sources.size(); ++i) {
        if (x.sources[i].kind == "coverage") continue;  // its time may differ by a second; its counts do not
        EXPECT_EQ(x.sources[i].text, y.sources[i].text) << x.sources[i].id;
        EXPECT_EQ(x.sources[i].hash, y.sources[i].hash);
    }
    EXPECT_EQ(x.counts, y.counts);
    EXPECT_EQ(x.omitted, y.omitted);
    EXPECT_EQ(x.notes, y.notes);
}

// Both forms of each question in each scope.
void same_packs(Connection& db, const std::vector<std::vector<std::int64_t>>& scopes,
                const std::vector<std::string>& questions) {
    for (const std::vector<std::int64_t>& scope : scopes) {
        for (const std::string& question : questions) {
            SCOPED_TRACE(question + " in " + std::to_string(scope.size()));
            same(build_knowledge_corpus(db, scope, question, RecordReading::indexed),
                 build_knowledge_corpus(db, scope, question, RecordReading::every_row));
        }
    }
}

// Activity read through the substring index gives the pack that reading every row
// gives: the same sources in the same order, the same counts, omissions and notes.
// The fixture has the question's words in each text member of a row, a long row cut
// to an excerpt, equal times (ids then order as text), times of 0, below 0 and not an
// integer, rows of a linked workspace without a work, and enough rows for the source
// count and the character budget to bind; the questions have two-character and longer
// Chinese words, English words (read row by row either way) and nothing.
TEST_F(Corpus, IndexedActivityGivesThePackOfEveryRow) {
    const std::int64_t a = work("斑马项目"), b = work("别的");
    const std::int64_t space = linked_workspace(a);
    task(a, "斑马队列入组", "next", 50);
    const auto event = [&](std::int64_t id, const std::string& time, std::optional<std::int64_t> work_id,
                           const std::string& type, std::optional<std::string> entity, std::optional<std::string> path,
                           const std::string& text, std::optional<std::int64_t> workspace = std::nullopt) {
        db.execute("INSERT INTO activity_events (id, timestamp, event_type, work_id, workspace_id, entity_type, path, "
                   "display_text) VALUES (?1, " + time + ", ?2, ?3, ?4, ?5, ?6, ?7)",
                   id, type, work_id, workspace, entity, path, text);
    };
    std::int64_t id = 1;
    for (int i = 0; i < 150; ++i, ++id) {
        const std::int64_t work_id = i % 3 == 0 ? b : a;
        event(id, std::to_string(1000 + i / 4), work_id, "file.modified", "task", "/docs/note" + std::to_string(i) + ".md",
              i % 10 == 0 ? "修改了斑马文件" : "修改了文件 " + std::to_string(i));
    }
    event(id++, "900", a, "入组.updated", std::nullopt, std::nullopt, "type holds it");
    event(id++, "901", a, "note", "斑马实体", std::nullopt, "entity holds it");
    event(id++, "902", a, "note", std::nullopt, "/档案/斑马/x.md", "path holds it");
    event(id++, "903", a, "note", std::nullopt, std::nullopt, std::string(1500, 'x') + "斑马队列" + std::string(1500, 'y'));
    event(id++, "0", a, "note", std::nullopt, std::nullopt, "at zero");
    event(id++, "-5", a, "note", std::nullopt, std::nullopt, "before 1970");
    event(id++, "2.5", a, "note", std::nullopt, std::nullopt, "a fraction of a second");
    event(id++, "'soon'", a, "note", std::nullopt, std::nullopt, "not a time");
    event(id++, "1500", std::nullopt, "note", std::nullopt, std::nullopt, "工作区里的斑马", space);
    for (int i = 0; i < 40; ++i, ++id) {
        event(id, "800", a, "note", std::nullopt, std::nullopt, std::string(1900, 'n') + std::to_string(i));
    }

    const std::vector<std::string> questions = {"斑马", "斑马队列进展", "入组", "实体", "档案", "没有的词", "工作区",
                                                "zebra files", "修改 文件", "type holds it", "path 斑马", "note0 文件",
                                                "holds 2024", ""};
    same_packs(db, {{}, {a}, {b}}, questions);
    // The walk reaches the times of 0 and below when little else is there.
    db.execute("DELETE FROM activity_events WHERE timestamp > 900 OR (timestamp = 800 AND id % 2 = 0)");
    same_packs(db, {{}}, questions);
}

// Tasks, waiting items, events and inbox items read through their indexes give the pack
// of every row too. The fixture has the question's words in each text column, open and
// closed items (open ones outrank the rest with no hits), equal times (ids then order as
// text), update times that are no integer (the creation time ranks then, or 0), inbox
// items in scope through their capture and through what they became, enough open tasks
// to fill the source count, and long ones that fill the character budget first.
TEST_F(Corpus, IndexedRecordsGiveThePackOfEveryRow) {
    const std::int64_t a = work("甲"), b = work("乙");
    const auto row = [&](const std::string& table, const std::string& columns, const std::string& values) {
        db.execute("INSERT INTO " + table + " (" + columns + ") VALUES (" + values + ")");
    };
    const auto task_row = [&](std::int64_t work_id, const std::string& title, const std::string& status,
                              const std::string& updated, const std::string& notes = "NULL",
                              const std::string& created = "1", const std::string& priority = "'normal'") {
        row("tasks", "work_id, title, status, priority, notes, created_at, updated_at",
            fmt::format("{}, '{}', '{}', {}, {}, {}, {}", work_id, title, status, priority, notes, created, updated));
    };
    for (int i = 0; i < 70; ++i) task_row(i % 3 == 0 ? b : a, "例行事项" + std::to_string(i), "next", std::to_string(100 + i / 3));
    for (int i = 0; i < 6; ++i) task_row(a, "做完的斑马复核" + std::to_string(i), i % 2 ? "done" : "resolved", "300");
    task_row(a, "备注里", "next", "50", "'讨论斑马医院'");
    task_row(b, "状态里", "斑马态", "60");
    task_row(a, "级别里", "next", "61", "NULL", "1", "'斑马级'");
    task_row(a, "时间不是整数", "next", "'soon'", "NULL", "500");
    task_row(a, "两个时间都不是", "next", "'soon'", "NULL", "'late'");
    task_row(a, "长备注", "next", "70", "'" + std::string(1500, 'x') + "斑马复核" + std::string(1500, 'y') + "'");
    const std::int64_t converted = insert("INSERT INTO tasks (work_id, title, status, created_at, updated_at) VALUES (" +
                                          std::to_string(a) + ", '收件转来', 'next', 1, 5)");
    for (int i = 0; i < 20; ++i) {
        row("waiting_items", "work_id, title, waiting_for, status, notes, started_at, created_at, updated_at",
            fmt::format("{}, '等回复{}', '{}', '{}', {}, 1, 1, {}", i % 2 ? a : b, i, i % 5 == 0 ? "斑马医院" : "某人",
                        i % 4 == 0 ? "resolved" : (i == 7 ? "斑马" : "open"), i == 3 ? "'斑马复核'" : "NULL",
                        i == 9 ? "'soon'" : std::to_string(200 + i / 2)));
        row("calendar_events", "work_id, title, start_at, location, notes, kind, created_at, updated_at",
            fmt::format("{}, '会{}', 1, {}, {}, '{}', {}, {}", i % 2 ? a : b, i, i % 6 == 0 ? "'斑马楼'" : "NULL",
                        i == 5 ? "'斑马医院'" : "NULL", i == 8 ? "斑马会" : "other", 10 + i,
                        i == 4 ? "'soon'" : std::to_string(150 + i / 3)));
        const std::int64_t item = insert(fmt::format(
            "INSERT INTO inbox_items (content, created_at, converted_to_type, converted_to_id) VALUES ('{}', {}, {}, {})",
            i % 4 == 0 ? "记下斑马医院的事" : "随手记" + std::to_string(i), i == 6 ? "'soon'" : std::to_string(120 + i / 2),
            i == 2 ? "'task'" : (i == 11 ? "'斑马'" : "NULL"), i == 2 ? std::to_string(converted) : "NULL"));
        if (i % 3 == 0) db.execute("INSERT INTO capture_context (inbox_id, work_id) VALUES (?1, ?2)", item, i % 2 ? a : b);
    }
    for (int i = 0; i < 30; ++i) {
        task_row(b, "长的" + std::to_string(i), "next", std::to_string(90 + i), "'" + std::string(2500, 'z') + "'");
    }

    const std::vector<std::string> questions = {"斑马", "斑马复核", "医院", "斑马楼进展", "斑马态", "没有的词",
                                                "zebra", "例行 事项", "notes 斑马", "status next", "normal 医院",
                                                "other 会", ""};
    same_packs(db, {{}, {a}, {b}}, questions);
    // With few open tasks left the walk goes on to closed ones and the other kinds.
    db.execute("DELETE FROM tasks WHERE title LIKE '例行事项%' OR title LIKE '长的%'");
    same_packs(db, {{}, {a}, {b}}, questions);
}

// One fixture, every kind of question in every scope: the indexed pack is the pack of
// every row. Activity has a common word in most rows (too many to read them whole) and
// one in every row, rare words in old rows, line breaks before Latin letters (a token
// then lies behind the escape \n), long rows cut to an excerpt, and times of no integer;
// tasks carry member names and numbers in their texts.
TEST_F(Corpus, EveryQuestionKindInEveryScopeGivesThePackOfEveryRow) {
    const std::int64_t a = work("斑马项目"), b = work("别的");
    const std::int64_t space = linked_workspace(a);
    const std::int64_t expert =
        insert("INSERT INTO kol_experts (name, institution, created_at, updated_at) VALUES ('王', '协和', 1, 1)");
    db.execute("INSERT INTO kol_projects (expert_id, work_id) VALUES (?1, ?2)", expert, a);
    db.execute("INSERT INTO kol_notes (expert_id, work_id, content, occurred_at, created_at) VALUES (?1, ?2, "
               "'斑马队列随访偏慢', 5, 5)",
               expert, a);
    db.execute("BEGIN");
    for (int i = 1; i <= 3300; ++i) {
        std::string text = i % 3 != 0 ? fmt::format("随访记录 report {}", i) : fmt::format("整理 report {}", i);
        if (i % 700 == 1) text = "斑马队列入组 zebra " + text;
        if (i % 450 == 2) text += "\notes 随访";  // a line feed, then "otes"
        if (i % 900 == 3) text = std::string(2300, 'x') + text + std::string(300, 'y');
        db.execute("INSERT INTO activity_events (timestamp, event_type, work_id, workspace_id, path, display_text) "
                   "VALUES (?1, ?2, ?3, ?4, ?5, ?6)",
                   1000 + i / 3, i % 2 ? "file.modified" : "task.updated",
                   i % 5 == 0 ? std::optional<std::int64_t>() : std::optional<std::int64_t>(i % 4 == 0 ? b : a),
                   i % 5 == 0 ? std::optional<std::int64_t>(space) : std::optional<std::int64_t>(),
                   i % 2 ? std::optional<std::string>(fmt::format("/docs/status-{}.md", i)) : std::nullopt, text);
    }
    db.execute("INSERT INTO activity_events (timestamp, event_type, work_id, display_text) VALUES ('soon', 'note', ?1, "
               "'随访 时间不明')",
               a);
    db.execute("INSERT INTO activity_events (timestamp, event_type, work_id, display_text) VALUES (0, 'note', ?1, "
               "'随访 零点')",
               a);
    for (int i = 0; i < 90; ++i) {
        db.execute("INSERT INTO tasks (work_id, title, status, priority, notes, created_at, updated_at) VALUES (?1, ?2, ?3, "
                   "'normal', ?4, 1, ?5)",
                   i % 3 ? a : b, i % 4 ? fmt::format("随访电话 {}", i) : fmt::format("斑马复核 status {}", i),
                   i % 5 ? "next" : "done", i % 6 ? std::string("NULL 2024 报告") : std::string("首行\notes"), 100 + i);
    }
    db.execute("COMMIT");

    const std::vector<std::string> questions = {
        "斑马队列入组",        // a rare Chinese word
        "随访情况怎么样",      // a common Chinese phrase
        "zebra 随访 report",  // a mixed question with English words, one in every row
        "随访",                // a two-character word
        "notes 怎么写",        // behind a line break's escape, and a member name of tasks
        "display status",      // member names
        "2024 随访",           // a number
        "null 报告",           // a literal
        ""};
    for (const std::string& question : questions) {
        SCOPED_TRACE(question);
        for (const std::vector<std::int64_t>& scope : {std::vector<std::int64_t>{}, std::vector<std::int64_t>{a}}) {
            same(build_knowledge_corpus(db, scope, question, RecordReading::indexed),
                 build_knowledge_corpus(db, scope, question, RecordReading::every_row));
        }
        const RetrievalQuery query(question);
        same(collect_knowledge_evidence(db, {}, query, expert, true, RecordReading::indexed),
             collect_knowledge_evidence(db, {}, query, expert, true, RecordReading::every_row));
    }
}

// Question shapes over one workbench, each pack equal to the one reading every row gives.
// Each of two phrases is in one activity row in three (more than the index reads whole),
// never together; an English word in the other rows, beside a Chinese word on a few and
// beside the second phrase on a few; a word sharing the English word's middle letters
// beside every first phrase and a few second ones; rare words, long rows, tasks and
// waiting items of two states each, the tasks' states and priorities holding English
// words, an entity type. The questions: one to four words,
// rare or common, Chinese, English or mixed, held together or never, asked first or
// after a question with other words (then the retrieval text holds both).
TEST_F(Corpus, EveryQuestionShapeGivesThePackOfEveryRow) {
    const std::int64_t a = work("样本项目"), b = work("别的");
    db.execute("BEGIN");
    db.execute("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i < 7000) INSERT INTO activity_events "
               "(timestamp, event_type, work_id, entity_type, path, display_text) SELECT 10000+i/2, CASE WHEN i%2 THEN "
               "'file.modified' ELSE 'note' END, CASE WHEN i%4=0 THEN ?2 ELSE ?1 END, CASE WHEN i%11=0 THEN 'task' END, "
               "CASE WHEN i%5=0 THEN '/docs/'||i||'.md' END, CASE i%3 WHEN 0 THEN '样本登记 第'||i||'号 photo' WHEN 1 THEN "
               "'随访记录 更新'||CASE WHEN i%50=1 THEN ' protocol' WHEN i%100=4 THEN ' photo' ELSE '' END ELSE 'protocol draft'||CASE WHEN "
               "i%30=2 THEN ' 草稿' ELSE '' END END||CASE WHEN i%500=7 THEN ' 斑马 zebra' ELSE '' END||CASE WHEN i%97=0 "
               "THEN ' '||printf('%.1500c', 'x') ELSE '' END FROM n",
               a, b);
    for (int i = 0; i < 60; ++i) {
        db.execute("INSERT INTO tasks (work_id, title, status, priority, notes, created_at, updated_at) VALUES (?1, ?2, ?3, "
                   "?4, ?5, 1, ?6)",
                   i % 3 ? a : b, i % 2 ? fmt::format("样本复核 {}", i) : fmt::format("随访电话 {}", i),
                   i % 5 ? "next" : "done", i % 4 ? "normal" : "high", i % 7 ? std::string("protocol") : std::string(),
                   100 + i);
    }
    for (int i = 0; i < 20; ++i) {
        db.execute("INSERT INTO waiting_items (work_id, title, waiting_for, status, started_at, created_at, updated_at) "
                   "VALUES (?1, ?2, '王老师', ?3, 1, 1, ?4)",
                   i % 2 ? a : b, fmt::format("随访回复 {}", i), i % 4 ? "open" : "resolved", 200 + i);
    }
    db.execute("COMMIT");

    const std::vector<std::pair<std::string, std::string>> shapes = {
        {"", "样本"},                             // a common two-character word
        {"", "斑马"},                             // a rare one
        {"", "protocol"},                         // a common English word
        {"", "zebra"},                            // a rare one
        {"", "草稿"},                             // on a few rows beside a common word
        {"", "样本登记"},                         // words of the same rows
        {"", "protocol draft"},                   // the same, in English
        {"", "样本登记和随访记录的进展如何？"},  // two phrases never together
        {"", "样本 protocol"},                    // never together, mixed
        {"", "随访 protocol"},                    // together on a few rows
        {"", "zebra 样本"},                       // rare and common, mixed
        {"", "样本登记 随访记录 protocol 草稿"},  // four words
        {"", "斑马 zebra 随访 样本"},
        {"", "task 进展"},                        // an entity type
        {"", "next normal 随访"},                 // task states and priorities
        {"protocol 草稿在哪里？", "样本"},        // after a question with other words
        {"斑马队列", "随访记录"},
        {"样本登记和随访记录的进展如何？", "protocol"},
        {"", ""}};
    for (const auto& [before, question] : shapes) {
        const std::string retrieval = before + " " + question;
        SCOPED_TRACE(retrieval);
        for (const std::vector<std::int64_t>& scope : {std::vector<std::int64_t>{}, std::vector<std::int64_t>{a}}) {
            same(build_knowledge_corpus(db, scope, retrieval, RecordReading::indexed),
                 build_knowledge_corpus(db, scope, retrieval, RecordReading::every_row));
        }
    }
}

// An expert with thirty materials, the passage in the oldest, and one large import after
// them: the question finds the passage's segment, asked in the expert's scope and over
// the whole workbench.
TEST_F(Corpus, AnOldMaterialsPassageIsFoundAfterALargeImport) {
    const std::int64_t expert =
        insert("INSERT INTO kol_experts (name, institution, created_at, updated_at) VALUES ('李', '协和', 1, 1)");
    db.execute("BEGIN");
    std::int64_t passage = 0;
    const auto material = [&](int m, int segments) {
        const std::string hash = fmt::format("{:064x}", m);
        db.execute("INSERT INTO material_blobs (hash, relative_path, byte_size, media_type, created_at) VALUES (?1, ?2, "
                   "1, 'application/pdf', 1)",
                   hash, "blobs/" + hash);
        const std::int64_t id = insert(fmt::format(
            "INSERT INTO kol_materials (expert_id, blob_hash, filename, status, created_at) VALUES ({}, '{}', '手册{}.pdf', "
            "'partial', {})",
            expert, hash, m, 100 + m));
        for (int s = 0; s < segments; ++s) {
            const bool here = m == 1 && s == 17;
            db.execute("INSERT INTO material_segments (material_id, ordinal, locator, text, kind) VALUES (?1, ?2, ?3, ?4, "
                       "'extracted_text')",
                       id, s, fmt::format("正文字符 {}", s * 3500 + 1),
                       std::string(1500, 'a') + (here ? "冷链运输的复温时限为三十分钟" : "常规说明文字") +
                           std::string(1500, 'b'));
            if (here) passage = db.last_insert_rowid();
        }
    };
    for (int m = 1; m <= 30; ++m) material(m, 35);
    material(31, 600);
    db.execute("COMMIT");

    const std::string question = "冷链运输的复温时限是多少？";
    const std::string id = fmt::format("kol_material:{}", passage);
    EXPECT_TRUE(has(collect_knowledge_evidence(db, {}, question, expert, true), id));
    EXPECT_TRUE(has(collect_knowledge_evidence(db, {}, question, std::nullopt, false), id));
}

}  // namespace
}  // namespace qalo
