/*
 * Lets several sync devices live in one test process. Each has its own database, while records
 * pass between them as state files under a shared root: one device exports, another imports. The
 * clock is a plain number owned by the test and read through a pointer, so time stands still until
 * the test moves it. A typical test edits rows, optionally stamps the journal, exports on one side
 * and imports on the other.
 */
#pragma once
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "db/connection.hpp"
#include "support/temp_dir.hpp"
#include "sync/fold.hpp"
#include "sync/import.hpp"
#include "sync/registry.hpp"
#include "sync/export.hpp"
#include "sync/state_files.hpp"

namespace qalo::testing {

inline constexpr const char* test_dataset = "dataset-1";
inline constexpr const char* test_generation = "gen-1";

// One device: its own database, a clock the test moves and UUIDs counted per device.
class SyncDevice {
public:
    // The parameter `id` is moved from first, so everything after it must read `this->id`. That
    // also needs `id` declared before `db`, because members are initialised in declaration order:
    // "device-a" opens device-a.db.
    SyncDevice(const std::filesystem::path& dir, std::string id, const std::filesystem::path& root,
               std::int64_t* clock_ms)
        : id(std::move(id)), root(root), db(open_database(dir / (this->id + ".db"))) {
        // Reads through the pointer at each call, so a later tick is seen at once; the number must
        // outlive the device.
        env.now_ms = [clock_ms] { return *clock_ms; };
        // Captures `this`, so a device must stay where it was built: a copy or move would leave
        // the callback on the old object. The counter goes up before use, so the first UUID ends
        // in 000000000001.
        env.new_uuid = [this] {
            return fmt::format("{:08x}-0000-4000-8000-{:012x}", std::hash<std::string>{}(this->id) & 0xffffffff,
                               ++uuid_counter);
        };
        // An UPDATE adds no row, so this relies on the opened database already having row 1.
        db.execute("UPDATE sync_local_state SET device_id=?1,dataset_id=?2,generation=?3 WHERE id=1", this->id,
                   test_dataset, test_generation);
        std::filesystem::create_directories(root);  // the export makes nothing above the sync root
    }

    SyncRunSummary import() { return import_peer_states(db, env, root, id, test_dataset, test_generation); }
    std::filesystem::path export_state() { return export_state_file(db, env, root, id, test_dataset, test_generation); }
    // One run: peers in, then this device out.
    SyncRunSummary sync() {
        // Peers come first so that the export already includes what was just merged.
        SyncRunSummary summary = import();
        export_state();
        summary.uploaded = 1;
        return summary;
    }
    std::filesystem::path states() const { return states_folder(root, test_generation, id); }

    // The fallback -1 cannot be mistaken for a real count when the query gives no value.
    std::int64_t count(const std::string& sql) { return db.query_int(sql).value_or(-1); }
    std::string text(const std::string& sql) { return db.query_text(sql).value_or("<none>"); }

    std::int64_t add_work(const std::string& title) {
        db.execute("INSERT INTO works(title,status,created_at,updated_at) VALUES(?1,'active',1,1)", title);
        return db.last_insert_rowid();
    }
    std::int64_t add_task(const std::string& title, std::optional<std::int64_t> work_id = std::nullopt) {
        db.execute("INSERT INTO tasks(work_id,title,status,created_at,updated_at) VALUES(?1,?2,'next',1,1)", work_id,
                   title);
        return db.last_insert_rowid();
    }
    // Every synced row of both tables in a comparable text, by uid.
    std::string content() {
        std::string out;
        Statement rows = db.query(
            "SELECT e.entity_uid,v.table_name,v.deleted,v.row_json FROM sync_row_versions v JOIN sync_entities e ON "
            "e.table_name=v.table_name AND e.local_key=v.row_key WHERE v.deleted=0 ORDER BY v.table_name,e.entity_uid");
        while (rows.step()) out += rows.get_text(0) + " " + rows.get_text(1) + "\n";
        return out;
    }

    std::string id;
    std::filesystem::path root;
    Connection db;
    SyncEnvironment env;
    std::uint64_t uuid_counter = 0;
};

// Two devices sharing one folder, with one clock.
struct TwoDevices {
    // Declaration order matters: the root needs `dir`, and the devices need the root and clock.
    // Destruction runs backwards, so both databases close before the directory goes.
    TempDir dir;
    std::int64_t clock_ms = 1'700'000'000'000;
    std::filesystem::path root = dir.path() / "folder" / "QaloDesktop.sync";
    SyncDevice a{dir.path(), "device-a", root, &clock_ms};
    SyncDevice b{dir.path(), "device-b", root, &clock_ms};

    // Captured edits take the test clock, so "later" is the test's to say.
    void stamp_journal(SyncDevice& device) {
        // Stamps every edit still pending, whenever it was made, so call it after the edits and
        // before the export that folds them. After one default tick they read 1,700,000,001,000.
        device.db.execute("UPDATE sync_pending_edits SET occurred_at_ms=?1", clock_ms);
    }
    void tick(std::int64_t ms = 1000) { clock_ms += ms; }
};

}  // namespace qalo::testing
