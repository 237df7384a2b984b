#include <gtest/gtest.h>

#include <fstream>
#include <set>

#include <nlohmann/json.hpp>

#include "sync/fold.hpp"
#include "sync/sync_error.hpp"
#include "sync_fixture.hpp"
#include "util/hash.hpp"

namespace qalo {
namespace {

namespace fs = std::filesystem;
using testing::SyncDevice;
using testing::TwoDevices;

std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

void write_file(const fs::path& path, std::string_view bytes) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << bytes;
}

std::vector<fs::path> state_files(const fs::path& folder) {
    std::vector<fs::path> out;
    for (const auto& entry : fs::directory_iterator(folder)) {
        if (is_state_file_name(entry.path().filename().string())) out.push_back(entry.path());
    }
    std::sort(out.begin(), out.end());
    return out;
}

std::string sync_error_message(const std::function<void()>& body) {
    try {
        body();
    } catch (const SyncError& error) {
        return error.message();
    }
    return "<no error>";
}

TEST(SyncStateFiles, ExportNamesTheFileByItsBytesAndSkipsAnUnchangedState) {
    TwoDevices t;
    t.a.add_task("t");
    t.a.db.execute("UPDATE sync_local_state SET next_seq=-3");
    const auto path = t.a.export_state();
    const std::string name = path.filename().string();
    EXPECT_EQ(name.size(), 96u);
    EXPECT_TRUE(name.starts_with("state-00000000000000000001-")) << name;
    EXPECT_EQ(name.substr(27, 64), sha256_hex(read_file(path)));
    EXPECT_EQ(verify_state_file(path).records.size(), 1u);
    EXPECT_EQ(t.a.export_state(), path);
    EXPECT_EQ(state_files(t.a.states()).size(), 1u);
    EXPECT_EQ(t.a.count("SELECT count(*) FROM sync_checkpoints"), 1);
}

TEST(SyncStateFiles, LargeStatesTravelInSharedChunks) {
    TwoDevices t;
    // 17 records of about 500,000 bytes: over 8 MiB inline, two records per chunk.
    for (int i = 0; i < 17; ++i) {
        t.a.db.execute("INSERT INTO tasks(title,notes,status,created_at,updated_at) VALUES(?1,?2,'next',1,1)",
                       fmt::format("t{:02}", i), std::string(499'000, 'x'));
    }
    const auto first = t.a.export_state();
    const StateFile state = read_state_file(read_file(first));
    EXPECT_TRUE(state.records.empty());
    ASSERT_EQ(state.chunks.size(), 9u);
    for (std::size_t i = 0; i < state.chunks.size(); ++i) {
        const auto bytes = read_file(t.a.states() / "chunks" / (state.chunks[i] + ".json"));
        EXPECT_LE(bytes.size(), chunk_fill_limit);
        EXPECT_EQ(read_chunk(bytes).size(), i + 1 < state.chunks.size() ? 2u : 1u);
    }
    // Changing one record leaves every other chunk as it was.
    t.a.db.execute("UPDATE tasks SET title='changed' WHERE title='t16'");
    const StateFile second = read_state_file(read_file(t.a.export_state()));
    ASSERT_EQ(second.chunks.size(), state.chunks.size());
    std::size_t changed = 0;
    for (std::size_t i = 0; i < state.chunks.size(); ++i) changed += state.chunks[i] != second.chunks[i];
    EXPECT_EQ(changed, 1u);

    EXPECT_EQ(t.b.sync().applied, 34u);  // both files, each a full snapshot
    EXPECT_EQ(t.b.count("SELECT count(*) FROM tasks WHERE length(notes)=499000"), 17);

    // A chunk that has not arrived, then one that arrived cut short, holds the import back.
    t.a.db.execute("UPDATE tasks SET title='again' WHERE title='changed'");
    const StateFile third = read_state_file(read_file(t.a.export_state()));
    const auto listed = t.a.states() / "chunks" / (third.chunks[0] + ".json");
    const auto listed_bytes = read_file(listed);
    fs::remove(listed);
    const auto reason = [&] {
        const SyncRunSummary summary = t.b.import();
        return summary.set_aside.size() == 1 ? summary.set_aside[0].reason : std::string("nothing set aside");
    };
    EXPECT_EQ(reason(), "部分同步分片尚未到达，请等待云盘完成后重试；本机数据未被此包改写");
    write_file(listed, listed_bytes.substr(0, 100));
    EXPECT_EQ(reason(), "同步分片校验失败，未应用此包；请等待云盘下载完整后重试，本机数据未被此包改写");
    EXPECT_EQ(t.b.text("SELECT title FROM tasks WHERE title='changed'"), "changed");
    write_file(listed, listed_bytes);
    EXPECT_TRUE(t.b.import().set_aside.empty());
    EXPECT_EQ(t.b.text("SELECT title FROM tasks WHERE title='again'"), "again");
}

std::set<std::string> listing(const fs::path& folder) {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) names.insert(entry.path().filename().string());
    return names;
}

// A first state of `tasks` tasks in chunks of a few records each.
fs::path export_in_small_chunks(TwoDevices& t, int tasks) {
    t.a.env.chunk_above = 4096;
    t.a.env.chunk_fill = 1500;
    for (int i = 0; i < tasks; ++i) t.a.add_task(fmt::format("task {:02}", i));
    return t.a.export_state();
}

// A record no chunk may hold fails the export before any chunk takes its name: nothing is
// left in the folder that no state lists, and the last state stays the newest.
TEST(SyncStateFiles, ARecordTooLargeLeavesNoChunkBehind) {
    TwoDevices t;
    const auto first = export_in_small_chunks(t, 20);
    const auto chunks = t.a.states() / "chunks";
    const auto before = listing(chunks);
    ASSERT_EQ(before.size(), read_state_file(read_file(first)).chunks.size());

    // New chunks for every task, then a record past 8 MiB after them all.
    t.a.db.execute("UPDATE tasks SET title=title||' changed'");
    t.a.add_work(std::string(9 << 20, 'w'));
    EXPECT_EQ(sync_error_message([&] { t.a.export_state(); }), "单条记录超过 8 MiB，未截断内容，请拆分该记录");
    EXPECT_EQ(listing(chunks), before);
    EXPECT_EQ(state_files(t.a.states()).back(), first);
}

// Chunks are read ahead of the records being taken: they still arrive in their order, and a
// chunk that is missing, damaged or unreadable stops the reading exactly where it comes.
TEST(SyncStateFiles, ChunksAreTakenInOrderUpToTheFirstBadOne) {
    TwoDevices t;
    const auto path = export_in_small_chunks(t, 40);
    const StateFile state = read_state_file(read_file(path));
    ASSERT_GE(state.chunks.size(), 8u);
    const auto chunk_path = [&](std::size_t i) { return t.a.states() / "chunks" / (state.chunks[i] + ".json"); };
    std::vector<std::string> keys_in_order;
    for (std::size_t i = 0; i < state.chunks.size(); ++i) {
        for (const auto& record : read_chunk(read_file(chunk_path(i)))) keys_in_order.push_back(record.key);
    }

    struct Case {
        const char* name;
        std::size_t bad;
        std::function<void(const fs::path&)> spoil;
        std::string message;
    };
    const std::vector<Case> cases{
        {"missing", 1, [](const fs::path& p) { fs::remove(p); },
         "部分同步分片尚未到达，请等待云盘完成后重试；本机数据未被此包改写"},
        {"damaged", 4, [](const fs::path& p) { write_file(p, "[]"); }, "同步分片校验失败，未应用此包；请等待云盘下载完整后重试，本机数据未被此包改写"},
        {"last missing", state.chunks.size() - 1, [](const fs::path& p) { fs::remove(p); },
         "部分同步分片尚未到达，请等待云盘完成后重试；本机数据未被此包改写"},
    };
    for (const auto& c : cases) {
        const std::string kept = read_file(chunk_path(c.bad));
        c.spoil(chunk_path(c.bad));
        std::vector<std::string> taken;
        std::size_t calls = 0;
        const std::string message = sync_error_message([&] {
            verify_state_file(path, [&](std::vector<RecordState>&& records) {
                ++calls;
                for (const auto& record : records) taken.push_back(record.key);
            });
        });
        EXPECT_EQ(message, c.message) << c.name;
        EXPECT_EQ(calls, c.bad) << c.name;
        std::size_t before = 0;
        for (std::size_t i = 0; i < c.bad; ++i) before += read_chunk(read_file(chunk_path(i))).size();
        EXPECT_EQ(taken, std::vector<std::string>(keys_in_order.begin(), keys_in_order.begin() + before)) << c.name;
        write_file(chunk_path(c.bad), kept);
    }
    std::vector<std::string> all;
    verify_state_file(path, [&](std::vector<RecordState>&& records) {
        for (const auto& record : records) all.push_back(record.key);
    });
    EXPECT_EQ(all, keys_in_order);
}

// The bytes decide the names peers look files up by: the same rows must give the same
// files, inline and in chunks, whatever way the export takes to write them.
TEST(SyncStateFiles, TheSameRowsGiveTheSameFiles) {
    TwoDevices t;
    t.a.env.chunk_above = 4096;
    t.a.env.chunk_fill = 1500;
    const auto work = t.a.add_work("项目 \"一\"\t/é\x01");
    t.a.add_task("deleted later", work);
    t.a.db.execute("INSERT INTO activity_events(timestamp,event_type,work_id,entity_type,entity_id,display_text,path) "
                   "VALUES(5,'task.created',?1,'task',1,'新建','/local/only')",
                   work);
    t.stamp_journal(t.a);
    const auto inline_file = t.a.export_state();
    EXPECT_EQ(inline_file.filename(), "state-00000000000000000004-4c5c85a9be3af917da43e8e42fd0043e3c929bf0b4197205740c727378a2e2bc.json");

    t.tick();
    t.a.db.execute("DELETE FROM tasks WHERE title='deleted later'");
    for (int i = 0; i < 12; ++i) t.a.add_task(fmt::format("任务 {}", i), work);
    t.stamp_journal(t.a);
    const auto chunked_file = t.a.export_state();
    const StateFile chunked = read_state_file(read_file(chunked_file));
    ASSERT_GT(chunked.chunks.size(), 2u);
    EXPECT_EQ(chunked_file.filename(), "state-00000000000000000018-dc033264117ff776a452b17622505b8a61a4d0f69ff0c22239a19204c1d9ad19.json");
    std::string names;
    for (const auto& chunk : chunked.chunks) names += chunk + "\n";
    EXPECT_EQ(sha256_hex(names), "1991468283325a94a713e401e3cb0c344118d5338bb2d73799b1e46edfa8db29");
}

// The export writes each live record as the fold versions the row, its references resolved
// once every row has its uid: the file must hold exactly the stored versions as read back.
TEST(SyncStateFiles, TheRecordsWrittenAreTheStoredVersions) {
    const auto records_of = [](const fs::path& file) {
        std::vector<std::string> texts;
        for (const auto& record : verify_state_file(file).records) texts.push_back(record_bytes(record));
        return texts;
    };
    const auto stored = [](SyncDevice& device) {
        std::vector<std::string> texts;
        for_each_record_text(device.db, device.env, [&](std::string&& text) { texts.push_back(std::move(text)); });
        return texts;
    };
    for (const bool chunked : {false, true}) {
        TwoDevices t;
        if (chunked) {
            t.a.env.chunk_above = 2048;
            t.a.env.chunk_fill = 1000;
        }
        const auto work = t.a.add_work("w");
        for (int i = 0; i < 11; ++i) t.a.add_task(fmt::format("task {}", i), work);  // keys 10 and 9 sort apart
        // A session names an expert of a table the fold reaches later; an event names a task.
        t.a.db.execute("INSERT INTO kol_experts(name,institution,created_at,updated_at) VALUES('王','协和',1,1)");
        t.a.db.execute("INSERT INTO qa_sessions(title,scope_json,expert_id,created_at,updated_at) VALUES('s','[1]',?1,1,1)",
                       t.a.db.last_insert_rowid());
        t.a.db.execute("INSERT INTO activity_events(timestamp,event_type,work_id,entity_type,entity_id,display_text) "
                       "VALUES(5,'task.created',?1,'task',3,'新建')",
                       work);
        t.a.export_state();
        // A tombstone, a key given again after its row was deleted, an edit, and stamps stored in
        // another form that reads the same.
        t.a.db.execute("DELETE FROM tasks WHERE title='task 4'");
        t.a.db.execute("DELETE FROM tasks WHERE title='task 10'");
        t.a.export_state();
        t.a.add_task("takes key 11 again", work);
        t.a.db.execute("UPDATE tasks SET title='edited' WHERE title='task 2'");
        t.a.db.execute("UPDATE sync_row_versions SET field_versions_json=' '||field_versions_json WHERE "
                       "table_name='tasks' AND row_key IN ('6','7')");
        t.a.db.execute("UPDATE tasks SET title='edited too' WHERE id=7");
        t.tick();
        const auto file = t.a.export_state();
        const auto written = records_of(file);
        EXPECT_EQ(written, stored(t.a)) << chunked;
        EXPECT_EQ(written.size(), 16u) << chunked;
        EXPECT_EQ(chunked, !read_state_file(read_file(file)).chunks.empty());
    }
}

// A row whose references cannot be read fails the export, as before, only once its fold is kept.
TEST(SyncStateFiles, AnUnreadableReferenceFailsTheExportAfterTheFold) {
    TwoDevices t;
    t.a.add_work("w");
    t.a.db.execute("INSERT INTO qa_sessions(title,scope_json,created_at,updated_at) VALUES('s','[\"one\"]',1,1)");
    EXPECT_EQ(sync_error_message([&] { t.a.export_state(); }), "问答项目范围格式无效");
    EXPECT_EQ(t.a.count("SELECT count(*) FROM sync_pending_edits"), 0);
    EXPECT_EQ(t.a.count("SELECT count(*) FROM sync_row_versions"), 2);
    EXPECT_FALSE(fs::exists(t.a.states()) && !state_files(t.a.states()).empty());
}

TEST(SyncStateFiles, VerificationRefusesMisplacedOrDamagedFiles) {
    TwoDevices t;
    t.a.add_task("t");
    const auto good = t.a.export_state();
    const std::string bytes = read_file(good);
    const auto b_folder = t.b.states();
    struct Case {
        fs::path path;
        std::string content;
        const char* message;
    };
    const std::string hash = sha256_hex(bytes);
    const Case cases[] = {
        {good.parent_path() / fmt::format("state-{:020}-{}.json", 1, std::string(64, 'a')), bytes,
         "同步文件校验失败，请等待云盘下载完整后重试；本机数据未被此文件改写"},
        {b_folder / good.filename(), bytes, "同步文件身份与位置不一致"},
        {good.parent_path() / fmt::format("state-{:020}-{}.json", 7, hash), bytes, "同步文件身份与位置不一致"},
        {good.parent_path() / fmt::format("state-{:020}-{}.json", 3, sha256_hex("{}")), "{}", "同步文件结构无效"},
        {good.parent_path() / fmt::format("state-{:020}-{}.json", 4, sha256_hex(std::string(state_file_limit + 1, ' '))),
         std::string(state_file_limit + 1, ' '), "同步文件类型或大小不符合限制"},
    };
    for (const auto& c : cases) {
        write_file(c.path, c.content);
        EXPECT_EQ(sync_error_message([&] { verify_state_file(c.path); }), c.message) << c.path;
        fs::remove(c.path);
    }
}

TEST(SyncStateFiles, LitterInTheFolderIsIgnoredAndNeverBlocksImport) {
    TwoDevices t;
    t.b.add_task("t");
    const auto good = t.b.export_state();
    const std::string bytes = read_file(good);
    const auto folder = good.parent_path();
    write_file(folder / (good.stem().string() + " (1).json"), bytes);  // a cloud client's copy
    write_file(folder / "state-junk.json", "{");
    write_file(folder / ".state-1234.tmp", "partial");
    write_file(folder / fmt::format("state-{:020}-{}.json", 9, std::string(64, 'A')), bytes);
    EXPECT_EQ(t.a.import().applied, 1u);
    EXPECT_EQ(t.a.count("SELECT count(*) FROM sync_applied"), 1);
    EXPECT_EQ(t.a.import().applied, 0u);
}

// A copy of a device wrote a sequence again with other rows: that file is set aside, the
// others apply, and the device numbers past it at its next export.
TEST(SyncStateFiles, ARepeatedSequenceWithOtherContentIsSetAside) {
    TwoDevices t;
    SyncDevice c{t.dir.path(), "device-c", t.root, &t.clock_ms};
    t.b.add_task("t");
    const auto first = t.b.export_state();
    t.a.import();
    StateFile other = read_state_file(read_file(first));
    other.created_at_ms += 1;
    const std::string bytes = state_file_bytes(other);
    const fs::path second = first.parent_path() / state_file_name(other.sequence, sha256_hex(bytes));
    write_file(second, bytes);
    c.add_task("from c");
    c.export_state();
    t.a.add_task("local");
    constexpr const char* reused = "同一设备序号出现不同内容，可能存在设备副本或云盘冲突；该设备下次同步时会改用新的序号";
    for (SyncDevice* device : {&t.a, &c}) {
        if (device == &c) t.a.export_state();
        const SyncRunSummary summary = device->import();
        ASSERT_EQ(summary.set_aside.size(), 1u) << device->id;
        EXPECT_EQ(summary.set_aside[0].device_id, "device-b");
        EXPECT_EQ(summary.set_aside[0].reason, reused) << device->id << ": one of the two, never a database text";
        EXPECT_EQ(device->count("SELECT count(*) FROM tasks"), 3) << device->id;
    }
    EXPECT_EQ(t.a.count("SELECT count(*) FROM sync_pending_edits"), 0) << "the import went on";
    // The device sees its newest sequence twice in its own folder: it numbers past it.
    const auto fresh = t.b.export_state();
    EXPECT_GT(fresh.filename().string(), second.filename().string());
    EXPECT_GT(fresh.filename().string(), first.filename().string());
    EXPECT_TRUE(t.a.import().set_aside.empty());
}

// A file whose merge failed (a row whose owner no file holds) is set aside with a sentence and
// not merged again until some other file has been applied, which may bring what it waits for.
TEST(SyncStateFiles, AFileWhoseMergeFailedWaitsForAnotherToBeApplied) {
    TwoDevices t;
    SyncDevice c{t.dir.path(), "device-c", t.root, &t.clock_ms};
    t.b.add_task("from b");
    t.b.db.execute("INSERT INTO inbox_items(id,content,created_at) VALUES(1,'note',1)");
    t.b.db.execute("INSERT INTO capture_context(inbox_id) VALUES(1)");
    const auto exported = t.b.export_state();
    StateFile state = read_state_file(read_file(exported));
    std::erase_if(state.records, [](const RecordState& record) { return record.table == "inbox_items"; });
    const std::string bytes = state_file_bytes(state);
    fs::remove(exported);
    write_file(exported.parent_path() / state_file_name(state.sequence, sha256_hex(bytes)), bytes);
    const auto waiting = [&] { return peer_states_waiting(t.a.db, t.root, t.a.id, testing::test_generation); };

    for (int run = 0; run < 2; ++run) {
        const SyncRunSummary summary = t.a.import();
        ASSERT_EQ(summary.set_aside.size(), 1u) << run;
        EXPECT_EQ(summary.set_aside[0].reason, "记录的所属对象尚未到达") << run;
        EXPECT_FALSE(waiting()) << run << ": remembered, not merged again";
    }
    c.add_task("from c");
    c.export_state();
    t.a.import();
    EXPECT_TRUE(waiting()) << "another file was applied: taken up again";
    EXPECT_EQ(t.a.import().set_aside.size(), 1u);
    EXPECT_FALSE(waiting());
}

TEST(SyncStateFiles, RetentionKeepsTheNewestEightAndTheirChunks) {
    TwoDevices t;
    for (int i = 0; i < 10; ++i) {
        t.a.add_task(fmt::format("t{}", i));
        t.a.export_state();
    }
    const auto files = state_files(t.a.states());
    ASSERT_EQ(files.size(), 8u);
    EXPECT_TRUE(files.front().filename().string().starts_with("state-00000000000000000006-"))
        << files.front().filename();  // each capture and each export take a sequence number
    EXPECT_EQ(t.a.import().applied, 0u);
}

TEST(SyncStateFiles, ADamagedNewestOwnFileIsRemovedAndTheStatePublishedAfresh) {
    TwoDevices t;
    t.a.add_task("t");
    const auto path = t.a.export_state();
    write_file(path, read_file(path).substr(0, 20));
    std::string notice;
    const auto fresh = export_state_file(t.a.db, t.a.env, t.root, t.a.id, testing::test_dataset,
                                         testing::test_generation, nullptr, &notice);
    EXPECT_EQ(notice, "本机已发布的同步文件 " + path.filename().string() + " 已损坏或不完整，已移除并重新发布本机数据");
    EXPECT_FALSE(fs::exists(path));
    EXPECT_NE(fresh, path);
    EXPECT_EQ(verify_state_file(fresh).records.size(), 1u);
}

TEST(SyncStateFiles, ALinkOnTheWayToTheStatesFolderIsRefusedBeforeAnythingMoves) {
    TwoDevices t;
    t.a.add_task("t");
    const auto path = t.a.export_state();
    write_file(path, read_file(path).substr(0, 20));  // a newest file the export would set aside
    const fs::path outside = t.dir.path() / "outside";
    fs::rename(t.a.states(), outside);
    fs::create_directory_symlink(outside, t.a.states());
    EXPECT_EQ(sync_error_message([&] { t.a.export_state(); }), "应用写入路径包含符号链接或目录联接，已阻止操作");
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(outside)) names.push_back(entry.path().filename().string());
    EXPECT_EQ(names, std::vector<std::string>{path.filename().string()}) << "nothing renamed or written through the link";
}

TEST(SyncStateFiles, PeerFilesAreCheckedBeforeTheWriteLockIsTaken) {
    TwoDevices t;
    t.b.add_task("t");
    const auto path = t.b.export_state();
    write_file(path, read_file(path) + " ");
    Connection other = open_database(t.dir.path() / "device-a.db");
    auto holder = std::make_unique<WriteTransaction>(other, "BEGIN IMMEDIATE");
    // Every file is verified while another writer still holds the lock; then it lets go.
    bool verified_while_held = false;
    t.a.env.reached = [&](std::string_view step) {
        if (step != "import:verified") return;
        verified_while_held = holder != nullptr;
        holder.reset();
    };
    const SyncRunSummary summary = t.a.import();
    EXPECT_TRUE(verified_while_held);
    ASSERT_EQ(summary.set_aside.size(), 1u);
    EXPECT_EQ(summary.set_aside[0].reason, "同步文件校验失败，请等待云盘下载完整后重试；本机数据未被此文件改写");
}

}  // namespace
}  // namespace qalo
