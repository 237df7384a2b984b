#include <gtest/gtest.h>

#include <fstream>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "ai/provider_seed.hpp"
#include "ai/routes.hpp"
#include "materials/model_reading.hpp"
#include "matters/matters_fixture.hpp"
#include "support/repeat.hpp"
#include "util/hash.hpp"

namespace qalo {
namespace {

struct MaterialCommands : testing::MattersFixture {
    std::int64_t expert = 0;
    std::filesystem::path files = env.dir.path() / "files";

    MaterialCommands() {
        std::filesystem::create_directories(files);
        expert = db([](Connection& c) {
            c.execute("INSERT INTO kol_experts (name, institution, created_at, updated_at) VALUES ('王', '协和', 1, 1)");
            return c.last_insert_rowid();
        });
    }
    std::string write(const std::string& name, const std::string& bytes) {
        std::ofstream(files / name, std::ios::binary) << bytes;
        return (files / name).string();
    }
    // Runs a job to its end and answers its record.
    Json job(const std::string& command, Json args) {
        const Json started = ok("start_ai_job", Json{{"request", {{"command", command}, {"args", args}}}});
        state.jobs.wait_idle();
        return ok("get_ai_job", Json{{"id", started["id"]}});
    }
};

TEST(MaterialCommands, ImportListDescribeRevealAndRemove) {
    MaterialCommands f;
    EXPECT_EQ(f.job("import_kol_materials", Json{{"expertId", f.expert}, {"paths", Json::array()}})["error"],
              "请每批选择1–100份资料");
    const Json done = f.job("import_kol_materials",
                            Json{{"expertId", f.expert}, {"paths", {f.write("纪要.md", "# 纪要\n正文"), "relative.txt"}}});
    ASSERT_EQ(done["status"], "completed") << done.dump();
    EXPECT_EQ(done["result"]["failed"], Json::parse(R"([{"filename":"relative.txt","error":"migration error: 请选择普通文件"}])"));
    const std::int64_t id = done["result"]["saved"][0]["id"].get<std::int64_t>();

    const Json listed = f.ok("list_kol_materials", Json{{"expertId", nullptr}});
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0]["status"], "ready");  // read locally in the same job
    EXPECT_EQ(f.ok("list_kol_materials", Json{{"expertId", f.expert + 1}}), Json::array());

    const std::int64_t revision = listed[0]["revision"].get<std::int64_t>();
    EXPECT_EQ(f.error("update_kol_material", Json{{"id", id}, {"expectedRevision", revision},
                                                  {"description", testing::repeat("说", 2000) + " "}}),
              "资料说明最多2000字");
    f.ok("update_kol_material", Json{{"id", id}, {"expectedRevision", revision}, {"description", "  \u3000 "}});
    EXPECT_EQ(f.error("update_kol_material", Json{{"id", id}, {"expectedRevision", revision}, {"description", "x"}}),
              "资料已更新，请刷新");
    EXPECT_EQ(f.ok("list_kol_materials", Json::object())[0]["description"], "");

    f.ok("reveal_kol_material", Json{{"id", id}});
    ASSERT_EQ(f.app.opener_.revealed.size(), 1u);
    EXPECT_EQ(std::filesystem::path(f.app.opener_.revealed[0]).filename(), sha256_hex("# 纪要\n正文") + ".md");

    const Json preview = f.ok("get_kol_material_preview", Json{{"id", id}});
    EXPECT_EQ(preview["material"]["id"], id);
    EXPECT_EQ(preview["segments"].size(), 1u);

