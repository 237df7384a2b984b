/*
 * Checks how local writes become records for other devices. Capture triggers journal a write in
 * sync_pending_edits once the database is connected to a dataset; a fold then turns the journal
 * and the current rows into sync_row_versions, with a stamp per field saying when, where and by
 * which edit it last changed. Export and import build on that fold. A fold runs in one write
 * transaction, so it either consumes the journal and stores the versions or changes neither. Tests
 * that need exact times overwrite occurred_at_ms in the journal before folding.
 */
#include <gtest/gtest.h>

#include <chrono>

#include <nlohmann/json.hpp>

#include "sync/settings.hpp"
#include "sync/sync_error.hpp"
#include "sync_fixture.hpp"
#include "util/json_reader.hpp"

namespace qalo {
namespace {

using testing::TempDir;
using testing::TwoDevices;

// One journal row. An insert has no before image; the images are JSON texts and may hold just the
// fields concerned, not a whole row.
struct Edit {
    std::int64_t seq;
    std::string table, key;
    std::optional<std::string> before, after;
    std::int64_t at_ms;
};

// Reads the journal in seq order, so an index into the result is the position of the edit in time.
// Reading consumes nothing.
std::vector<Edit> journal(Connection& db) {
    std::vector<Edit> out;
    Statement rows = db.query(
        "SELECT seq,table_name,row_key,before_json,after_json,occurred_at_ms FROM sync_pending_edits ORDER BY seq");
    while (rows.step()) {
        out.push_back({rows.get_int(0), rows.get_text(1), rows.get_text(2), rows.get_opt_text(3), rows.get_opt_text(4),
                       rows.get_int(5)});
    }
    return out;
}

// Runs the fold as a caller must: the sequence number is taken and the journal consumed in the
// same write transaction. If the fold throws, the commit is not reached and the transaction is
// rolled back with all its changes.
std::vector<RecordState> fold(testing::SyncDevice& device) {
    WriteTransaction transaction = begin_immediate(device.db);
    auto records = fold_pending_edits(device.db, device.env, device.id, take_next_seq(device.db));
    commit_transaction(transaction);
    return records;
}

TEST(SyncCapture, JournalsWritesOnlyWhileConnectedAndNotSuppressed) {
    TempDir dir;
    Connection db = open_database(dir / "a.db");
    // No dataset is set yet, so this write leaves no journal row and uses up no sequence number.
    db.execute("INSERT INTO tasks(title,status,created_at,updated_at) VALUES('t','next',1,1)");
    EXPECT_TRUE(journal(db).empty());
    EXPECT_EQ(db.query_int("SELECT next_seq FROM sync_local_state"), 1);

    // Setting the dataset is what connects the database; the writes from here on are captured.
    db.execute("UPDATE sync_local_state SET dataset_id='d',generation='g'");
    const auto before_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                               std::chrono::system_clock::now().time_since_epoch()).count();
    db.execute("INSERT INTO works(id,title,created_at,updated_at) VALUES(3,'w',1,1)");
    db.execute("UPDATE tasks SET work_id=3 WHERE id=1");
    // A relation row is not journaled under its own table. Inserting and deleting it give two
    // edits of task 1, at indexes 2 and 3, carrying the field clinical_work_id.
    db.execute("INSERT INTO project_relations(entity_kind,entity_id,clinical_work_id,created_at,updated_at) "
               "VALUES('task',1,NULL,1,1)");
    db.execute("DELETE FROM project_relations");
    db.execute("INSERT INTO kol_experts(id,name,institution,created_at,updated_at) VALUES(5,'e','i',1,1)");
    // Likewise the link row becomes an edit of expert 5, whose linked_projects_json lists the
    // linked work ids, here [3].
    db.execute("INSERT INTO kol_projects(expert_id,work_id) VALUES(5,3)");
    db.execute("INSERT INTO ai_proposals(kind,operation,dedupe_key,title,payload_json,created_at,updated_at) "
               "VALUES('task','create','k','p','{}',1,1)");
    db.execute("UPDATE sync_local_state SET suppress_capture=1");
    db.execute("UPDATE tasks SET title='quiet'");
    db.execute("UPDATE sync_local_state SET suppress_capture=0");
    {
        // The transaction ends without a commit, so the deletion and whatever the trigger
        // journaled for it both vanish.
        WriteTransaction rolled_back = begin_immediate(db);
        db.execute("DELETE FROM tasks");
    }

