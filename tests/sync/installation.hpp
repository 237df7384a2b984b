/*
 * Starts the program in a directory chosen by the test, connects an IPC client to the launch URL
 * it reports, and gives tests short helpers that send commands through that client.
 */
#pragma once
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/ipc_client.hpp"
#include "support/running_program.hpp"

namespace qalo::testing {

// The real program, started headless, and a window stand-in connected to it.
struct Installation {
    static constexpr std::chrono::milliseconds slow{120000};

    explicit Installation(const std::filesystem::path& run_dir) : program(run_dir) {
        program.start();
        const std::string url = program.launch_url();
        if (url.empty()) throw std::runtime_error("no launch URL");
        client = IpcClient::connected(url);
    }
    // A reply without "ok" records a test failure but does not stop the test; the caller then gets
    // null. Iterating over null runs zero times, so titles() returns an empty list in that case.
    nlohmann::json ok(const std::string& cmd, const nlohmann::json& args = nlohmann::json::object()) {
        const nlohmann::json reply = client->call(cmd, args, slow);
        EXPECT_TRUE(reply.contains("ok")) << cmd << ": " << reply.dump();
        return reply.value("ok", nlohmann::json());
    }
    std::vector<std::string> titles() {
        std::vector<std::string> out;
        for (const nlohmann::json& work : ok("list_works")) out.push_back(work["title"]);
        std::sort(out.begin(), out.end());
        return out;
    }
    nlohmann::json work_named(const std::string& title) {
        for (const nlohmann::json& work : ok("list_works")) {
            if (work["title"] == title) return work;
        }
        // Null means no work has that title, so callers should check before using members.
        return nlohmann::json();
    }
    std::filesystem::path data() const { return program.run_dir_ / "appdata" / "QaloDesktop"; }

    // Declared before client because members are destroyed in reverse order: the connection goes
    // first, then the program.
    RunningProgram program;
    std::unique_ptr<IpcClient> client;
};

}  // namespace qalo::testing
