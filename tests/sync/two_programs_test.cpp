// Two installations of the real program, each with its own data directory, sharing one folder.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "support/eventually.hpp"
#include "support/ipc_client.hpp"
#include "support/running_program.hpp"
#include "support/temp_dir.hpp"
#include "service_fixture.hpp"

namespace qalo {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr std::chrono::milliseconds kSlow{120000};

struct Installation {
    Installation(const fs::path& run_dir) : program(run_dir) {
        program.start();
        const std::string url = program.launch_url();
        if (url.empty()) throw std::runtime_error("no launch URL");
        client = testing::IpcClient::connected(url);
    }
    json ok(const std::string& cmd, const json& args = json::object()) {
        const json reply = client->call(cmd, args, kSlow);
        EXPECT_TRUE(reply.contains("ok")) << cmd << ": " << reply.dump();
        return reply.value("ok", json());
    }
    std::vector<std::string> titles() {
        std::vector<std::string> out;
        for (const json& work : ok("list_works")) out.push_back(work["title"]);
        std::sort(out.begin(), out.end());
        return out;
    }
    json work_named(const std::string& title) {
        for (const json& work : ok("list_works")) {
            if (work["title"] == title) return work;
        }
        return json();
    }
    fs::path data() const { return program.run_dir_ / "appdata" / "QaloDesktop"; }

    testing::RunningProgram program;
    std::unique_ptr<testing::IpcClient> client;
};

TEST(TwoPrograms, ConnectJoinEditSyncAndResolve) {
    testing::TempDir dir;
    const fs::path runtime = dir / ".test-runtime";
    const fs::path folder = runtime / "cloud";
    fs::create_directories(folder);
    Installation a(runtime / "run-a");
    Installation b(runtime / "run-b");

    a.ok("create_work", {{"title", "shared plan"}});
    const json expert = a.ok("save_kol_expert", {{"name", "王"}, {"institution", "院"}, {"specialty", "心内"}, {"projects", json::array()}, {"archived", false}});
    const std::string bytes = std::string("%PDF-1.4\n", 9) + std::string(70000, '\x7f') + "\n%%EOF";
    testing::spit(runtime / "files" / "纪要.pdf", bytes);
    const json job = a.ok("start_ai_job", {{"request", {{"command", "import_kol_materials"},
                                                         {"args", {{"expertId", expert["id"]},
                                                                   {"paths", {(runtime / "files" / "纪要.pdf").string()}}}}}}});
    ASSERT_TRUE(testing::eventually([&] { return a.ok("get_ai_job", {{"id", job["id"]}})["status"] != "running"; },
                                    std::chrono::seconds(60)));

    EXPECT_EQ(a.ok("connect_sync_folder", {{"directory", folder.string()}, {"mode", "initialize_from_local"}})["phase"],
              "connected");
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
    EXPECT_EQ(blobs, 1);

    // Edits on both sides, then the same field on both: a conflict to choose.
    a.ok("create_work", {{"title", "a later"}});
    b.ok("create_work", {{"title", "b later"}});
    a.ok("run_sync_now");
    b.ok("run_sync_now");
    a.ok("run_sync_now");
    EXPECT_EQ(a.titles(), b.titles());
    EXPECT_EQ(a.titles(), (std::vector<std::string>{"a later", "b later", "shared plan"}));

    const json on_a = a.work_named("shared plan");
    const json on_b = b.work_named("shared plan");
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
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
    json title;
    for (const json& conflict : conflicts_a) {
        if (conflict["field"] == "title") title = conflict;
    }
    ASSERT_TRUE(title.is_object()) << conflicts_a.dump();

    a.ok("resolve_sync_conflict", {{"id", title["id"]}, {"choice", "local"}});
    for (int round = 0; round < 2; ++round) {
        a.ok("run_sync_now");
        b.ok("run_sync_now");
    }
    EXPECT_EQ(a.titles(), b.titles());
    EXPECT_NE(a.work_named("A's plan"), json());
}

}  // namespace
}  // namespace qalo
