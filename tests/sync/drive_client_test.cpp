// Two devices, each a real program whose sync folder a real drive client (syncthing) carries to
// the other device: edits and runs on both, some while the drive is still carrying a state.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <atomic>
#include <optional>
#include <regex>
#include <set>
#include <thread>

#include "installation.hpp"
#include "support/eventually.hpp"
#include "support/syncthing_instance.hpp"
#include "support/temp_dir.hpp"

namespace qalo {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::Installation;
using testing::SyncthingInstance;

constexpr auto kSettle = std::chrono::seconds(30);
constexpr int kRounds = 4;

// Notes long enough that sixteen tasks outgrow a single state file and travel in chunks.
std::string long_notes(const std::string& title, int version) {
    std::string notes = title + " v" + std::to_string(version) + "\n";
    while (notes.size() < 600 * 1024) notes += notes.substr(0, 4096) + std::to_string(notes.size());
    return notes;
}

// The drive looks at its folder over and over for as long as this lives, as a drive client that
// notices every file the moment it appears.
class Scanning {
public:
    explicit Scanning(const SyncthingInstance& drive)
        : thread_([this, &drive] {
              try {
                  while (!done_) drive.scan();
              } catch (const std::exception&) {  // the drive went away: the checks after say why
              }
          }) {}
    ~Scanning() {
        done_ = true;
        thread_.join();
    }

private:
    std::atomic<bool> done_ = false;
    std::thread thread_;
};

struct Device {
    Device(const fs::path& runtime, const std::string& name)
        : folder(runtime / ("drive-" + name)), drive(runtime / ("syncthing-" + name)), run_dir(runtime / ("run-" + name)) {
        fs::create_directories(folder);
    }
    Installation& program() { return *installation; }
    // Every task as title and notes, which a converged pair holds alike.
    std::set<std::pair<std::string, std::string>> tasks() {
        std::set<std::pair<std::string, std::string>> out;
        for (const json& task : program().ok("list_tasks")) out.emplace(task["title"], task.value("notes", ""));
        return out;
    }
    void run() {
        const Scanning scanning(drive);
        const json status = program().ok("run_sync_now");
        ASSERT_TRUE(status.is_object()) << status.dump();
    }

