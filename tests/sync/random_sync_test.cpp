#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <random>
#include <set>

#include <nlohmann/json.hpp>

#include "sync/conflicts.hpp"
#include "sync/sync_error.hpp"
#include "sync_fixture.hpp"

namespace qalo {
namespace {

namespace fs = std::filesystem;
using testing::SyncDevice;
using testing::TwoDevices;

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
    Statement rows = device.db.query(
        "SELECT t.notes,t.title||'|'||t.priority||'|'||COALESCE(w.title,'-') FROM tasks t LEFT JOIN works w ON "
        "w.id=t.work_id");
    while (rows.step()) out[rows.get_text(0)] = rows.get_text(1);
    return out;
}

std::vector<std::string> chunk_names(const fs::path& state_file) {
    const nlohmann::json state = nlohmann::json::parse(read_file(state_file), nullptr, false);
    if (!state.is_object() || !state.contains("chunks")) return {};
    return state.at("chunks").get<std::vector<std::string>>();
}

TEST(SyncRandomised, TwoDevicesConvergeAfterFaultsStopAndLoseNothing) {
    TwoDevices t;
    // Small limits put every state but the first few into several chunks.
    for (auto* device : {&t.a, &t.b}) {
        device->env.chunk_above = 2048;
        device->env.chunk_fill = 1024;
    }
    bool chunk_withheld = false;
    std::mt19937 random(20261215);
    std::set<std::string> created, deleted;
    int next_tag = 0;
    const auto pick = [&](int n) { return std::uniform_int_distribution<int>(0, n - 1)(random); };

    // One run of a device: peers in, then its own state out; a failed import ends the run.
    const auto run = [&](SyncDevice& device, SyncDevice& peer, bool faults) {
        std::vector<std::pair<fs::path, std::string>> restore;
        const auto peer_files = state_files(peer.states());
        if (faults && !peer_files.empty()) {
            const auto& newest = peer_files.back();
            switch (pick(5)) {
                case 0: {  // a partial download
                    const std::string bytes = read_file(newest);
                    restore.emplace_back(newest, bytes);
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
            EXPECT_TRUE(faults) << error.code() << " " << error.message();
            ok = false;
        }
        for (const auto& [path, bytes] : restore) std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
        if (ok) device.export_state();
    };

    for (int round = 0; round < 1000; ++round) {
        const bool faults = round < 700;
        t.tick(pick(3000));
        SyncDevice& device = pick(2) ? t.a : t.b;
        SyncDevice& peer = &device == &t.a ? t.b : t.a;
        const auto works = device.count("SELECT count(*) FROM works");
        const auto tasks = device.count("SELECT count(*) FROM tasks");
        switch (pick(8)) {
            case 0:
                device.add_work(fmt::format("w{}", round));
                break;
            case 1:
            case 2: {
                const std::string tag = fmt::format("tag-{}", next_tag++);
                std::optional<std::int64_t> work;
                if (works > 0 && pick(2)) {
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

    for (int i = 0; i < 4; ++i) {
        run(t.a, t.b, false);
        run(t.b, t.a, false);
    }
    const auto a_rows = tasks_by_tag(t.a);
    EXPECT_EQ(a_rows, tasks_by_tag(t.b));
    EXPECT_EQ(t.a.content(), t.b.content());
    for (const auto& tag : created) {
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
    EXPECT_GT(created.size(), 100u);
    EXPECT_TRUE(chunk_withheld);
}

}  // namespace
}  // namespace qalo