    const auto edits = journal(db);
    // One edit per captured statement: work, task, relation added, relation removed, expert,
    // project link, proposal. The suppressed update and the rolled-back deletion add none.
    ASSERT_EQ(edits.size(), 7u);
    EXPECT_EQ(edits[0].table, "works");
    EXPECT_FALSE(edits[0].before);
    EXPECT_EQ(edits[0].seq, 2);
    // The trigger reads the time separately from before_ms, so the check allows a range instead of
    // asking for equality.
    EXPECT_GE(edits[0].at_ms, before_ms - 5);
    EXPECT_LE(edits[0].at_ms, before_ms + 60'000);
    EXPECT_EQ(edits[1].table, "tasks");
    EXPECT_EQ(edits[1].key, "1");
    EXPECT_EQ(parse_outside_json(*edits[1].before).at("work_id"), nullptr);
    EXPECT_EQ(parse_outside_json(*edits[1].after).at("work_id"), 3);
    EXPECT_EQ(edits[3].table, "tasks");
    EXPECT_EQ(*edits[3].after, R"({"clinical_work_id":null})");
    EXPECT_EQ(edits[5].table, "kol_experts");
    EXPECT_EQ(*edits[5].after, R"({"linked_projects_json":[3]})");
    EXPECT_EQ(edits[6].table, "ai_proposals");
    // workspace_id is left out of the image, so it does not travel with the proposal.
    EXPECT_FALSE(parse_outside_json(*edits[6].after).contains("workspace_id"));
    // The counter began at 1 and is raised before use: the seven edits got 2 to 8, and it stays at
    // the last number given out.
    EXPECT_EQ(db.query_int("SELECT next_seq FROM sync_local_state"), 8);
}

TEST(SyncCapture, ReopeningRecreatesADroppedTriggerOverTheCurrentColumns) {
    TempDir dir;
    {
        Connection db = open_database(dir / "a.db");
        // Two kinds of staleness at once: one trigger is missing, and those that remain were built
        // before the column extra existed.
        db.execute("DROP TRIGGER sync_capture_works_UPDATE");
        db.execute("ALTER TABLE works ADD COLUMN extra TEXT");
    }
    Connection db = open_database(dir / "a.db");
    // The total must be adjusted when the set of capture triggers changes; a lower count means
    // that reopening did not restore one.
    EXPECT_EQ(db.query_int("SELECT count(*) FROM sqlite_master WHERE type='trigger' AND name LIKE 'sync_capture_%'"), 88);
    // Setting dataset_id alone is enough for capture; generation is not needed for it.
    db.execute("UPDATE sync_local_state SET dataset_id='d'");
    db.execute("INSERT INTO works(title,created_at,updated_at) VALUES('w',1,1)");
    db.execute("UPDATE works SET extra='x'");
    const auto edits = journal(db);
    ASSERT_GE(edits.size(), 2u);  // the revision trigger's own update is journaled too
    // The triggers still present are made again over the current columns as well.
    EXPECT_TRUE(parse_outside_json(*edits[0].after).at("extra").is_null());
    EXPECT_EQ(parse_outside_json(*edits[1].after).at("extra"), "x");
}

TEST(SyncFold, StampsEachFieldWithTheEditThatChangedItLast) {
    TwoDevices t;
    auto& a = t.a;
    const auto work = a.add_work("w");
    // The times are rewritten in steps, each picking out the newest edit by its time: the work
    // gets 100, the task's insert 200 and the title change 300. Real clock values are far above
    // 1000, which the last step relies on.
    a.db.execute("UPDATE sync_pending_edits SET occurred_at_ms=100");
    const auto task = a.add_task("first", work);
    a.db.execute("UPDATE sync_pending_edits SET occurred_at_ms=200 WHERE occurred_at_ms<>100");
    a.db.execute("UPDATE tasks SET title='second' WHERE id=?1", task);
    a.db.execute("UPDATE sync_pending_edits SET occurred_at_ms=300 WHERE occurred_at_ms>1000");
    // Taken before the fold empties the journal. Index 0 is the work, 1 the task's insert and 2
    // the title change.
    const auto edits = journal(a.db);

    auto records = fold(a);
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0].table, "tasks");  // byte order of tables: tasks before works
    const auto& fields = records[0].fields;
    // The title takes the stamp of the later edit, while notes, untouched since the insert, keeps
    // the insert's stamp.
    EXPECT_EQ(fields.at("title").seq, static_cast<std::uint64_t>(edits[2].seq));
    EXPECT_EQ(fields.at("title").edited_at_ms, 300);
    EXPECT_EQ(fields.at("notes").seq, static_cast<std::uint64_t>(edits[1].seq));
    EXPECT_EQ(fields.at("clinical_work_id").edited_at_ms, t.clock_ms);  // not journaled: the fold's stamp
    // References travel as the uid of the target, because a local id such as work_id means nothing
    // on another device.
    EXPECT_EQ(records[0].refs.at("work_id"), records[1].uid);
    EXPECT_EQ(records[0].uid.size(), 36u);
    EXPECT_TRUE(journal(a.db).empty());

