#include <gtest/gtest.h>

#include <fstream>
#include <functional>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "ai/provider_seed.hpp"
#include "ai/routes.hpp"
#include "db/recovery.hpp"
#include "materials/extract.hpp"
#include "materials/model_reading.hpp"
#include "materials/model_reading_outcome.hpp"
#include "materials/segments.hpp"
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
    EXPECT_EQ(done["result"]["failed"], Json::parse(R"([{"filename":"relative.txt","error":"请选择普通文件",)"
                                                    R"("failure":{"code":"materials.not_regular_file","params":{},"text":"请选择普通文件"}}])"));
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
    EXPECT_EQ(done["result"]["reading_error"], "资料索引无法读取");
    EXPECT_EQ(f.count("SELECT COUNT(*) FROM kol_materials WHERE status='reading'"), 0);
    EXPECT_EQ(f.count(fmt::format("SELECT COUNT(*) FROM kol_materials WHERE expert_id={} AND status='failed' AND "
                                  "error='资料索引无法读取'",
                                  f.expert)),
              2);
}

// Every note the reading writes keeps its code and values beside its text where the page
// lists materials; a cleared note, or one a peer wrote over it, names none.
TEST(MaterialCommands, ANoteKeepsItsCodeUntilItsTextChanges) {
    MaterialCommands f;
    using Write = std::function<void(Connection&, std::int64_t, std::int64_t)>;
    const auto unread = [](ExtractStatus status, std::string warning = "") {
        ExtractedText extracted;
        extracted.status = status;
        if (!warning.empty()) extracted.warnings.push_back(std::move(warning));
        return extracted;
    };
    const auto read = [](const MaterialNote& note) {
        return [note](Connection& c, std::int64_t id, std::int64_t revision) {
            save_material_reading(c, id, revision, local_reader_key, {{"正文", "l", "extracted_text"}}, true, note);
        };
    };
    const char* const not_chosen = "尚未配置专家分析模型，可在“设置 › AI 任务分工”中选择后重新读取。";
    struct Case {
        const char* name;
        Write write;
        const char* code;  // none for a text from elsewhere
        Json params;
        std::string text;
    };
    const std::vector<Case> cases{
        {"pictures", read(pictures_unread_note()), "materials.note_pictures_unread", Json::object(),
         "已读取可提取正文；图表、扫描页或嵌入图片尚未核对，可尝试模型完整读取。"},
        {"model", read(model_reading_note("缺第3页；图表未读")), "materials.note_model_reading",
         Json{{"detail", "缺第3页；图表未读"}}, "模型解读，需回到原资料核对；未验证页码定位。缺第3页；图表未读"},
        {"refusal",
         [](Connection& c, std::int64_t id, std::int64_t revision) {
             mark_material_read_failure(c, id, revision, Refusal("materials.index_unreadable", "资料索引无法读取"), false);
         },
         "materials.index_unreadable", Json::object(), "资料索引无法读取"},
        {"parse",
         [&](Connection& c, std::int64_t id, std::int64_t revision) {
             mark_material_read_failure(c, id, revision, unread_reason(unread(ExtractStatus::failed_parse, "缺少正文"), "a.docx"),
                                        true);
         },
         "materials.unread_parse_failed", Json{{"detail", "缺少正文"}}, "文件无法解析：缺少正文"},
        {"unread, no model",
         [&](Connection& c, std::int64_t id, std::int64_t revision) {
             mark_model_unavailable(c, id, revision, unread_reason(unread(ExtractStatus::unsupported, std::string(extract_not_listed)), "x.heic"),
                                    why_no_model_reads(c, "kol_analysis"));
         },
         "materials.unread_model_unavailable", Json{{"detail", "暂不支持在本地读取 .heic 文件的正文"}, {"cause", "materials.model_not_chosen"}},
         std::string("暂不支持在本地读取 .heic 文件的正文。") + not_chosen},
        {"read, no model",
         [&](Connection& c, std::int64_t id, std::int64_t revision) {
             read(truncated_note())(c, id, revision);
             mark_model_unavailable(c, id, revision, {}, why_no_model_reads(c, "kol_analysis"));
         },
         "materials.note_model_unavailable",
         Json{{"detail", "长文已截取可用范围，未覆盖全部内容。"}, {"cause", "materials.model_not_chosen"}},
         std::string("长文已截取可用范围，未覆盖全部内容。") + not_chosen},
        {"interrupted",
         [](Connection& c, std::int64_t id, std::int64_t) {
             c.execute("UPDATE kol_materials SET status='reading' WHERE id=?1", id);
             recover_interrupted_materials(c);
         },
         "materials.reading_stopped", Json::object(), "上次读取中断，资料已保存，可重新读取"},
        {"model layer's text",
         [](Connection& c, std::int64_t id, std::int64_t revision) { mark_material_read_failure(c, id, revision, "所选模型声明不支持此类资料，文件已保存", true); },
         nullptr, Json(), "所选模型声明不支持此类资料，文件已保存"},
    };
    const auto listed = [&](std::int64_t id) {
        for (const Json& row : f.ok("list_kol_materials", Json{{"expertId", f.expert}})) {
            if (row["id"] == id) return row;
        }
        return Json();
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.name);
        const Json done = f.job("import_kol_materials",
                                Json{{"expertId", f.expert}, {"paths", {f.write(fmt::format("s{}.png", i), c.name)}}});
        ASSERT_EQ(done["status"], "completed") << done.dump();
        const std::int64_t id = done["result"]["saved"][0]["id"].get<std::int64_t>();
        const std::int64_t revision = listed(id)["revision"].get<std::int64_t>();
        f.db([&](Connection& db) { c.write(db, id, revision); });
        const Json row = listed(id);
        EXPECT_EQ(row["error"], c.text);
        if (c.code == nullptr) {
            EXPECT_FALSE(row.contains("failure")) << row.dump();
        } else {
            EXPECT_EQ(row["failure"], (Json{{"code", c.code}, {"params", c.params}, {"text", c.text}})) << row.dump();
            EXPECT_EQ(f.ok("get_kol_material_preview", Json{{"id", id}})["material"]["failure"], row["failure"]);
        }
        EXPECT_FALSE(row.contains("note_code"));
    }
    // A peer's note over ours, and a cleared note, name no code.
    const std::int64_t first = f.count("SELECT MIN(id) FROM kol_materials");
    f.db([&](Connection& c) { c.execute("UPDATE kol_materials SET error='对方的说明' WHERE id=?1", first); });
    EXPECT_EQ(listed(first)["error"], "对方的说明");
    EXPECT_FALSE(listed(first).contains("failure"));
    const std::int64_t second = first + 1;
    const std::int64_t second_revision = listed(second)["revision"].get<std::int64_t>();
    f.db([&](Connection& c) { read("")(c, second, second_revision); });
    EXPECT_EQ(listed(second)["error"], "");
    EXPECT_FALSE(listed(second).contains("failure"));
    EXPECT_EQ(f.count(fmt::format("SELECT COUNT(*) FROM material_notes WHERE material_id={}", second)), 0);
}

}  // namespace
}  // namespace qalo
