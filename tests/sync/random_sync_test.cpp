/*
 * Drives two devices through long random runs of inserts, edits, deletions and syncs, then checks
 * that both end with the same data. The first test damages or withholds the peer's files during
 * import and checks that no task is lost or revived. The second creates conflicts on purpose,
 * resolves them at random, and expects none to stay open. Tasks are followed by a unique tag in
 * their notes, which no random edit changes. Both tests end with clean syncs before comparing,
 * since changes need several exchanges to settle.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <random>
#include <set>

#include <nlohmann/json.hpp>

#include "sync/conflicts.hpp"
#include "sync/sync_error.hpp"
#include "sync_fixture.hpp"
#include "util/hash.hpp"

namespace qalo {
namespace {

namespace fs = std::filesystem;
using testing::SyncDevice;
using testing::TwoDevices;

// A folder that does not exist yet gives an empty list instead of an exception, because the
// iterator gets an error code. The sort matters: run() takes the last path as the newest state,
// which relies on the names sorting by age.
std::vector<fs::path> state_files(const fs::path& folder) {
    std::vector<fs::path> out;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(folder, ec)) {
        if (is_state_file_name(entry.path().filename().string())) out.push_back(entry.path());
    }
    std::sort(out.begin(), out.end());
    return out;
}

std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// The rows by their creation tag, which no edit touches.
std::map<std::string, std::string> tasks_by_tag(SyncDevice& device) {
    std::map<std::string, std::string> out;
    // The work is shown by its title rather than its id, as row ids belong to one device and may
    // differ on the other. The LEFT JOIN keeps tasks without a work and shows them as "-".
    Statement rows = device.db.query(
        "SELECT t.notes,t.title||'|'||t.priority||'|'||COALESCE(w.title,'-') FROM tasks t LEFT JOIN works w ON "
        "w.id=t.work_id");
    while (rows.step()) out[rows.get_text(0)] = rows.get_text(1);
    return out;
}

std::vector<std::string> chunk_names(const fs::path& state_file) {
    // Parsing with exceptions turned off makes incomplete text a discarded value, which is not an
    // object, so a truncated file or one without chunks yields no names rather than an error.
    const nlohmann::json state = nlohmann::json::parse(read_file(state_file), nullptr, false);
    if (!state.is_object() || !state.contains("chunks")) return {};
    return state.at("chunks").get<std::vector<std::string>>();
}

// Of the 1000 rounds, the first 700 may hit faults and the last 300 run clean, followed by four
// clean exchanges. The checks come after that, because differences are expected while files are
// being withheld.
TEST(SyncRandomised, TwoDevicesConvergeAfterFaultsStopAndLoseNothing) {
    TwoDevices t;
    // Small limits put every state but the first few into several chunks.
    for (auto* device : {&t.a, &t.b}) {
        device->env.chunk_above = 2048;
        device->env.chunk_fill = 1024;
    }
    bool chunk_withheld = false;
    // The fixed seed makes a failure repeatable with the same standard library. The engine's
    // output is standardised but that of uniform_int_distribution is not, so another library may
    // play a different sequence.
    std::mt19937 random(20261215);
    std::set<std::string> created, deleted;
    int next_tag = 0;
    // Returns 0 to n-1, so n must be at least 1. That is why callers check that rows exist before
    // picking one.
    const auto pick = [&](int n) { return std::uniform_int_distribution<int>(0, n - 1)(random); };

    // One run of a device: peers in, then its own state out; a failed import ends the run.
    const auto run = [&](SyncDevice& device, SyncDevice& peer, bool faults) {
        // Original contents of each file damaged or removed for this import, written back once the
        // import has ended.
        std::vector<std::pair<fs::path, std::string>> restore;
        const auto peer_files = state_files(peer.states());
        if (faults && !peer_files.empty()) {
            const auto& newest = peer_files.back();
            // Cases 0 to 3 each cause one fault and 4 causes none. Case 3 also does nothing when
            // the newest state has no chunks.
            switch (pick(5)) {
                case 0: {  // a partial download
                    const std::string bytes = read_file(newest);
                    restore.emplace_back(newest, bytes);
                    // The stream is a temporary, closed at the end of this statement, so the
                    // shortened file is on disk before the import reads it. The full bytes were
                    // saved first.
                    std::ofstream(newest, std::ios::binary | std::ios::trunc) << bytes.substr(0, bytes.size() / 2);
                    break;
                }
                case 1: {  // not arrived yet
                    restore.emplace_back(newest, read_file(newest));
                    fs::remove(newest);
                    break;
                }
                case 2: {  // a cloud client's duplicate, left behind for good
                    auto copy = newest;
                    // "x.json" becomes "x (1).json" beside the original. It is not added to
                    // restore, so it stays through the clean rounds too, and a later round may
                    // copy the same state again, hence overwrite_existing.
                    copy.replace_filename(newest.stem().string() + " (1).json");
                    fs::copy_file(newest, copy, fs::copy_options::overwrite_existing);
                    break;
                }
                case 3: {  // the state has arrived, one of its chunks not yet
                    const auto chunks = chunk_names(newest);
                    if (chunks.empty()) break;
                    const fs::path chunk = newest.parent_path() / "chunks" / (chunks[pick(static_cast<int>(chunks.size()))] + ".json");
                    restore.emplace_back(chunk, read_file(chunk));
                    fs::remove(chunk);
                    // Recorded so the end of the test can prove this fault really happened; it
                    // depends on chance and on states large enough to be split.
                    chunk_withheld = true;
                    break;
                }
                default: break;
            }
        }
        bool ok = true;
        try {
            device.import();
        } catch (const SyncError& error) {
            // An import may fail only while faults are on. In a clean run the same error fails the
            // test.
            EXPECT_TRUE(faults) << error.code() << " " << error.message();
            ok = false;
        }
        // Runs whether or not the import threw, so a fault is a delay and not a permanent loss.
        // Skipping it after a failure would remove the peer's data for good and make the final
        // comparison meaningless.
        for (const auto& [path, bytes] : restore) std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
        // A device whose import failed publishes nothing this time. Its own edits stay local until
        // a later run succeeds.
        if (ok) device.export_state();
    };

    for (int round = 0; round < 1000; ++round) {
        const bool faults = round < 700;
        // The step can be 0, so edits from neighbouring rounds may share a time.
        t.tick(pick(3000));
        SyncDevice& device = pick(2) ? t.a : t.b;
        SyncDevice& peer = &device == &t.a ? t.b : t.a;
        const auto works = device.count("SELECT count(*) FROM works");
        const auto tasks = device.count("SELECT count(*) FROM tasks");
        // Two of the eight outcomes insert a task and two sync one device, so several edits
        // usually pile up on each side between exchanges.
        switch (pick(8)) {
            case 0:
                device.add_work(fmt::format("w{}", round));
                break;
            case 1:
            case 2: {
                const std::string tag = fmt::format("tag-{}", next_tag++);
                std::optional<std::int64_t> work;
                if (works > 0 && pick(2)) {
                    // count() is used here to fetch a single number, the id of a randomly chosen
                    // work on this device.
                    work = device.count(fmt::format("SELECT id FROM works LIMIT 1 OFFSET {}", pick(works)));
                }
                device.db.execute("INSERT INTO tasks(work_id,title,notes,status,created_at,updated_at) "
                                  "VALUES(?1,'new',?2,'next',1,1)",
                                  work, tag);
                created.insert(tag);
                break;
            }
            case 3:
                if (tasks > 0) {
                    device.db.execute(fmt::format("UPDATE tasks SET title=?1 WHERE id=(SELECT id FROM tasks LIMIT 1 OFFSET {})",
                                                  pick(tasks)),
                                      fmt::format("{}-{}", device.id, round));
                }
                break;
            case 4:
                if (tasks > 0) {
                    const char* priorities[] = {"low", "normal", "high"};
                    device.db.execute(
                        fmt::format("UPDATE tasks SET priority=?1 WHERE id=(SELECT id FROM tasks LIMIT 1 OFFSET {})", pick(tasks)),
                        priorities[pick(3)]);
                }
                break;
            case 5:
                if (tasks > 0) {
                    // The tag is read before the row is deleted, so the deleted set names exactly
                    // the row that went.
                    const std::string tag = device.text(fmt::format("SELECT notes FROM tasks LIMIT 1 OFFSET {}", pick(tasks)));
                    device.db.execute("DELETE FROM tasks WHERE notes=?1", tag);
                    deleted.insert(tag);
                }
                break;
            default:
                run(device, peer, faults);
        }
        // Captured edits take the test clock.
        device.db.execute("UPDATE sync_pending_edits SET occurred_at_ms=?1 WHERE occurred_at_ms>?1", t.clock_ms);
    }

    // A takes in B's last export and then B takes in A's. The repeats carry the results of those
    // merges back and pick up anything failed imports had held up.
    for (int i = 0; i < 4; ++i) {
        run(t.a, t.b, false);
        run(t.b, t.a, false);
    }
    const auto a_rows = tasks_by_tag(t.a);
    EXPECT_EQ(a_rows, tasks_by_tag(t.b));
    EXPECT_EQ(t.a.content(), t.b.content());
    for (const auto& tag : created) {
        // A task never deleted must survive, and a deleted one must stay away even if the other
        // device edited it before hearing of the deletion.
        if (!deleted.contains(tag)) EXPECT_TRUE(a_rows.contains(tag)) << tag << " was lost";
        else EXPECT_FALSE(a_rows.contains(tag)) << tag << " came back";
    }
    // Every conflict still open names a row both devices know.
    for (auto* device : {&t.a, &t.b}) {
        for (const auto& conflict : query_open_conflicts(device->db)) {
            EXPECT_EQ(device->count(fmt::format("SELECT count(*) FROM sync_row_versions WHERE table_name='{}' AND "
                                                "row_key='{}'",
                                                conflict.table_name, conflict.row_key)),
                      1)
                << conflict.id;
        }
    }
    // Guards against a run that passes because little happened. About a quarter of 1000 rounds
    // insert a task, so around 250 are expected, well above this floor.
    EXPECT_GT(created.size(), 100u);
    EXPECT_TRUE(chunk_withheld);
}

// The deleted rows by uid: both devices keep the same tombstones, or both have collected them.
std::set<std::string> tombstone_uids(SyncDevice& device) {
    std::set<std::string> out;
    // Entity uids are compared because the same row may have a different local key on each device.
    Statement rows = device.db.query(
        "SELECT e.entity_uid FROM sync_row_versions v JOIN sync_entities e ON e.table_name=v.table_name AND "
        "e.local_key=v.row_key WHERE v.deleted=1");
    while (rows.step()) out.insert(rows.get_text(0));
    return out;
}

// Resolves each open conflict with a random choice; a field conflict waiting for its row's
// deletion conflict is left for the next pass, and one a deletion chosen just now closed is
// already gone.
void resolve_some(SyncDevice& device, std::mt19937& random, int percent) {
    for (const auto& conflict : query_open_conflicts(device.db)) {
        // The draw is 0 to 99, so a percent of 100 skips nothing and 50 skips about half.
        if (std::uniform_int_distribution<int>(0, 99)(random) >= percent) continue;
        try {
            // An odd draw keeps the local side and an even one the remote side.
            resolve_conflict(device.db, device.env, conflict.id, random() % 2 ? "local" : "remote");
        } catch (const SyncError& error) {
            EXPECT_TRUE(error.code() == "SYNC_CONFLICT_DELETED" || error.code() == "SYNC_CONFLICT_STALE")
                << error.message();
        }
    }
}

// Each seed runs 250 mixed rounds on fresh devices, then up to ten passes of syncing and
// resolving, then three last exchanges before the checks.
TEST(SyncRandomised, BothEditsDeletesTwinsAndResolutionsEndWithEveryConflictClosed) {
    for (const unsigned seed : {7u, 2026u, 31337u}) {
        SCOPED_TRACE(seed);
        TwoDevices t;
        // The expert is created on A alone and reaches B through the syncs, A first. Both sides
        // need it under id 1 before the rounds start, because the file imports below use expert_id
        // 1 on each device.
        t.a.db.execute("INSERT INTO kol_experts(id,name,institution,created_at,updated_at) VALUES(1,'e','i',1,1)");
        t.a.sync();
        t.b.sync();
        std::mt19937 random(seed);
        const auto pick = [&](int n) { return std::uniform_int_distribution<int>(0, n - 1)(random); };
        int next_tag = 0, files = 0;
        const auto random_tag = [&](SyncDevice& device) -> std::optional<std::string> {
            const auto tasks = device.count("SELECT count(*) FROM tasks");
            if (tasks <= 0) return std::nullopt;
            // Ordering by notes ties the offset to the tags rather than to storage order, so one
            // seed keeps choosing the same rows.
            return device.text(fmt::format("SELECT notes FROM tasks ORDER BY notes LIMIT 1 OFFSET {}", pick(tasks)));
        };
        const auto on_both = [&](SyncDevice& device, SyncDevice& other) -> std::optional<std::string> {
            const auto tag = random_tag(device);
            // A tag known to one device only is rejected. An update or delete on the other side
            // would then touch no row, and the round would create no conflict.
            if (!tag || other.count(fmt::format("SELECT count(*) FROM tasks WHERE notes='{}'", *tag)) != 1) return std::nullopt;
            return tag;
        };
        const auto set = [](SyncDevice& device, const std::string& tag, const char* column, const std::string& value) {
            // A bound parameter cannot stand for a column name, so the column is formatted into
            // the statement while the value and tag are bound.
            device.db.execute(fmt::format("UPDATE tasks SET {}=?1 WHERE notes=?2", column), value, tag);
        };

        for (int round = 0; round < 250; ++round) {
            t.tick(1 + pick(2000));
            SyncDevice& device = pick(2) ? t.a : t.b;
            SyncDevice& other = &device == &t.a ? t.b : t.a;
            // Outcomes 8 and 9 sync, one round in five, which leaves edits on both sides time to
            // overlap.
            switch (pick(10)) {
                case 0:
                case 1:
                    device.db.execute("INSERT INTO tasks(title,notes,status,created_at,updated_at) VALUES('new',?1,'next',1,1)",
                                      fmt::format("tag-{}", next_tag++));
                    break;
                case 2:
                    if (const auto tag = random_tag(device)) set(device, *tag, "title", fmt::format("{}-{}", device.id, round));
                    break;
                case 3:  // both edit the same field before either has the other's
                    if (const auto tag = on_both(device, other)) {
                        set(device, *tag, "title", fmt::format("{}-{}", device.id, round));
                        set(other, *tag, "title", fmt::format("{}-{}", other.id, round));
                    }
                    break;
                case 4:  // an edit against a deletion
                    if (const auto tag = on_both(device, other)) {
                        set(device, *tag, "priority", round % 2 ? "high" : "low");
                        other.db.execute("DELETE FROM tasks WHERE notes=?1", *tag);
                    }
                    break;
                case 5:
                    if (const auto tag = random_tag(device)) device.db.execute("DELETE FROM tasks WHERE notes=?1", *tag);
                    break;
                case 6:  // the same file imported for the same expert on both
                    // At most four files per seed. The counter also serves as the expected number
                    // of material rows at the end.
                    if (files < 4) {
                        const std::string hash = sha256_hex(fmt::format("file {}", files++));
                        for (auto* side : {&t.a, &t.b}) {
                            side->db.execute("INSERT INTO material_blobs(hash,relative_path,byte_size,media_type,created_at) "
                                             "VALUES(?1,?2,3,'x',1)",
                                             hash, hash + ".pdf");
                            side->db.execute("INSERT INTO kol_materials(expert_id,blob_hash,filename,created_at) "
                                             "VALUES(1,?1,'纪要.pdf',1)",
                                             hash);
                        }
                    }
                    break;
                case 7:
                    resolve_some(device, random, 50);
                    break;
                default:
                    device.sync();
            }
            for (auto* side : {&t.a, &t.b}) {
                side->db.execute("UPDATE sync_pending_edits SET occurred_at_ms=?1 WHERE occurred_at_ms>?1", t.clock_ms);
            }
        }

        // Every conflict left can be closed: choose on both sides until none is open.
        for (int pass = 0; pass < 10; ++pass) {
            // A syncs twice so that it also sees what B has just published; otherwise the check
            // for open conflicts could stop the loop on outdated state.
            t.a.sync();
            t.b.sync();
            t.a.sync();
            if (query_open_conflicts(t.a.db).empty() && query_open_conflicts(t.b.db).empty()) break;
            // The two devices choose independently and may pick opposite sides of the same
            // conflict. The next pass has to settle that as well, which is why there are several.
            resolve_some(t.a, random, 100);
            resolve_some(t.b, random, 100);
        }
        // Carries the last resolutions across when the loop ran out of passes, and lets both
        // devices reach the same set of tombstones.
        for (int i = 0; i < 3; ++i) {
            t.a.sync();
            t.b.sync();
        }
        EXPECT_EQ(tasks_by_tag(t.a), tasks_by_tag(t.b));
        EXPECT_EQ(t.a.content(), t.b.content());
        EXPECT_EQ(tombstone_uids(t.a), tombstone_uids(t.b));
        for (auto* device : {&t.a, &t.b}) {
            EXPECT_TRUE(query_open_conflicts(device->db).empty()) << device->id;
            // None against this device's own earlier value: such a pair has one side that saw the other.
            EXPECT_EQ(device->count("SELECT count(*) FROM sync_conflicts WHERE local_device_id=remote_device_id"), 0)
                << device->id;
            // Each file was inserted separately on both devices, so the twins must have merged
            // into one row: with four files the count is 4, not 8.
            EXPECT_EQ(device->count("SELECT count(*) FROM kol_materials"), files) << device->id;
        }
        // Conflicts must have occurred, or the checks above would hold for a run that never tested
        // them. Closed conflicts still count here, as none is open by now.
        EXPECT_GT(t.a.count("SELECT count(*) FROM sync_conflicts"), 0);
    }
}

}  // namespace
}  // namespace qalo