    // Unchanged tables keep every stamp; a deletion gets its edit's stamp and keeps its image.
    t.tick();
    EXPECT_EQ(fold(a)[0].fields, fields);
    a.db.execute("DELETE FROM tasks");
    a.db.execute("UPDATE sync_pending_edits SET occurred_at_ms=400");
    // The row is gone from tasks, so the title checked below has to come from the image kept with
    // the deletion.
    records = fold(a);
    EXPECT_TRUE(records[0].deleted);
    EXPECT_EQ(records[0].fields.at("__deleted").edited_at_ms, 400);
    EXPECT_EQ(records[0].row.at("title"), "second");
}

// The export takes stored texts as they are when they are the writer's own; any other
// stored form must come out exactly as reading and writing it again would make it.
TEST(SyncFold, RecordTextsAreTheRecordBytesWhateverTheStoredTexts) {
    // Has the member order and spacing of the writer's own stamps, so cases built on it can be
    // taken over as they are; the others vary this form or the row text.
    const std::string stamp = R"({"edited_at_ms":5,"device_id":"device-a","seq":2,"context":{"device-b":1}})";
    struct Case {
        const char* row;
        std::string fields;
    };
    const Case cases[] = {
        {R"({"id":1,"title":"a","work_id":null})", "{\"title\":" + stamp + "}"},
        {R"({"title":"b","id":2})", "{}"},                                       // members out of order
        {R"({"id":3,"score":1.5,"done":true})", "{\"id\":" + stamp + "}"},      // a real
        {R"({"id":4,"title":"a\"b\u00e9\n"})", "{}"},                         // escapes
        {R"( { "id" : 5 } )", R"( { "id" : {"edited_at_ms":5,"device_id":"d","seq":1,"context":{}} } )"},
        {R"({"id":6,"title":"é"})", R"({"id":{"seq":1,"edited_at_ms":5,"device_id":"d","context":{}}})"},
        {R"({"id":7,"n":-12,"m":18446744073709551615})", R"({"a":{"edited_at_ms":-1,"device_id":"d","seq":0,"context":{"x":3,"y":4}},"b":{"edited_at_ms":1,"device_id":"d","seq":0,"context":{"y":1,"x":2}}})"},
        {"{\"id\":8} ", "{\"id\":" + stamp + "}\n"},                             // white space after
    };
    TwoDevices t;
    // Row keys run from 1 to 8 and the deleted flag alternates with i % 2, so both live and
    // deleted rows pass through the two readers.
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        t.a.db.execute("INSERT INTO sync_row_versions(table_name,row_key,row_json,field_versions_json,deleted,edited_at_ms,"
                       "device_id,seq) VALUES('tasks',?1,?2,?3,?4,1,'device-a',1)",
                       std::to_string(i + 1), cases[i].row, cases[i].fields, static_cast<int>(i % 2));
    }
    std::vector<std::string> expected, texts;
    // This path parses the stored texts and writes them again, which makes it the reference for
    // the faster one on the next line.
    for_each_row_state(t.a.db, t.a.env, [&](RecordState&& record) { expected.push_back(record_bytes(record)); });
    for_each_record_text(t.a.db, t.a.env, [&](std::string&& text) { texts.push_back(std::move(text)); });
    ASSERT_EQ(texts.size(), std::size(cases));
    for (std::size_t i = 0; i < texts.size(); ++i) EXPECT_EQ(texts[i], expected[i]) << cases[i].row;
    // Equality alone would also hold if both paths altered the text in the same way; this shows
    // that the stored row appears in the record unchanged.
    EXPECT_NE(texts[0].find(std::string(R"("row":{"id":1,"title":"a","work_id":null})")), std::string::npos);
    EXPECT_TRUE(is_field_stamps_text(cases[0].fields));
    // These parse as JSON but are not in the writer's form: case 4 has extra spaces, case 5 puts
    // seq first and case 7 ends in a newline. They must be refused here so that they are written
    // anew.
    for (const std::size_t i : {4, 5, 6, 7}) EXPECT_FALSE(is_field_stamps_text(cases[i].fields)) << cases[i].fields;
}

