#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "db/recovery.hpp"
#include "sync/conflicts.hpp"
#include "sync/rows.hpp"
#include "sync/sync_error.hpp"
#include "sync_fixture.hpp"

namespace qalo {
namespace {

using testing::SyncDevice;
using testing::TwoDevices;

std::size_t state_file_count(const SyncDevice& device) {
    std::size_t n = 0;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(device.states(), ec)) {
        if (is_state_file_name(entry.path().filename().string())) ++n;
    }
    return n;
}

// Runs both devices until neither writes a new state file.
void settle(TwoDevices& t) {
    for (int round = 0; round < 6; ++round) {
        const auto files = state_file_count(t.a) + state_file_count(t.b);
        t.a.sync();
        t.b.sync();
        if (round > 0 && state_file_count(t.a) + state_file_count(t.b) == files) return;
    }
    ADD_FAILURE() << "the devices never settled";
}

TEST(SyncScenarios, JoinThenConvergeToAnUnchangedExport) {
    TwoDevices t;
    const auto work = t.a.add_work("project");
    t.a.add_task("draft", work);
    t.a.db.execute("INSERT INTO kol_experts(id,name,institution,created_at,updated_at) VALUES(4,'e','i',1,1)");
    t.a.db.execute("INSERT INTO kol_projects(expert_id,work_id) VALUES(4,?1)", work);
    t.a.sync();
    const auto summary = t.b.sync();
    EXPECT_EQ(summary.applied, 3u);
    EXPECT_EQ(summary.conflicts, 0u);
    EXPECT_EQ(t.b.text("SELECT title FROM tasks"), "draft");
    EXPECT_EQ(t.b.count("SELECT work_id FROM kol_projects WHERE expert_id=4"), work);
    EXPECT_EQ(t.b.count("SELECT count(*) FROM sync_pending_edits"), 0);  // peer rows are not local edits
    settle(t);
    EXPECT_EQ(t.a.content(), t.b.content());
    // The works revision trigger does not fire for a merge that changes nothing.
    EXPECT_EQ(t.a.count("SELECT revision FROM works"), t.b.count("SELECT revision FROM works"));
    const auto newest = t.a.export_state();
    EXPECT_EQ(t.a.export_state(), newest);
    EXPECT_EQ(t.a.count("SELECT count(*) FROM sync_conflicts"), 0);
}

TEST(SyncScenarios, DisjointEditsBothSurvive) {
    TwoDevices t;
    const auto task = t.a.add_task("t");
    settle(t);
    t.a.db.execute("UPDATE tasks SET title='from a' WHERE id=?1", task);
    t.b.db.execute("UPDATE tasks SET notes='from b'");
    settle(t);
    for (auto* device : {&t.a, &t.b}) {
        EXPECT_EQ(device->text("SELECT title||'/'||notes FROM tasks"), "from a/from b");
        EXPECT_EQ(device->count("SELECT count(*) FROM sync_conflicts"), 0);
        EXPECT_EQ(device->text("SELECT json_extract(field_versions_json,'$.title.device_id')||'/'||"
                               "json_extract(field_versions_json,'$.notes.device_id') FROM sync_row_versions"),
                  "device-a/device-b");
    }
    // Each field keeps the stamp of the edit that won it, the same on both devices.
    const std::string stamps = "SELECT field_versions_json FROM sync_row_versions";
    EXPECT_EQ(t.a.text(stamps), t.b.text(stamps));
}

TEST(SyncScenarios, TheSameFieldOnBothSidesGoesToTheLaterEditAndIsListed) {
    struct Case {
        std::int64_t a_ms, b_ms;
        const char* winner;
    };
    const Case cases[] = {{2000, 1000, "a"}, {1000, 2000, "b"}, {1500, 1500, "b"}};  // a tie goes to the greater device id
    for (const auto& c : cases) {
        TwoDevices t;
        t.a.add_task("base");
        settle(t);
        t.a.db.execute("UPDATE tasks SET title='a'");
        t.b.db.execute("UPDATE tasks SET title='b'");
        t.a.db.execute("UPDATE sync_pending_edits SET occurred_at_ms=?1", t.clock_ms + c.a_ms);
        t.b.db.execute("UPDATE sync_pending_edits SET occurred_at_ms=?1", t.clock_ms + c.b_ms);
        t.a.sync();
        const auto summary = t.b.sync();
        EXPECT_EQ(summary.conflicts, 1u);
        t.a.sync();
        for (auto* device : {&t.a, &t.b}) EXPECT_EQ(device->text("SELECT title FROM tasks"), c.winner);
        const auto open = query_open_conflicts(t.b.db);
        ASSERT_EQ(open.size(), 1u);
        EXPECT_EQ(open[0].field, "title");
        EXPECT_EQ(open[0].local_value, "b");
        EXPECT_EQ(open[0].remote_value, "a");
        EXPECT_EQ(t.b.text("SELECT base_value FROM sync_conflicts"), "\"base\"");
    }
}

TEST(SyncScenarios, ResolvingAConflictTravelsAsALocalEditAndWinsEverywhere) {
    TwoDevices t;
    t.a.add_task("base");
    settle(t);
    t.a.db.execute("UPDATE tasks SET title='a'");
    t.b.db.execute("UPDATE tasks SET title='b'");
    t.b.db.execute("UPDATE sync_pending_edits SET occurred_at_ms=1");  // b loses on time
    t.a.sync();
    t.b.sync();
    const auto open = query_open_conflicts(t.b.db);
    ASSERT_EQ(open.size(), 1u);
    EXPECT_EQ(t.b.text("SELECT title FROM tasks"), "a");

    auto expect_refusal = [&](const std::string& id, const char* choice, const char* message) {
        try {
            resolve_conflict(t.b.db, t.b.env, id, choice);
            ADD_FAILURE() << choice;
        } catch (const SyncError& error) {
            EXPECT_EQ(error.message(), message);
        }
    };
    expect_refusal(open[0].id, "Local", "请选择保留本机版本或同步文件夹版本");
    resolve_conflict(t.b.db, t.b.env, open[0].id, "local");
    expect_refusal(open[0].id, "local", "这条冲突已经处理，请刷新");
    EXPECT_EQ(t.b.text("SELECT title FROM tasks"), "b");
    settle(t);
    EXPECT_EQ(t.a.text("SELECT title FROM tasks"), "b");
    EXPECT_TRUE(query_open_conflicts(t.a.db).empty());
}

TEST(SyncScenarios, AnEditAfterApplyingTheOtherWinsWhateverTheClocksSay) {
    TwoDevices t;
    t.a.add_task("base");
    settle(t);
    t.a.db.execute("UPDATE tasks SET title='a'");
    t.a.db.execute("UPDATE sync_pending_edits SET occurred_at_ms=?1", t.clock_ms + 60'000);
    t.a.sync();
    t.b.sync();
    t.b.db.execute("UPDATE tasks SET title='b after a'");
    t.b.db.execute("UPDATE sync_pending_edits SET occurred_at_ms=5");  // b's clock is far behind
    settle(t);
    EXPECT_EQ(t.a.text("SELECT title FROM tasks"), "b after a");
    EXPECT_EQ(t.a.count("SELECT count(*) FROM sync_conflicts"), 0);
}

TEST(SyncScenarios, DeletionAgainstEditAndSilentDeletion) {
    {
        TwoDevices t;
        t.a.add_task("t");
        settle(t);
        t.a.db.execute("DELETE FROM tasks");
        t.b.db.execute("UPDATE tasks SET title='edited'");
        t.a.sync();
        t.b.sync();
        EXPECT_EQ(t.b.count("SELECT count(*) FROM tasks"), 0);
        const auto open = query_open_conflicts(t.b.db);
        ASSERT_EQ(open.size(), 1u);
        EXPECT_EQ(open[0].field, "__deleted");
        EXPECT_EQ(open[0].local_value, false);
        resolve_conflict(t.b.db, t.b.env, open[0].id, "local");
        EXPECT_EQ(t.b.text("SELECT title FROM tasks"), "edited");
        settle(t);
        EXPECT_EQ(t.a.text("SELECT title FROM tasks"), "edited");
    }
    {
        TwoDevices t;
        t.a.add_task("t");
        t.a.add_task("other");
        settle(t);
        t.a.db.execute("DELETE FROM tasks WHERE title='t'");
        settle(t);
        for (auto* device : {&t.a, &t.b}) {
            EXPECT_EQ(device->text("SELECT group_concat(title) FROM tasks"), "other");
            EXPECT_EQ(device->count("SELECT count(*) FROM sync_conflicts"), 0);
            EXPECT_EQ(device->count("SELECT count(*) FROM knowledge_deleted_sources WHERE source_id='task:1'"), 1);
        }
        // Once both hold the tombstone it is collected; the entity stays retired.
        settle(t);
        EXPECT_EQ(t.a.count("SELECT count(*) FROM sync_row_versions WHERE deleted=1"), 0);
        EXPECT_EQ(t.a.count("SELECT deleted FROM sync_entities WHERE table_name='tasks' AND local_key='1'"), 1);
    }
}

std::vector<SyncConflict> open_conflicts_on(SyncDevice& device, const std::string& field) {
    std::vector<SyncConflict> out;
    for (auto& conflict : query_open_conflicts(device.db)) {
        if (conflict.field == field) out.push_back(std::move(conflict));
    }
    return out;
}

// A field conflict of a row that ends deleted has nothing left to choose: a deletion that
// stands closes it on both devices, and the tombstone is then collected on both.
TEST(SyncScenarios, FieldConflictsOfADeletedRowCloseEverywhereAndTheTombstoneGoes) {
    enum class Ending { deleted_after_seeing, deletion_chosen_in_conflict, resolved_on_the_deleted_row };
    for (const Ending ending :
         {Ending::deleted_after_seeing, Ending::deletion_chosen_in_conflict, Ending::resolved_on_the_deleted_row}) {
        SCOPED_TRACE(static_cast<int>(ending));
        TwoDevices t;
        t.a.add_task("base");
        settle(t);
        t.a.db.execute("UPDATE tasks SET title='a'");
        t.b.db.execute("UPDATE tasks SET title='b'");
        t.a.sync();
        t.b.sync();
        t.a.sync();
        for (auto* device : {&t.a, &t.b}) ASSERT_EQ(open_conflicts_on(*device, "title").size(), 1u) << device->id;
        if (ending == Ending::deleted_after_seeing) {
            t.b.db.execute("DELETE FROM tasks");
        } else if (ending == Ending::resolved_on_the_deleted_row) {
            t.b.db.execute("DELETE FROM tasks");
            t.b.export_state();
            EXPECT_TRUE(query_open_conflicts(t.b.db).empty());
            // As an earlier version left it: open on a deleted row, with no deletion conflict.
            t.b.db.execute("UPDATE sync_conflicts SET resolved_at=NULL,resolution=NULL WHERE field='title'");
            // Nothing is left to choose: the conflict closes instead of waiting for a deletion conflict.
            resolve_conflict(t.b.db, t.b.env, open_conflicts_on(t.b, "title").at(0).id, "local");
            EXPECT_TRUE(query_open_conflicts(t.b.db).empty());
        } else {
            // Deleted on a, edited on b: a deletion conflict, which b resolves by deleting.
            t.a.db.execute("DELETE FROM tasks");
            t.b.db.execute("UPDATE tasks SET priority='high'");
            t.a.sync();
            t.b.sync();
            const auto deletion = open_conflicts_on(t.b, "__deleted");
            ASSERT_EQ(deletion.size(), 1u);
            resolve_conflict(t.b.db, t.b.env, deletion[0].id, deletion[0].local_value == true ? "local" : "remote");
            EXPECT_TRUE(query_open_conflicts(t.b.db).empty());
        }
        settle(t);
        settle(t);
        for (auto* device : {&t.a, &t.b}) {
            EXPECT_EQ(device->count("SELECT count(*) FROM tasks"), 0) << device->id;
            EXPECT_TRUE(query_open_conflicts(device->db).empty()) << device->id;
            EXPECT_EQ(device->count("SELECT count(*) FROM sync_row_versions WHERE deleted=1"), 0) << device->id;
        }
    }
}

// A row made and deleted on one device before the other saw it alive: the other takes the
// tombstone, and each side collects it only once the other has had it, so both end alike.
TEST(SyncScenarios, ATombstoneIsCollectedOnBothDevicesOrOnNeither) {
    TwoDevices t;
    t.a.add_task("kept");
    settle(t);
    t.b.add_task("short lived");
    t.b.sync();
    t.b.db.execute("DELETE FROM tasks WHERE title='short lived'");
    t.b.export_state();  // the first file with the row alive, this one with its tombstone
    for (int round = 0; round < 4; ++round) {
        t.a.sync();
        t.b.sync();
    }
    for (auto* device : {&t.a, &t.b}) {
        EXPECT_EQ(device->count("SELECT count(*) FROM sync_row_versions WHERE deleted=1"), 0) << device->id;
        EXPECT_EQ(device->text("SELECT group_concat(title) FROM tasks"), "kept") << device->id;
    }
}

// Rows written while the capture triggers left version 24's columns out reach peers once the
// database is opened with the re-capture: peers no longer keep those columns empty.
TEST(SyncScenarios, RowsOfVersion24ColumnsAreSentOnceMore) {
    TwoDevices t;
    t.a.db.execute("INSERT INTO kol_experts(id,name,institution,created_at,updated_at) VALUES(3,'e','i',1,1)");
    t.a.db.execute("INSERT INTO qa_sessions(id,title,scope_json,expert_id,expert_label,created_at,updated_at) "
                   "VALUES(1,'s','[]',3,'专家',1,1)");
    settle(t);
    // As a peer that took the rows while those columns did not travel: empty in its table and
    // its version, under a's stamps, so nothing a sends again changes them.
    t.b.db.execute("UPDATE sync_local_state SET suppress_capture=1");
    t.b.db.execute("UPDATE qa_sessions SET expert_id=NULL,expert_label=NULL");
    t.b.db.execute("UPDATE sync_local_state SET suppress_capture=0");
    const std::string emptied =
        "UPDATE {} SET row_json=json_set(row_json,'$.expert_id',NULL,'$.expert_label',NULL) WHERE table_name='qa_sessions'";
    t.b.db.execute(fmt::format(fmt::runtime(emptied), "sync_row_versions"));
    // And a has had b's row that way ever since.
    t.a.db.execute(fmt::format(fmt::runtime(emptied), "sync_peer_rows"));
    t.a.add_work("a later edit");
    settle(t);
    EXPECT_EQ(t.b.text("SELECT coalesce(expert_label,'-') FROM qa_sessions"), "-");
    EXPECT_EQ(t.a.text("SELECT expert_label FROM qa_sessions"), "专家");

    {
        Connection earlier = open_database(t.dir.path() / "device-a.db");
        earlier.execute("DELETE FROM schema_migrations WHERE version=37");
    }
    open_database(t.dir.path() / "device-a.db");  // applies the re-capture again
    settle(t);
    for (auto* device : {&t.a, &t.b}) {
        EXPECT_EQ(device->text("SELECT expert_label FROM qa_sessions"), "专家") << device->id;
        EXPECT_EQ(device->count("SELECT expert_id FROM qa_sessions"), 3) << device->id;
    }
    EXPECT_TRUE(query_open_conflicts(t.b.db).empty());
}

// With unrelated rows on one side its import finds keys one query at a time, while the
// other side's import, of a file larger than what it holds, reads every entity first.
TEST(SyncScenarios, TheSameKeyOnBothSidesIsRemappedWithItsReferences) {
    for (const int unrelated : {0, 30}) {
        SCOPED_TRACE(unrelated);
        TwoDevices t;
        for (int i = 0; i < unrelated; ++i) t.a.db.execute("INSERT INTO inbox_items(content,created_at) VALUES('x',1)");
        const auto a_work = t.a.add_work("a work");
        t.a.add_task("a task", a_work);
        const auto b_work = t.b.add_work("b work");
        t.b.add_task("b task", b_work);
        t.b.db.execute("INSERT INTO qa_sessions(id,title,scope_json,created_at,updated_at) VALUES(1,'s',?1,1,1)",
                       fmt::format("[{}]", b_work));
        ASSERT_EQ(a_work, b_work);
        t.b.sync();
        t.a.sync();
        settle(t);
        const std::string query =
            "SELECT group_concat(x, ';') FROM (SELECT t.title||'>'||w.title AS x FROM tasks t JOIN works w ON "
            "w.id=t.work_id ORDER BY t.title)";
        for (auto* device : {&t.a, &t.b}) {
            EXPECT_EQ(device->count("SELECT count(*) FROM works"), 2);
            EXPECT_EQ(device->count("SELECT count(*) FROM inbox_items"), unrelated);
            EXPECT_EQ(device->text(query), "a task>a work;b task>b work");
        }
        const auto scope = t.a.text("SELECT scope_json FROM qa_sessions");
        EXPECT_EQ(t.a.text(fmt::format("SELECT title FROM works WHERE id=json_extract('{}','$[0]')", scope)), "b work");
        EXPECT_EQ(t.a.content(), t.b.content());
    }
}

// Imported activity goes into the search index whether its work came first or after it,
// across more rows than two insert statements take.
// New rows of full-text indexed tables go in many per statement, children after the held
// parents they name; every one must reach its index.
TEST(SyncScenarios, ImportedRowsAreFoundByTheirSearchIndexes) {
    struct Case {
        const char* table;
        const char* insert;  // ?1 the number, ?2 a work or NULL, ?3 the text
        const char* index;
        const char* order;   // the column that holds the number
    } cases[] = {
        {"activity_events",
         "INSERT INTO activity_events(timestamp,event_type,work_id,entity_type,entity_id,display_text) "
         "VALUES(?1,'task.created',?2,'task',1,?3)",
         "activity_text_search", "timestamp"},
        {"tasks", "INSERT INTO tasks(work_id,title,status,created_at,updated_at) VALUES(?2,?3,'next',?1,1)", "tasks_search",
         "created_at"},
        {"inbox_items", "INSERT INTO inbox_items(content,created_at) VALUES(?3,?1)", "inbox_items_search", "created_at"},
    };
    // Three letters of its own per row: one trigram, found by a plain MATCH.
    const auto code = [](int i) {
        return std::string{static_cast<char>('a' + i / 676), static_cast<char>('a' + i / 26 % 26),
                           static_cast<char>('a' + i % 26)};
    };
    for (const Case& c : cases) {
        TwoDevices t;
        for (int i = 0; i < 1200; ++i) {
            // Works come and go among the rows, so children name parents that are held with them.
            const std::optional<std::int64_t> work =
                i % 2 ? std::optional<std::int64_t>(t.a.add_work(fmt::format("w{}", i))) : std::nullopt;
            t.a.db.execute(c.insert, i, work, "事件" + code(i));
        }
        t.a.sync();
        t.b.sync();
        EXPECT_EQ(t.b.count(fmt::format("SELECT count(*) FROM {}", c.table)), 1200) << c.table;
        for (const int i : {0, 9, 10, 511, 512, 1023, 1024, 1199}) {
            EXPECT_EQ(t.b.text(fmt::format("SELECT group_concat(a.{}) FROM {} s JOIN {} a ON a.id=s.rowid WHERE {} MATCH "
                                           "'\"{}\"'",
                                           c.order, c.index, c.table, c.index, code(i))),
                      std::to_string(i))
                << c.table;
        }
        EXPECT_NO_THROW(t.b.db.execute(fmt::format("INSERT INTO {0}({0}) VALUES('integrity-check')", c.index))) << c.table;
        EXPECT_NO_THROW(t.b.db.execute("INSERT INTO works_search(works_search) VALUES('integrity-check')")) << c.table;
    }
}

// Both sides hold the same value; the side whose stamp had seen the other's takes over.
TEST(SyncScenarios, TheSameValueOnBothSidesKeepsTheStampThatSawTheOther) {
    TwoDevices t;
    t.a.add_task("base");
    settle(t);
    t.b.db.execute("UPDATE tasks SET title='same'");
    settle(t);
    t.a.db.execute("UPDATE tasks SET title='other'");
    t.a.db.execute("UPDATE tasks SET title='same'");
    settle(t);
    const std::string stamp = "SELECT json_extract(field_versions_json,'$.title.device_id') FROM sync_row_versions";
    EXPECT_EQ(t.a.text(stamp), "device-a");
    EXPECT_EQ(t.b.text(stamp), "device-a");
    EXPECT_EQ(t.b.count("SELECT count(*) FROM sync_conflicts"), 0);
}

TEST(SyncScenarios, FilesOfAnotherGenerationOrDatasetAreRefused) {
    TwoDevices t;
    t.b.add_task("t");
    const auto published = t.b.export_state();
    // The same bytes under another generation's folder: the content names the old one.
    const auto other = states_folder(t.root, "gen-2", "device-b");
    std::filesystem::create_directories(other);
    std::filesystem::copy_file(published, other / published.filename());
    const SyncRunSummary refused = import_peer_states(t.a.db, t.a.env, t.root, "device-a", testing::test_dataset, "gen-2");
    ASSERT_EQ(refused.set_aside.size(), 1u);
    EXPECT_EQ(refused.set_aside[0].reason, "同步状态属于其他数据集或版本");
    EXPECT_EQ(t.a.count("SELECT count(*) FROM tasks"), 0);
    EXPECT_EQ(import_peer_states(t.a.db, t.a.env, t.root, "device-a", testing::test_dataset, "gen-3").applied, 0u);
}

}  // namespace
}  // namespace qalo