    fs::path folder;
    SyncthingInstance drive;
    fs::path run_dir;
    std::optional<Installation> installation;
};

// What the drive client shows when both devices hold the same files, or why they do not yet.
std::string drive_report(const Device& a, const Device& b) {
    std::string out;
    for (const Device* side : {&a, &b}) {
        out += side->folder.filename().string() + ": " + side->drive.get("/rest/db/status?folder=qalo").dump() +
               " errors " + side->drive.folder_errors().dump() + "\n";
    }
    return out;
}

// Scans both folders and polls until the drive has carried everything both ways.
bool carried(Device& a, Device& b) {
    const auto deadline = std::chrono::steady_clock::now() + kSettle;
    while (std::chrono::steady_clock::now() < deadline) {
        a.drive.scan();
        b.drive.scan();
        if (a.drive.in_sync_with(b.drive) && b.drive.in_sync_with(a.drive)) return true;
        // A failed pull pauses the folder for a minute: no use waiting for it.
        if (!a.drive.folder_errors().empty() || !b.drive.folder_errors().empty()) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
}

// Half-written files of the programs', the drive's partial downloads and its conflict copies.
std::vector<std::string> leftovers(const fs::path& folder) {
    std::vector<std::string> out;
    for (const auto& entry : fs::recursive_directory_iterator(folder)) {
        const std::string name = entry.path().filename().string();
        if (name.ends_with(".tmp") || name.find(".sync-conflict-") != std::string::npos || name.starts_with("~syncthing~")) {
            out.push_back(fs::relative(entry.path(), folder).string());
        }
    }
    return out;
}

// The lines of the drive's log that match, those for everyone or its debugging lines.
std::vector<std::string> log_lines(const std::string& log, const std::regex& pattern, bool debugging = false) {
    std::vector<std::string> out;
    std::istringstream lines(log);
    for (std::string line; std::getline(lines, line);) {
        if ((line.find(" DEBUG: ") != std::string::npos) == debugging && std::regex_search(line, pattern)) {
            out.push_back(line);
        }
    }
    return out;
}
const std::regex kFailedPull(R"(Puller \(folder|pull: |Failed to sync)");
const std::regex kNoProgress(R"(isn't making sync progress)");
const std::regex kPullError(R"( new error for )");
const std::regex kPeerMovedOn(
    R"(peers who had this file went away, or the file has changed while syncing|no connected device has the required version of this file)");
const std::regex kTemporaryMet(R"re(item ".*\.tmp"\))re");

// Files the drive could not pull. A pull retried because the peer replaced its file while it
// was carried is the drive at work (B writes while A's drive still carries its last state);
// the drive tells why a pull failed only in its debugging lines.
std::vector<std::string> failed_pulls(const std::string& log) {
    std::vector<std::string> out = log_lines(log, kFailedPull);
    const std::vector<std::string> errors = log_lines(log, kPullError, true);
    bool all_peer_moved_on = !errors.empty();
    for (const std::string& error : errors) {
        if (!std::regex_search(error, kPeerMovedOn)) {
            out.push_back(error);
            all_peer_moved_on = false;
        }
    }
    if (!all_peer_moved_on) {
        for (const std::string& line : log_lines(log, kNoProgress)) out.push_back(line);
    }
    return out;
}

TEST(DriveClient, TwoDevicesConvergeThroughSyncthingWithNothingLeftBehind) {
    ASSERT_TRUE(fs::exists(testing::syncthing_program))
        << testing::syncthing_program << " is missing: scripts/install-deps installs syncthing";
    testing::TempDir dir;
    const fs::path runtime = dir / ".test-runtime";
    Device a(runtime, "a");
    Device b(runtime, "b");
    a.drive.start(a.folder, b.drive);
    b.drive.start(b.folder, a.drive);
    a.installation.emplace(a.run_dir);
    b.installation.emplace(b.run_dir);
    a.drive.wait_until_serving();
    b.drive.wait_until_serving();
    ASSERT_TRUE(testing::eventually([&] { return a.drive.connected_to(b.drive) && b.drive.connected_to(a.drive); },
                                    kSettle));

    std::vector<json> big;
    for (int i = 0; i < 16; ++i) {
        const std::string title = "a-big-" + std::to_string(i);
        big.push_back(a.program().ok("create_task", {{"title", title}, {"notes", long_notes(title, 0)}}));
    }
    a.program().ok("create_work", {{"title", "shared plan"}});
    {
        const Scanning scanning(a.drive);
        EXPECT_EQ(a.program().ok("connect_sync_folder", {{"directory", a.folder.string()}, {"mode", "initialize_from_local"}})
                      ["phase"],
                  "connected");
    }
    ASSERT_TRUE(carried(a, b)) << drive_report(a, b);
    EXPECT_EQ(b.program().ok("probe_sync_folder", {{"directory", b.folder.string()}})["kind"], "existing");
    {
        const Scanning scanning(b.drive);
        b.program().ok("connect_sync_folder", {{"directory", b.folder.string()}, {"mode", "use_folder"}});
    }

    // Every other round B runs at once, while the drive still carries A's new state; A always
    // runs while B's last state is still on its way.
    for (int round = 1; round <= kRounds; ++round) {
        const std::string suffix = std::to_string(round);
        json& changed = big[round % big.size()];
        a.program().ok("update_task", {{"id", changed["id"]}, {"title", changed["title"]},
                                       {"notes", long_notes(changed["title"], round)}});
        a.program().ok("create_work", {{"title", "a-" + suffix}});
        b.program().ok("create_task", {{"title", "b-" + suffix}, {"notes", long_notes("b-" + suffix, round)}});
        a.run();
        if (round % 2 == 0) {
            ASSERT_TRUE(carried(a, b)) << "round " << round << "\n" << drive_report(a, b);
        }
        b.run();
    }
    for (Device* side : {&a, &b, &a}) {
        ASSERT_TRUE(carried(a, b)) << drive_report(a, b);
        side->run();
    }
    ASSERT_TRUE(carried(a, b)) << drive_report(a, b);

    EXPECT_EQ(a.program().titles(), b.program().titles());
    EXPECT_EQ(a.program().titles().size(), kRounds + 1u);
    const auto tasks = a.tasks();
    EXPECT_EQ(tasks.size(), big.size() + kRounds);
    EXPECT_TRUE(tasks == b.tasks()) << "the two devices hold different tasks";
    for (Device* side : {&a, &b}) {
        const std::string name = side->folder.filename().string();
        EXPECT_EQ(side->program().ok("list_sync_conflicts"), json::array()) << name;
        EXPECT_EQ(side->program().ok("sync_status")["state"]["last_error"], "") << name;
        EXPECT_EQ(side->drive.folder_errors(), json::array()) << name;
        const std::string log = side->drive.log();
        ASSERT_NE(log.find("Ready to synchronize"), std::string::npos) << name << ": no log of the drive's to read";
        EXPECT_EQ(failed_pulls(log), std::vector<std::string>{}) << name << ": failed pulls";
        EXPECT_EQ(log_lines(log, kTemporaryMet), std::vector<std::string>{}) << name << ": the drive met a half-written file";
        EXPECT_EQ(leftovers(side->folder), std::vector<std::string>{}) << name;
    }
}

}  // namespace
}  // namespace qalo
