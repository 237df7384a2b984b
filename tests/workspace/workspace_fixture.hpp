#pragma once
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "db/settings.hpp"
#include "support/eventually.hpp"
#include "support/temp_dir.hpp"
#include "works/works_fixture.hpp"
#include "workspace/reconcile.hpp"

namespace qalo::testing {

// A workbench with folders on disk, apart from the data directory, to bind and attach.
class WorkspaceFixture : public ::testing::Test, public WorksFixture {
public:
    ~WorkspaceFixture() override { wait_for_background_reconciles(); }

    // A new folder below the disk, by its canonical path.
    std::filesystem::path folder(const std::string& name) {
        const auto path = disk.path() / name;
        std::filesystem::create_directories(path);
        return std::filesystem::canonical(path);
    }
    static void write_file(const std::filesystem::path& path, const std::string& content) {
        std::ofstream(path, std::ios::binary) << content;
    }

    Json bind(const std::string& name, const std::filesystem::path& path) {
        return invoke("bind_workspace", {{"name", name}, {"path", path.string()}});
    }
    // Binds the folder and waits for its background reconcile.
    std::int64_t bound(const std::filesystem::path& root) {
        const std::int64_t id = ok(bind(root.filename().string(), root))["id"].get<std::int64_t>();
        wait_for_background_reconciles();
        return id;
    }

    std::optional<std::string> setting(const std::string& key) {
        return db([&](Connection& c) { return get_app_setting(c, key); });
    }

    TempDir disk;
};

}  // namespace qalo::testing