    EXPECT_EQ(f.error("remove_kol_material", Json{{"id", id}, {"expectedRevision", revision}}),
              "资料已更新或移除，请刷新");
    EXPECT_EQ(f.ok("remove_kol_material", Json{{"id", id}, {"expectedRevision", revision + 1}}),
              Json({{"removed", true}, {"pending_cleanup", 0}}));
    EXPECT_EQ(f.count("SELECT COUNT(*) FROM material_blobs"), 0);
    EXPECT_EQ(f.count("SELECT COUNT(*) FROM knowledge_deleted_sources WHERE source_id LIKE 'kol_material:%'"), 1);
    EXPECT_EQ(f.error("reveal_kol_material", Json{{"id", id}}), "not found: 资料已移除");
    EXPECT_EQ(f.error("get_kol_material_preview", Json{{"id", id}}), "not found: 资料已移除");
}

// A removal that committed is reported done although the maintenance after it fails;
// what is left counts as pending and the next run retries.
TEST(MaterialCommands, RemovalStandsWhenTheMaintenanceAfterItFails) {
    MaterialCommands f;
    const Json done = f.job("import_kol_materials", Json{{"expertId", f.expert}, {"paths", {f.write("a.bin", "a")}}});
    ASSERT_EQ(done["result"]["saved"].size(), 1u);
    const Json row = f.ok("list_kol_materials", Json::object())[0];  // the reading raised its revision
    f.db([](Connection& c) { c.execute("INSERT INTO material_import_journal (stage, created_at) VALUES ('../x', 1)"); });
    EXPECT_EQ(f.ok("remove_kol_material", Json{{"id", row["id"]}, {"expectedRevision", row["revision"]}}),
              Json({{"removed", true}, {"pending_cleanup", 2}}));
    EXPECT_EQ(f.count("SELECT COUNT(*) FROM kol_materials"), 0);
}

// A reading that ends the job with an error leaves none of its materials 'reading',
// and an import whose reading fails still reports what it saved.
TEST(MaterialCommands, AFailedReadingLeavesNothingReadingAndKeepsTheImport) {
    MaterialCommands f;
    const std::string capabilities = "{}";
    const std::string key_suffix = sha256_hex(capabilities);
    const std::int64_t connection = f.db([&](Connection& c) {
        const ProviderConnection made = testing::add_connection(c, "vendor");
        save_ai_task_route(c, "kol_analysis", testing::add_model(c, made.id, "reader", true, true, capabilities).id);
        return made.id;
    });
    const std::string reader_key = fmt::format("model-reader-v1:{}:reader:chat_completions:{}", connection, key_suffix);
    // Another expert's copy of the second file carries a cached reading that cannot be read.
    const std::int64_t other = f.db([](Connection& c) {
        c.execute("INSERT INTO kol_experts (name, institution, created_at, updated_at) VALUES ('李', '华山', 1, 1)");
        return c.last_insert_rowid();
    });
    const Json first = f.job("import_kol_materials", Json{{"expertId", other}, {"paths", {f.write("b.png", "b")}}});
    ASSERT_EQ(first["status"], "completed") << first.dump();
    f.db([&](Connection& c) {
        c.execute("INSERT OR REPLACE INTO material_readings (blob_hash, reader_key, segments_json, status, note) VALUES "
                  "(?1, ?2, 'broken', 'partial', '')",
                  sha256_hex("b"), reader_key);
    });

    const Json done = f.job("import_kol_materials",
                            Json{{"expertId", f.expert}, {"paths", {f.write("a.png", "a"), f.write("b2.png", "b")}}});
    ASSERT_EQ(done["status"], "completed") << done.dump();
    EXPECT_EQ(done["result"]["saved"].size(), 2u);
    EXPECT_EQ(done["result"]["reading_error"], "migration error: 资料索引无法读取");
    EXPECT_EQ(f.count("SELECT COUNT(*) FROM kol_materials WHERE status='reading'"), 0);
    EXPECT_EQ(f.count(fmt::format("SELECT COUNT(*) FROM kol_materials WHERE expert_id={} AND status='failed' AND "
                                  "error='migration error: 资料索引无法读取'",
                                  f.expert)),
              2);
}

}  // namespace
}  // namespace qalo