namespace qalo {
namespace {

TEST(SyncScenarios, StartUpRecoveryLeavesAnotherDevicesRunningRowsAlone) {
    testing::TwoDevices t;
    t.a.db.execute("INSERT INTO analysis_runs(trigger,status,started_at,created_at) VALUES('manual','running',1,1)");
    t.a.sync();
    t.b.sync();
    t.b.db.execute("INSERT INTO analysis_runs(trigger,status,started_at,created_at) VALUES('manual','running',1,1)");
    startup_recovery(t.b.db);
    EXPECT_EQ(t.b.text("SELECT group_concat(status, ',') FROM (SELECT status FROM analysis_runs ORDER BY id)"),
              "running,failed");
    startup_recovery(t.a.db);
    EXPECT_EQ(t.a.text("SELECT status FROM analysis_runs"), "failed");
}

}  // namespace
}  // namespace qalo

namespace qalo {
namespace {

TEST(SyncScenarios, PeerRowsReachOnlyThisSchemasSharedColumns) {
    testing::TwoDevices t;
    t.a.db.execute("INSERT INTO workspaces(id,name,root_path,created_at,updated_at) VALUES(3,'w','/w',1,1)");
    LocalRowWriter writer(t.a.db);
    writer.write(*find_table_spec("ai_proposals"),
                 Json::parse(R"({"id":5,"kind":"task","operation":"create","dedupe_key":"k","title":"p",)"
                             R"("payload_json":"{}","created_at":1,"updated_at":1,"workspace_id":3,"rowid":77,"ghost":1})"));
    EXPECT_EQ(t.a.text("SELECT COALESCE(workspace_id,'null')||'/'||rowid FROM ai_proposals"), "null/5");
    try {
        writer.write(*find_table_spec("tasks"), Json::parse(R"({"id":6,"title":"t","bad name":1})"));
        ADD_FAILURE();
    } catch (const SyncError& error) {
        EXPECT_EQ(error.message(), "同步数据表标识无效");
    }
}

TEST(SyncScenarios, AReferenceToARowThatExistsNowhereNeitherTravelsNorBlocks) {
    testing::TwoDevices t;
    t.b.db.execute("INSERT INTO ai_proposals(kind,operation,dedupe_key,title,payload_json,target_id,created_at,updated_at) "
                   "VALUES('task','update','k','p','{}',99,1,1)");
    const auto state = verify_state_file(t.b.export_state());
    ASSERT_EQ(state.records.size(), 1u);
    EXPECT_FALSE(state.records[0].refs.contains("typed||/target_id"));
    EXPECT_EQ(t.a.import().applied, 1u);
    EXPECT_EQ(t.a.count("SELECT target_id FROM ai_proposals"), 99);
}

// A peer file that cannot be applied costs that file only: the other device's changes
// arrive, the refused one is named, and no name outside the blob rule is ever stored.
TEST(SyncScenarios, AnUnacceptablePeerFileIsSetAsideAndTheOthersApply) {
    const std::string hash(64, 'a');
    for (const std::string& path : {"attachments/blobs/" + hash + ".txt", std::string("../../escape"), "/etc/" + hash + ".txt",
                                    std::string(64, 'b') + ".txt", hash + ".", hash + "/x.txt"}) {
        testing::TwoDevices t;
        SyncDevice c{t.dir.path(), "device-c", t.root, &t.clock_ms};
        t.b.add_task("from b");
        t.b.db.execute(
            "INSERT INTO material_blobs(hash,relative_path,byte_size,media_type,created_at) VALUES(?1,?2,1,'x',1)", hash,
            path);
        const auto refused = t.b.export_state();
        c.add_task("from c");
        c.export_state();
        const auto summary = t.a.import();
        EXPECT_EQ(summary.applied, 1u) << path;
        EXPECT_EQ(t.a.text("SELECT group_concat(title) FROM tasks"), "from c") << path;
        EXPECT_EQ(t.a.count("SELECT count(*) FROM material_blobs"), 0) << path;
        ASSERT_EQ(summary.set_aside.size(), 1u) << path;
        EXPECT_EQ(summary.set_aside[0].device_id, "device-b");
        EXPECT_EQ(summary.set_aside[0].file, refused.filename().string());
        EXPECT_EQ(summary.set_aside[0].reason, "资料文件名称无效");
        const std::string status = set_aside_text(summary);
        EXPECT_NE(status.find("device-b"), std::string::npos) << status;
        EXPECT_NE(status.find(refused.filename().string()), std::string::npos) << status;
        // Remembered: named again, but nothing waits to be read until the peer writes again.
        EXPECT_FALSE(peer_states_waiting(t.a.db, t.root, t.a.id, testing::test_generation)) << path;
        const auto again = t.a.import();
        ASSERT_EQ(again.set_aside.size(), 1u) << path;
        EXPECT_EQ(again.set_aside[0].reason, "资料文件名称无效");
        // Once the peer writes a good state, it arrives.
        t.b.db.execute("UPDATE material_blobs SET relative_path=?1", hash + ".txt");
        t.b.export_state();
        const auto later = t.a.import();
        EXPECT_EQ(later.applied, 2u) << path;
        EXPECT_EQ(t.a.text("SELECT relative_path FROM material_blobs"), hash + ".txt");
        EXPECT_EQ(t.a.count("SELECT count(*) FROM tasks"), 2);
    }
}

// The same file imported for the same expert on both devices (and every other secondary
// UNIQUE key): the rows become one instead of failing every import.
TEST(SyncScenarios, RowsMadeTwiceOnASecondaryKeyBecomeOne) {
    testing::TwoDevices t;
    t.a.db.execute("INSERT INTO kol_experts(id,name,institution,created_at,updated_at) VALUES(1,'e','i',1,1)");
    settle(t);
    const std::string hash(64, 'c');
    for (auto* device : {&t.a, &t.b}) {
        device->db.execute(
            "INSERT INTO material_blobs(hash,relative_path,byte_size,media_type,created_at) VALUES(?1,?2,3,'x',1)", hash,
            hash + ".pdf");
        device->db.execute("INSERT INTO kol_materials(expert_id,blob_hash,filename,status,created_at) "
                           "VALUES(1,?1,'纪要.pdf','ready',5)",
                           hash);
        const auto material = device->db.last_insert_rowid();
        device->db.execute("INSERT INTO material_segments(material_id,ordinal,locator,text,kind) VALUES(?1,0,'p1','同一段',"
                           "'extracted_text')",
                           material);
        device->db.execute("INSERT INTO classification_memories(fingerprint,cue_text,suggested_kind,last_feedback,"
                           "created_at,updated_at) VALUES('fp','cue','task','accepted',1,1)");
    }
    settle(t);
    for (auto* device : {&t.a, &t.b}) {
        EXPECT_EQ(device->count("SELECT count(*) FROM kol_materials"), 1) << device->id;
        EXPECT_EQ(device->count("SELECT count(*) FROM material_segments"), 1) << device->id;
        EXPECT_EQ(device->count("SELECT count(*) FROM classification_memories"), 1) << device->id;
        EXPECT_EQ(device->text("SELECT text FROM material_segments"), "同一段");
    }
    EXPECT_EQ(t.a.content(), t.b.content());
    EXPECT_EQ(t.a.count("SELECT count(*) FROM sync_conflicts"), t.b.count("SELECT count(*) FROM sync_conflicts"));
}

// An edit that gives a row another row's secondary key keeps the local value and is listed.
TEST(SyncScenarios, AnEditOntoAnotherRowsSecondaryKeyStaysLocalAndIsListed) {
    testing::TwoDevices t;
    t.a.db.execute("INSERT INTO kol_experts(id,name,institution,created_at,updated_at) VALUES(1,'e','i',1,1)");
    t.a.db.execute("INSERT INTO inbox_items(id,content,created_at) VALUES(5,'x',1)");
    for (const int note : {1, 2}) {
        t.a.db.execute("INSERT INTO kol_notes(id,expert_id,inbox_id,content,occurred_at,created_at) VALUES(?1,1,NULL,'n',1,1)",
                       note);
    }
    settle(t);
    t.a.db.execute("UPDATE kol_notes SET inbox_id=5 WHERE id=1");
    t.b.db.execute("UPDATE kol_notes SET inbox_id=5 WHERE id=2");
    settle(t);
    for (auto* device : {&t.a, &t.b}) {
        EXPECT_EQ(device->count("SELECT count(*) FROM kol_notes WHERE inbox_id=5"), 1) << device->id;
        EXPECT_EQ(device->count("SELECT count(*) FROM kol_notes"), 2) << device->id;
        EXPECT_EQ(device->count("SELECT count(*) FROM sync_conflicts WHERE field='inbox_id' AND resolved_at IS NULL"), 1)
            << device->id;
    }
}

// Every UNIQUE key of a synced table besides its row key has its handling.
TEST(SyncScenarios, EverySecondaryUniqueKeyIsHandled) {
    testing::TwoDevices t;
    for (const auto& spec : sync_tables()) {
        Statement indexes = t.a.db.query("SELECT name,origin FROM pragma_index_list(?1) WHERE \"unique\"=1", spec.table);
        while (indexes.step()) {
            if (indexes.get_text(1) == "pk") continue;
            std::vector<std::string> columns;
            Statement info = t.a.db.query("SELECT name FROM pragma_index_info(?1) ORDER BY seqno", indexes.get_text(0));
            while (info.step()) columns.push_back(info.get_text(0));
            const bool handled = std::any_of(secondary_keys().begin(), secondary_keys().end(), [&](const SecondaryKey& key) {
                return key.table == spec.table && std::equal(key.columns.begin(), key.columns.end(), columns.begin(),
                                                             columns.end());
            });
            EXPECT_TRUE(handled) << spec.table << " " << indexes.get_text(0);
        }
    }
}

}  // namespace
}  // namespace qalo