// An unchanged row keeps its stored stamps only when they read.
TEST(SyncFold, UnreadableStoredStampsFailTheFold) {
    struct Case {
        const char* fields;
        bool reads;
    };
    // In turn: not JSON, JSON but not an object, an object whose stamp is a number, and an empty
    // object with spaces, which is odd but readable.
    const Case cases[] = {{"{", false}, {"[]", false}, {R"({"title":1})", false}, {R"( {} )", true}};
    for (const auto& c : cases) {
        TwoDevices t;
        t.a.add_work("w");
        // The first fold stores the version row and empties the journal, so the second finds the
        // row unchanged and has to rely on the stored stamps.
        fold(t.a);
        t.a.db.execute("UPDATE sync_row_versions SET field_versions_json=?1", c.fields);
        try {
            fold(t.a);
            EXPECT_TRUE(c.reads) << c.fields;
        } catch (const SyncError& error) {
            EXPECT_FALSE(c.reads) << c.fields;
            EXPECT_EQ(error.code(), "SYNC_STATE_INVALID");
            EXPECT_EQ(error.message(), "本机字段版本损坏");
        }
    }
}

TEST(SyncFold, FailuresLeaveTheJournalForTheNextTry) {
    struct Case {
        const char* setup;
        const char* code;
        const char* message;
    };
    // Sequence 900 lies above the numbers the triggers have given out, so the bad edit does not
    // clash with the genuine one. '[1]' is valid JSON but no object, while '{' does not parse,
    // hence two messages.
    const Case cases[] = {
        {"INSERT INTO sync_pending_edits VALUES(900,'tasks','1',NULL,'[1]',1)", "SYNC_JOURNAL_INVALID", "修改记录格式无效"},
        {"INSERT INTO sync_pending_edits VALUES(900,'tasks','1','{',NULL,1)", "SYNC_JOURNAL_INVALID", "待同步修改记录损坏"},
        // Capture itself refuses a BLOB, so it can only come in while capture is off.
        {"UPDATE sync_local_state SET suppress_capture=1; UPDATE works SET summary=x'00ff';"
         "UPDATE sync_local_state SET suppress_capture=0",
         "SYNC_BLOB_IN_DATABASE", "数据库二进制内容需要通过附件通道同步"},
    };
    for (const auto& c : cases) {
        TwoDevices t;
        t.a.add_work("w");
        // Needs the batch call, since the last setup holds several statements.
        t.a.db.execute_batch(c.setup);
        const auto before = journal(t.a.db).size();
        try {
            fold(t.a);
            ADD_FAILURE() << c.setup;
        } catch (const SyncError& error) {
            EXPECT_EQ(error.code(), c.code);
            EXPECT_EQ(error.message(), c.message);
        }
        // The genuine edit from add_work must survive along with the bad one, and no version may
        // be stored for it either: a fold that fails halfway would otherwise lose edits or record
        // them twice.
        EXPECT_EQ(journal(t.a.db).size(), before);
        EXPECT_EQ(t.a.count("SELECT count(*) FROM sync_row_versions"), 0);
    }
}

