// Two installations of the real program, each with its own data directory, sharing one folder.
#include <gtest/gtest.h>

#include <signal.h>

#include <nlohmann/json.hpp>

#include "installation.hpp"
#include "service_fixture.hpp"
#include "support/eventually.hpp"
#include "support/temp_dir.hpp"

namespace qalo {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

using testing::Installation;

// Two installations and the folder they share.
struct TwoInstallations {
    // Members are destroyed in reverse order, so both installations are gone before the temporary
    // directory that holds their data. The paths and installations below are built from it and
    // have to stay after it.
    testing::TempDir dir;
    fs::path runtime = dir / ".test-runtime";
    // The shared folder is made while the members are initialised, so it exists before either
    // program starts. The lambda reads runtime, which is why runtime has to be declared first.
    fs::path folder = [this] {
        fs::create_directories(runtime / "cloud");
        return runtime / "cloud";
    }();
    Installation a{runtime / "run-a"};
    Installation b{runtime / "run-b"};
};

// One long story in which each step builds on the state left by the one before: A fills the
// folder, B joins it, both edit, and a conflict on one field is decided. The order of the
// run_sync_now calls matters, since a side can take in just what the other has already published.
TEST(TwoPrograms, ConnectJoinEditSyncAndResolve) {
    TwoInstallations two;
    // The names bind to the members by position, so a member added to TwoInstallations or moved
    // within it has to be matched here and in the other tests.
    auto& [dir, runtime, folder, a, b] = two;

    a.ok("create_work", {{"title", "shared plan"}});
    const json expert = a.ok("save_kol_expert", {{"name", "王"}, {"institution", "院"}, {"specialty", "心内"}, {"projects", json::array()}, {"archived", false}});
    // 9 + 70000 + 6 = 70015 bytes. The explicit 9 is the length of the header with its newline;
    // 0x7f fills the body, so the later comparison covers a file of some size and not just a short
    // text.
    const std::string bytes = std::string("%PDF-1.4\n", 9) + std::string(70000, '\x7f') + "\n%%EOF";
    testing::spit(runtime / "files" / "纪要.pdf", bytes);
    const json job = a.ok("start_ai_job", {{"request", {{"command", "import_kol_materials"},
                                                         {"args", {{"expertId", expert["id"]},
                                                                   {"paths", {(runtime / "files" / "纪要.pdf").string()}}}}}}});
    // The import runs in the background. The wait ends at whatever status follows "running", a
    // failure too; that the file was really stored is shown further down, where B receives it.
    ASSERT_TRUE(testing::eventually([&] { return a.ok("get_ai_job", {{"id", job["id"]}})["status"] != "running"; },
                                    std::chrono::seconds(60)));

    // A has to connect first: it fills the empty folder from its own data, which is what makes the
    // folder "existing" for B's probe.
    EXPECT_EQ(a.ok("connect_sync_folder", {{"directory", folder.string()}, {"mode", "initialize_from_local"}})["phase"],
              "connected");
    // B's own work from before the join does not survive it: with "use_folder" the folder's rows
    // replace B's, so its titles equal A's afterwards and "only on b" is missing from the later
    // lists.
    b.ok("create_work", {{"title", "only on b"}});
    EXPECT_EQ(b.ok("probe_sync_folder", {{"directory", folder.string()}})["kind"], "existing");
    const json joined = b.ok("connect_sync_folder", {{"directory", folder.string()}, {"mode", "use_folder"}});
    EXPECT_GT(joined["summary"]["applied"].get<int>(), 0);
    EXPECT_EQ(b.titles(), a.titles());
    EXPECT_EQ(b.ok("sync_status")["config"]["ai_primary"], false);

    // Material files arrive byte for byte.
    int blobs = 0;
    for (const auto& entry : fs::directory_iterator(b.data() / "attachments" / "blobs")) {
        EXPECT_EQ(testing::slurp(entry.path()), bytes);
        ++blobs;
    }
    // The count matters as much as the comparison: an empty blobs folder would run the loop zero
    // times and pass.
    EXPECT_EQ(blobs, 1);

    // Edits on both sides, then the same field on both: a conflict to choose.
    a.ok("create_work", {{"title", "a later"}});
    b.ok("create_work", {{"title", "b later"}});
    // Three runs are the least that bring both edits to both sides: A publishes, B takes A's and
    // publishes its own, A takes B's.
    a.ok("run_sync_now");
    b.ok("run_sync_now");
    a.ok("run_sync_now");
    EXPECT_EQ(a.titles(), b.titles());
    EXPECT_EQ(a.titles(), (std::vector<std::string>{"a later", "b later", "shared plan"}));

    const json on_a = a.work_named("shared plan");
    const json on_b = b.work_named("shared plan");
    // More than a full second separates the last sync from the edits, so neither edit falls in the
    // same clock second as the rows already exchanged.
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    // Both updates start from the same synced title and no sync runs between them, so neither side
    // knows of the other's change. That is what makes this a conflict and not two edits in a row.
    a.ok("update_work", {{"id", on_a["id"]}, {"title", "A's plan"}, {"status", "active"}});
    b.ok("update_work", {{"id", on_b["id"]}, {"title", "B's plan"}, {"status", "active"}});
    a.ok("run_sync_now");
    b.ok("run_sync_now");
    a.ok("run_sync_now");
    const json conflicts_a = a.ok("list_sync_conflicts");
    const json conflicts_b = b.ok("list_sync_conflicts");
    ASSERT_FALSE(conflicts_a.empty());
    ASSERT_FALSE(conflicts_b.empty());
    EXPECT_EQ(a.ok("sync_status")["state"]["conflicts"], conflicts_a.size());
    // A conflict is listed per field and the list may hold others beside the title. The variable
    // stays null if no title conflict turns up, and the assertion below then prints the whole
    // list.
    json title;
    for (const json& conflict : conflicts_a) {
        if (conflict["field"] == "title") title = conflict;
    }
    ASSERT_TRUE(title.is_object()) << conflicts_a.dump();

    // "local" is seen from the side that decides, here A, so "A's plan" has to win on both. The
    // first round carries the decision from A to B, the second brings back what B published after
    // taking it.
    a.ok("resolve_sync_conflict", {{"id", title["id"]}, {"choice", "local"}});
    for (int round = 0; round < 2; ++round) {
        a.ok("run_sync_now");
        b.ok("run_sync_now");
    }
    EXPECT_EQ(a.titles(), b.titles());
    // A null json from work_named stands for no work of that name.
    EXPECT_NE(a.work_named("A's plan"), json());
}

// Picks one field's conflicts out of all that a side lists. Without a match the result is an empty
// array, so callers can test size() or empty() directly.
json conflicts_on(Installation& side, const std::string& field) {
    json out = json::array();
    for (const json& conflict : side.ok("list_sync_conflicts")) {
        if (conflict["field"] == field) out.push_back(conflict);
    }
    return out;
}

// The same file imported for the same expert on both sides before they sync, then a
// conflict decided on one side: sync keeps going, and the decision closes on the other.
TEST(TwoPrograms, TwinMaterialsMergeAndADecisionClosesEverywhere) {
    TwoInstallations two;
    auto& [dir, runtime, folder, a, b] = two;

    a.ok("create_work", {{"title", "shared task"}});
    // The expert is saved before A connects, so B gets it by joining. The list_kol_experts lookup
    // below takes element 0 on each side and would throw on an empty list.
    a.ok("save_kol_expert", {{"name", "李"}, {"institution", "院"}, {"specialty", "心内"}, {"projects", json::array()}, {"archived", false}});
    a.ok("connect_sync_folder", {{"directory", folder.string()}, {"mode", "initialize_from_local"}});
    b.ok("connect_sync_folder", {{"directory", folder.string()}, {"mode", "use_folder"}});

    const fs::path file = runtime / "files" / "纪要.txt";
    testing::spit(file, "同一份会议纪要\n");
    // Both sides import before either syncs, so each makes its own material row for the same bytes
    // and the same expert. These are the twins that have to merge.
    for (Installation* side : {&a, &b}) {
        const json expert = side->ok("list_kol_experts").at(0);
        const json job = side->ok("start_ai_job", {{"request", {{"command", "import_kol_materials"},
                                                               {"args", {{"expertId", expert["id"]}, {"paths", {file.string()}}}}}}});
        ASSERT_TRUE(testing::eventually([&] { return side->ok("get_ai_job", {{"id", job["id"]}})["status"] != "running"; },
                                        std::chrono::seconds(60)));
    }
    // Alternating twice lets each side read what the other published after merging. last_error is
    // checked after each run, because a later successful run could hide an earlier failure.
    for (Installation* side : {&a, &b, &a, &b}) {
        side->ok("run_sync_now");
        EXPECT_EQ(side->ok("sync_status")["state"]["last_error"], "");
    }
    // One material on each side: without the merge the twins would both arrive and give two.
    EXPECT_EQ(a.ok("list_kol_materials").size(), 1u);
    EXPECT_EQ(b.ok("list_kol_materials").size(), 1u);

    // A renames, B renames 50 ms later: B's name wins and both list the conflict.
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    a.ok("update_work", {{"id", a.work_named("shared task")["id"]}, {"title", "A版"}, {"status", "active"}});
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    b.ok("update_work", {{"id", b.work_named("shared task")["id"]}, {"title", "B版"}, {"status", "active"}});
    for (Installation* side : {&a, &b, &a, &b}) side->ok("run_sync_now");
    ASSERT_EQ(conflicts_on(a, "title").size(), 1u);
    const json decided = conflicts_on(b, "title");
    ASSERT_EQ(decided.size(), 1u);
    EXPECT_NE(b.work_named("B版"), json());

    // B keeps A's name; once A has B's decision, A's conflict is closed, not left to undo it.
    b.ok("resolve_sync_conflict", {{"id", decided[0]["id"]}, {"choice", "remote"}});
    // B goes first because it holds the decision; A can close its own conflict once that has been
    // published.
    for (Installation* side : {&b, &a, &b, &a}) side->ok("run_sync_now");
    for (Installation* side : {&a, &b}) {
        EXPECT_NE(side->work_named("A版"), json());
        EXPECT_EQ(side->work_named("B版"), json());
        EXPECT_TRUE(conflicts_on(*side, "title").empty());
        // Conflicts on other fields may remain, so the counter is compared with the length of the
        // list and not with zero.
        EXPECT_EQ(side->ok("sync_status")["state"]["conflicts"], side->ok("list_sync_conflicts").size());
    }
}

// Ends the program as a crash or a power cut would.
void kill_program(Installation& side) {
    ::kill(side.program.pid_, SIGKILL);
    // SIGKILL is delivered asynchronously. Waiting for the exit keeps callers from copying or
    // deleting a data folder that the process still has open.
    testing::RunningProgram::wait_exit(side.program.pid_, std::chrono::seconds(10));
    side.program.pid_ = -1;
}

// Lists the state files a side has published, sorted by path so that back() is the one with the
// highest name. The generation and device id come from the running program, so the side must be up
// and connected.
std::vector<fs::path> own_state_files(Installation& side, const fs::path& folder) {
    const json config = side.ok("sync_status")["config"];
    const fs::path states = folder / "QaloDesktop.sync" / "generations" / config["generation"].get<std::string>() /
                            "devices" / config["device_id"].get<std::string>() / "states";
    std::vector<fs::path> out;
    for (const auto& entry : fs::directory_iterator(states)) {
        if (entry.path().extension() == ".json") out.push_back(entry.path());
    }
    std::sort(out.begin(), out.end());
    return out;
}

// A's data folder put back from a copy (a disk image) publishes a sequence B has applied, with
// other rows: B sets that file aside and goes on, and A numbers past it at its next run.
TEST(TwoPrograms, ADataFolderPutBackFromACopyNeverStopsThePeer) {
    TwoInstallations two;
    auto& [dir, runtime, folder, a, b] = two;
    a.ok("create_work", {{"title", "shared"}});
    a.ok("connect_sync_folder", {{"directory", folder.string()}, {"mode", "initialize_from_local"}});
    b.ok("connect_sync_folder", {{"directory", folder.string()}, {"mode", "use_folder"}});

    const fs::path image = runtime / "a-image";
    // The program is ended before the copy so that the image is taken of files at rest. It holds
    // the state just after connecting, without the "original" work that follows.
    kill_program(a);
    fs::copy(a.data(), image, fs::copy_options::recursive);
    // A second Installation on the same root starts the program again on the same data. It is held
    // by pointer because it has to be destroyed before that data is replaced; the killed a still
    // serves for its path.
    auto a_again = std::make_unique<Installation>(runtime / "run-a");
    a_again->ok("create_work", {{"title", "original"}});
    a_again->ok("run_sync_now");
    const fs::path original = own_state_files(*a_again, folder).back();
    // B applies the "original" row now, before the history of A is rewound.
    b.ok("run_sync_now");
    fs::rename(original, runtime / "held");  // not back on A's disk yet

    kill_program(*a_again);
    a_again.reset();
    // The folder is emptied first: copying over it would leave files newer than the image in
    // place.
    fs::remove_all(a.data());
    fs::copy(image, a.data(), fs::copy_options::recursive);
    Installation restored(runtime / "run-a");
    restored.ok("create_work", {{"title", "restored"}});
    restored.ok("run_sync_now");
    const fs::path copy = own_state_files(restored, folder).back();
    // Equal leading characters show that the restored A has used the same sequence again. Without
    // that the rest of the test would prove nothing.
    ASSERT_EQ(copy.filename().string().substr(0, 27), original.filename().string().substr(0, 27));
    fs::rename(runtime / "held", original);

    b.ok("create_work", {{"title", "from b"}});
    b.ok("run_sync_now");
    // The run itself succeeds, and the file that was set aside is reported by name in last_error.
    const std::string status = b.ok("sync_status")["state"]["last_error"];
    EXPECT_NE(status.find(copy.filename().string()), std::string::npos) << status;
    EXPECT_NE(status.find("同一设备序号出现不同内容"), std::string::npos) << status;
    // The restored A runs first, so that it finds its earlier file and moves past that number
    // before B reads again. By the last run B's error has to be cleared.
    for (Installation* side : {&restored, &b, &restored, &b}) side->ok("run_sync_now");
    // B had taken the original's row and published it again: it stays, on both.
    EXPECT_EQ(restored.titles(), (std::vector<std::string>{"from b", "original", "restored", "shared"}));
    EXPECT_EQ(b.titles(), restored.titles());
    EXPECT_EQ(b.ok("sync_status")["state"]["last_error"], "");
}

}  // namespace
}  // namespace qalo
