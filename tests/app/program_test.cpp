// The real program, headless in isolated test mode, driven over its WebSocket.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <regex>
#include <thread>

#include "support/ipc_client.hpp"
#include "support/running_program.hpp"
#include "support/temp_dir.hpp"

extern char** environ;

namespace qalo {
namespace {

namespace fs = std::filesystem;

using testing::RunningProgram;

// The steps depend on their order: the second instance starts while the first is running, the
// process maps are read while it is alive, and SIGTERM comes last.
TEST(Program, ServesCommandsAndQuitsCleanlyOnSigterm) {
    testing::TempDir dir;
    RunningProgram program(dir / ".test-runtime" / "run-1");
    program.start();
    const std::string url = program.launch_url();
    ASSERT_FALSE(url.empty()) << "no launch URL";

    // A second instance of the same test run ends at once with status 0.
    const pid_t second = program.spawn(dir / "second.txt");
    EXPECT_EQ(RunningProgram::wait_exit(second, std::chrono::seconds(10)), 0);

    auto client = testing::IpcClient::connected(url);
    const auto reply = client->call("app_settings_set", {{"key", "locale"}, {"value", "en-US"}});
    EXPECT_TRUE(reply.contains("ok")) << reply.dump();
    EXPECT_EQ(client->call("app_settings_get", {{"key", "locale"}})["ok"], "en-US");
    EXPECT_EQ(client->call("app_settings_get", nlohmann::json::object())["error"],
              "invalid args `key` for command `app_settings_get`: command app_settings_get missing required key key");
    EXPECT_EQ(client->call("set_autostart", {{"enabled", "true"}})["error"],
              "invalid args `enabled` for command `set_autostart`: invalid type: string \"true\", expected a boolean");
    // Command names are matched with case, so a capital A makes this an unknown command.
    EXPECT_EQ(client->call("App_settings_get", {{"key", "locale"}})["error"], "Command App_settings_get not found");

    // Headless, the desktop libraries are never loaded.
    std::ifstream maps("/proc/" + std::to_string(program.pid_) + "/maps");
    // Read to the end of the stream, because files under /proc report no useful size. By now the
    // program has answered commands, so a library loaded for them would show in its map.
    const std::string mapped((std::istreambuf_iterator<char>(maps)), {});
    EXPECT_EQ(mapped.find("libgtk-3"), std::string::npos);
    EXPECT_EQ(mapped.find("libqalo-desktop-gtk"), std::string::npos);

    // The launch URL was used up.
    const auto port = static_cast<std::uint16_t>(std::stoi(url.substr(url.rfind(':') + 1)));
    // The port is what follows the last colon; stoi stops at the first character that is not a
    // digit, so a path after it does not matter. The used URL still redirects with 302: what shows
    // that it opened no session is the absent cookie and the empty token.
    testing::IpcClient replay(port);
    const auto replayed = replay.launch(url);
    EXPECT_EQ(replayed.status, 302u);
    EXPECT_FALSE(replayed.header("set-cookie"));
    EXPECT_TRUE(replay.session_token().empty());

    ASSERT_EQ(::kill(program.pid_, SIGTERM), 0);
    EXPECT_EQ(RunningProgram::wait_exit(program.pid_, std::chrono::seconds(15)), 0);
    const fs::path wal = program.run_dir_ / "appdata" / "QaloDesktop" / "qalo-desktop.db-wal";
    // Closing the last connection lets SQLite fold the write-ahead log into the database, which
    // leaves the log gone or empty. Content here would mean the program ended without that step.
    EXPECT_TRUE(!fs::exists(wal) || fs::file_size(wal) == 0);
}

TEST(Program, RefusesTestDirectoriesOutsideOneRun) {
    testing::TempDir dir;
    RunningProgram program(dir / ".test-runtime" / "run-2");
    std::vector<std::string> env = program.environment();
    for (auto& e : env) {
        // One of the four directories outside the run is enough for a refusal. This happens before
        // the pointers are taken below, since assigning to a string may move its characters.
        if (e.starts_with("TMP=")) e = "TMP=/tmp";
    }
    std::vector<char*> envp;
    // envp points into the strings of env, so env must stay unchanged until the spawn. posix_spawn
    // finds the end of the list by its null pointer.
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string path = QALO_PROGRAM_PATH;
    char* argv[] = {path.data(), nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    const auto output = dir / "refused.txt";
    // Descriptor 2 goes to a file so that the whole of stderr can be compared with the one
    // expected line.
    posix_spawn_file_actions_addopen(&actions, 2, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    pid_t pid = -1;
    ASSERT_EQ(posix_spawn(&pid, path.c_str(), &actions, nullptr, argv, envp.data()), 0);
    posix_spawn_file_actions_destroy(&actions);
    EXPECT_EQ(RunningProgram::wait_exit(pid, std::chrono::seconds(10)), 1);
    std::ifstream in(output);
    const std::string text((std::istreambuf_iterator<char>(in)), {});
    EXPECT_EQ(text, "[single-instance] check failed: Test instance requires four isolated directories\n");
}

}  // namespace
}  // namespace qalo
