// A user writing while a large sync runs: the sync lets go of the write lock between batches,
// so a write that waits is never refused.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "db/error.hpp"
#include "sync/fold.hpp"
#include "sync_fixture.hpp"

namespace qalo {
namespace {

using testing::SyncDevice;
using testing::TwoDevices;

// Adds a task every few milliseconds on a connection of its own until stopped; counts the
// writes refused because the database stayed locked beyond the writer's patience.
class Writer {
public:
    Writer(const std::filesystem::path& database, int patience_ms) : db_(open_database(database)) {
        db_.set_busy_timeout_ms(patience_ms);
        thread_ = std::jthread([this](std::stop_token stop) {
            for (int i = 0; !stop.stop_requested(); ++i) {
                try {
                    db_.execute("INSERT INTO tasks(title,status,created_at,updated_at) VALUES(?1,'next',1,1)",
                                "written meanwhile " + std::to_string(i));
                    ++written;
                } catch (const DbError&) {
                    ++refused;
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
        });
    }
    ~Writer() { stop(); }
    void stop() {
        thread_.request_stop();
        if (thread_.joinable()) thread_.join();
    }
    std::atomic<int> written{0}, refused{0};

private:
    Connection db_;
    std::jthread thread_;
};

void fill_tasks(SyncDevice& device, int rows) {
    WriteTransaction t = begin_immediate(device.db);
    const auto work = device.add_work("project");
    for (int i = 0; i < rows; ++i) device.add_task("task " + std::to_string(i), work);
    commit_transaction(t);
}

TEST(SyncBatches, AWriterDuringExportImportAndMergeIsNeverRefused) {
    TwoDevices t;
    constexpr int rows = 12000;
    for (auto* device : {&t.a, &t.b}) device->env.batch_rows = 300;
    fill_tasks(t.a, rows);
    // Each step takes far longer than the writer waits; a batch far less.
    constexpr int patience_ms = 400;
    const auto a_db = t.dir.path() / "device-a.db";
    const auto b_db = t.dir.path() / "device-b.db";
    int refused = 0, written_on_a = 0, written_on_b = 0;
    {
        Writer writer(a_db, patience_ms);
        t.a.export_state();
        writer.stop();
        refused += writer.refused;
        written_on_a += writer.written;
    }
    {
        Writer writer(b_db, patience_ms);
        t.b.import();
        writer.stop();
        refused += writer.refused;
        written_on_b += writer.written;
    }
    t.b.db.execute("UPDATE tasks SET notes='from b'");
    t.b.export_state();
    {
        Writer writer(a_db, patience_ms);
        t.a.import();  // a merge: every row exists on both sides
        writer.stop();
        refused += writer.refused;
        written_on_a += writer.written;
    }
    EXPECT_EQ(refused, 0);
    EXPECT_GT(written_on_a + written_on_b, 0);

    // Nothing written meanwhile is lost or mistaken for a peer's row, and the rest converges.
    for (int round = 0; round < 3; ++round) {
        t.a.sync();
        t.b.sync();
    }
    const std::int64_t total = rows + written_on_a + written_on_b;
    EXPECT_EQ(t.a.count("SELECT count(*) FROM tasks"), total);
    EXPECT_EQ(t.b.count("SELECT count(*) FROM tasks"), total);
    EXPECT_EQ(t.a.count("SELECT count(*) FROM tasks WHERE title LIKE 'task %' AND notes='from b'"), rows);
    EXPECT_EQ(t.a.content(), t.b.content());
}

// A user on a takes b's new text, shown between the import's batches, and writes over it:
// that edit has seen b's and wins on both devices without a conflict.
TEST(SyncBatches, AnEditBetweenBatchesOverThePeersValueIsNoConflict) {
    TwoDevices t;
    t.a.env.batch_rows = 50;
    fill_tasks(t.a, 600);
    t.a.sync();
    t.b.sync();
    t.a.sync();
    t.b.db.execute("UPDATE tasks SET notes='from b'");
    t.b.sync();

    Connection user = open_database(t.dir.path() / "device-a.db");
    std::optional<std::int64_t> edited;
    t.a.env.between_batches = [&] {
        if (edited) return;
        edited = user.query_int("SELECT id FROM tasks WHERE notes='from b' ORDER BY id LIMIT 1");
        if (edited) user.execute("UPDATE tasks SET notes='a saw b' WHERE id=?1", *edited);
    };
    t.a.sync();
    t.a.env.between_batches = {};
    ASSERT_TRUE(edited);
    for (int round = 0; round < 3; ++round) {
        t.b.sync();
        t.a.sync();
    }
    for (auto* device : {&t.a, &t.b}) {
        EXPECT_EQ(device->count("SELECT count(*) FROM sync_conflicts"), 0) << device->id;
        EXPECT_EQ(device->count("SELECT count(*) FROM tasks WHERE notes='a saw b'"), 1) << device->id;
        EXPECT_EQ(device->count("SELECT count(*) FROM tasks WHERE notes='from b'"), 599) << device->id;
    }
}

// New uids wait for a commit or the table's end: a table whose last page is full ends on an
// empty page, and with no commit on the way every row must still have its uid.
TEST(SyncBatches, EveryRowHasItsUidWhenTheLastPageIsFull) {
    TwoDevices t;
    t.a.env.batch_rows = 300;
    fill_tasks(t.a, 600);
    WriteTransaction transaction = begin_immediate(t.a.db);
    fold_into_row_versions(t.a.db, t.a.env, t.a.id, take_next_seq(t.a.db));
    commit_transaction(transaction);
    EXPECT_EQ(t.a.count("SELECT count(*) FROM sync_entities WHERE table_name='tasks'"), 600);
    EXPECT_EQ(t.a.count("SELECT count(*) FROM sync_row_versions WHERE table_name='tasks'"), 600);
}

}  // namespace
}  // namespace qalo