// While the versions have followed the journal since the last full fold, the import folds
// the journaled rows only; after anything the journal may have missed, every row again.
TEST(SyncFold, TheImportFoldsEveryRowOnceTheJournalMayHaveMissedAChange) {
    struct Case {
        const char* name;
        std::function<void(TwoDevices&)> then;
        bool folds_every_row;
    };
    const std::vector<Case> cases{
        {"nothing else", [](TwoDevices&) {}, false},
        {"a reconnect, as after a restore",
         [](TwoDevices& t) {
             // Registers the same device, dataset and generation again. Nothing in the values
             // changes, yet the act itself must make the next import fold every row.
             SyncConfig config;
             config.device_id = t.a.id;
             config.dataset_id = testing::test_dataset;
             config.generation = testing::test_generation;
             register_sync_device(t.a.db, config);
         },
         true},
        {"a change of schema", [](TwoDevices& t) { t.a.db.execute_batch("CREATE TABLE scratch(x)"); }, true},
        {"a merge",
         [](TwoDevices& t) {
             // The peer's task reaches this device through an import, which writes rows without
             // journaling them as local edits.
             t.b.add_task("peer");
             t.b.export_state();
             t.a.import();
         },
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TwoDevices t;
        const auto task = t.a.add_task("first");
        const auto other = t.a.add_task("other");
        // The export folds everything, which sets the point from which the versions follow the
        // journal.
        t.a.export_state();
        c.then(t);
        // Written with capture off, as a merge or a restore's clean-up writes rows.
        t.a.db.execute("UPDATE sync_local_state SET suppress_capture=1");
        // Leaves no journal row, so a fold that goes by the journal cannot see it. Whether it
        // shows up in the versions tells which kind of fold the import ran.
        t.a.db.execute("UPDATE tasks SET title='unjournaled' WHERE id=?1", task);
        t.a.db.execute("UPDATE sync_local_state SET suppress_capture=0");
        t.a.db.execute("UPDATE tasks SET title='journaled' WHERE id=?1", other);
        t.a.import();
        // Reads the title from the stored version and not from tasks, where both new titles are
        // present in any case.
        const auto title = [&](std::int64_t id) {
            return parse_outside_json(t.a.text(fmt::format(
                       "SELECT row_json FROM sync_row_versions WHERE table_name='tasks' AND row_key='{}'", id)))
                .at("title");
        };
        EXPECT_EQ(title(other), "journaled");
        // If just the journaled rows were folded, the version still says "first"; after a full
        // fold it says "unjournaled". The journaled title must arrive either way.
        EXPECT_EQ(title(task), c.folds_every_row ? "unjournaled" : "first");
    }
}

TEST(SyncFold, AReusedKeyNeverInheritsADeletedEntitysUid) {
    TwoDevices t;
    // Only the peer's tombstone arrives: it takes key 1 here without a row.
    const auto first = t.b.add_task("peer task");
    // This file still shows the task as live. It is removed after the second export so that the
    // import sees the deletion alone.
    const auto live_file = t.b.export_state();
    t.b.db.execute("DELETE FROM tasks WHERE id=?1", first);
    t.b.export_state();
    std::filesystem::remove(live_file);
    t.a.import();
    const std::string tombstone_uid = t.a.text("SELECT entity_uid FROM sync_entities WHERE table_name='tasks'");
    // The setup depends on this: the tombstone must hold local key 1, the key that the next insert
    // will get.
    ASSERT_EQ(t.a.text("SELECT local_key FROM sync_entities WHERE table_name='tasks'"), "1");

    ASSERT_EQ(t.a.add_task("mine"), 1);  // SQLite hands out key 1 again
    const auto records = fold(t.a);
    ASSERT_EQ(records.size(), 1u);
    // Sharing the uid would tie the new task to the peer's deletion, and the other device could
    // then treat it as deleted.
    EXPECT_NE(records[0].uid, tombstone_uid);
    // The old entity must stay deleted; reusing its key must not bring it back to life.
    EXPECT_EQ(t.a.count(fmt::format("SELECT deleted FROM sync_entities WHERE entity_uid='{}'", tombstone_uid)), 1);
    t.a.export_state();
    t.b.import();
    // Full round trip: the peer gets the new task as a separate entity, and its own deleted one
    // does not return.
    EXPECT_EQ(t.b.text("SELECT group_concat(title) FROM tasks"), "mine");
}

}  // namespace
}  // namespace qalo
