#include <gtest/gtest.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "ai/api_keys.hpp"
#include "ai/provider_store.hpp"
#include "ai/provider_seed.hpp"
#include "ai/routes.hpp"
#include "materials/material_fixture.hpp"
#include "support/document_fixtures.hpp"
#include "support/repeat.hpp"
#include "materials/material_rows.hpp"
#include "materials/model_reading.hpp"
#include "materials/segments.hpp"
#include "platform/credentials_memory.hpp"
#include "support/fake_vendor.hpp"
#include "util/command_error.hpp"
#include "util/coded_error.hpp"

namespace qalo {
namespace {

using testing::MaterialFixture;
using testing::repeat;

// A chat-completions answer carrying `content`.
std::string chat_reply(const std::string& content) {
    return Json{{"choices", Json::array({Json{{"index", 0},
                                              {"message", Json{{"role", "assistant"}, {"content", content}}},
                                              {"finish_reason", "stop"}}})}}
        .dump();
}

std::string reading_of(std::vector<std::int64_t> ids) {
    Json files = Json::array();
    for (const std::int64_t id : ids) {
        files.push_back(Json{{"id", id}, {"segments", Json::array({fmt::format("读到 {}", id)})}, {"limitations", Json::array()}});
    }
    return Json{{"files", files}}.dump();
}

struct ReadingFixture : MaterialFixture {
    test::FakeVendor vendor;
    MemoryCredentialStore credentials;
    ReadingEnvironment environment{database_path(), attachments_dir(), &credentials};
    ProviderConnection connection;

    explicit ReadingFixture(const std::string& capabilities = R"({"input_modalities":["text","image","file"]})") {
        ConnectionFields fields;
        fields.display_name = "vendor";
        fields.provider_type = "custom";
        fields.base_url = vendor.base_url();
        fields.enabled = true;
        connection = insert_provider_connection(db, fields);
        save_ai_task_route(db, "kol_analysis", testing::add_model(db, connection.id, "reader", true, true, capabilities).id);
    }

    std::int64_t add(const std::string& name, const std::string& bytes) {
        return import(write(name, bytes))["id"].get<std::int64_t>();
    }
    Json row(std::int64_t id) { return get_material(db, id); }
    Json run(const std::vector<std::int64_t>& ids, bool force = false) {
        return run_read_kol_materials_job(environment, expert, ids, force);
    }
    // Ids of the manifest of each request, in order.
    std::vector<std::vector<std::int64_t>> batches() {
        std::vector<std::vector<std::int64_t>> out;
        for (const auto& request : vendor.requests()) {
            const Json body = Json::parse(request.body);
            const Json& content = body["messages"].back()["content"];
            std::string text = content.is_string() ? content.get<std::string>() : std::string();
            for (const Json& part : content.is_array() ? content : Json::array()) {
                if (part.value("type", "") == "text") text = part["text"].get<std::string>();
            }
            const Json manifest = Json::parse(text);
            std::vector<std::int64_t> ids;
            for (const Json& file : manifest["files_in_attachment_order"]) ids.push_back(file["id"].get<std::int64_t>());
            out.push_back(ids);
        }
        return out;
    }
};

TEST(MaterialReadingContract, AnswersAreCheckedAsAWholeBeforeAnythingIsStored) {
    MaterialFixture f;
    const std::int64_t a = f.import(f.write("a.bin", "a"))["id"].get<std::int64_t>();
    const std::int64_t b = f.import(f.write("b.bin", "b"))["id"].get<std::int64_t>();
    f.db.execute("UPDATE kol_materials SET status='reading'");
    const std::vector<Json> rows{get_material(f.db, a), get_material(f.db, b)};
    const auto file = [](std::int64_t id, Json segments, Json limitations = Json::array()) {
        return Json{{"id", id}, {"segments", segments}, {"limitations", limitations}};
    };
    const Json one = Json::array({"x"});
    const std::string shape = "模型未返回有效资料结构，请重试";
    const std::string owner = "模型返回了错误的资料归属，读取结果未保存";
    const std::string limits = "模型读取内容为空或超限，未保存为成功结果";
    const std::pair<std::string, std::string> cases[] = {
        {"not json", shape},
        {Json{{"files", {file(a, one), file(b, one)}}, {"extra", 1}}.dump(), shape},
        {Json{{"files", {file(a, one), Json{{"id", b}, {"segments", one}, {"limitations", Json::array()}, {"x", 1}}}}}.dump(), shape},
        {Json{{"files", {file(a, one), Json{{"id", 1.5}, {"segments", one}, {"limitations", Json::array()}}}}}.dump(), shape},
        {Json{{"files", {file(a, one), file(b + 1, one)}}}.dump(), owner},
        {Json{{"files", {file(a, one), file(b, one), file(b, one)}}}.dump(), owner},
        {Json{{"files", {file(b, one)}}}.dump(), owner},
        {Json{{"files", {file(a, one), file(b, Json::array())}}}.dump(), limits},
        {Json{{"files", {file(a, one), file(b, Json(std::vector<std::string>(121, "s")))}}}.dump(), limits},
        {Json{{"files", {file(a, one), file(b, Json::array({repeat("字", 3501)}))}}}.dump(), limits},
        {Json{{"files", {file(a, one), file(b, Json::array({" \n "}))}}}.dump(), limits},
        {Json{{"files", {file(a, one), file(b, one, Json(std::vector<std::string>(11, "l")))}}}.dump(), limits},
    };
    for (const auto& [answer, error] : cases) {
        try {
            store_model_reading(f.db, rows, "model-reader-v1:k", answer);
            ADD_FAILURE() << "stored: " << answer.substr(0, 200);
        } catch (const Refusal& e) {
            EXPECT_EQ(e.what(), error) << answer.substr(0, 200);
        }
    }
    EXPECT_EQ(f.count("SELECT COUNT(*) FROM material_segments"), 0);

    // Limits at their edge pass, in the positional form and inside a code fence.
    const Json edge = Json::array({Json::array({Json::array({a, std::vector<std::string>(120, repeat("字", 3500)),
                                                              std::vector<std::string>(10, repeat("限", 500))}),
                                                 Json::array({b, Json::array(), Json::array({"扫描件无法识别"})})})});
    store_model_reading(f.db, rows, "model-reader-v1:k", "```json\n" + edge.dump() + "\n```");
    EXPECT_EQ(f.count("SELECT COUNT(*) FROM material_segments"), 120);
    EXPECT_EQ(get_material(f.db, b)["status"], "unsupported");
    EXPECT_EQ(get_material(f.db, b)["error"], "扫描件无法识别");
}

TEST(MaterialReadingContract, ModelSegmentsFollowTheExtractedOnes) {
    MaterialFixture f;
    const std::int64_t id = f.import(f.write("a.pdf", "a"))["id"].get<std::int64_t>();
    save_material_reading(f.db, id, 1, local_reader_key,
                          {{"e1", "正文字符 1–2", "extracted_text"}, {"e2", "l", "extracted_text"},
                           {"e3", "l", "extracted_text"}},
                          true, "");
    const std::vector<Json> rows{get_material(f.db, id)};
    store_model_reading(f.db, rows, "model-reader-v1:k",
                        Json{{"files", {Json{{"id", id}, {"segments", Json::array({"m1", "m2"})}, {"limitations", Json::array({"A", "B"})}}}}}.dump());
    const Json preview = get_material_preview(f.db, id, std::nullopt, std::nullopt);
    ASSERT_EQ(preview["segments"].size(), 5u);
    EXPECT_EQ(preview["segments"][3]["locator"], "文件级 · 模型解读段 1");
    EXPECT_EQ(preview["segments"][4]["kind"], "model_interpretation");
    EXPECT_EQ(preview["material"]["status"], "partial");
    EXPECT_EQ(preview["material"]["error"], "模型解读，需回到原资料核对；未验证页码定位。A；B");

    // A failure text is cut to 1500 characters; a moved-on revision is left alone.
    mark_material_read_failure(f.db, id, 1, repeat("错", 2000), false);
    EXPECT_EQ(get_material(f.db, id)["error"], repeat("错", 1500));
    mark_material_read_failure(f.db, id, 0, "stale", false);
    EXPECT_EQ(get_material(f.db, id)["status"], "partial");
}

TEST(MaterialModelReading, BatchesHoldAtMostFourFilesAndTwentyMebibytes) {
    ReadingFixture f;
    std::vector<std::int64_t> small;
    for (int i = 0; i < 5; ++i) small.push_back(f.add(fmt::format("p{}.png", i), fmt::format("png {}", i)));
    const std::string eight(8 * 1024 * 1024, 'x');
    std::vector<std::int64_t> large;
    for (int i = 0; i < 3; ++i) large.push_back(f.add(fmt::format("l{}.png", i), eight + std::to_string(i)));
    f.vendor.script({{200, chat_reply(reading_of({small[0], small[1], small[2], small[3]}))},
                     {200, chat_reply(reading_of({small[4]}))},
                     {200, chat_reply(reading_of({large[0], large[1]}))},
                     {200, chat_reply(reading_of({large[2]}))}});
    EXPECT_EQ(f.run(small), Json({{"processed", 5}, {"message", "资料读取结束，请查看每份资料的覆盖范围与状态"}}));
    EXPECT_EQ(f.run(large)["processed"], 3);  // 8 + 8 + 8 MiB is over 20 MiB
    EXPECT_EQ(f.batches(), (std::vector<std::vector<std::int64_t>>{
                               {small[0], small[1], small[2], small[3]}, {small[4]}, {large[0], large[1]}, {large[2]}}));
    std::vector<std::int64_t> all = small;
    all.insert(all.end(), large.begin(), large.end());
    for (const std::int64_t id : all) EXPECT_EQ(f.row(id)["status"], "partial");
    const Json body = Json::parse(f.vendor.requests().front().body);
    EXPECT_EQ(body["messages"].front()["role"], "system");
    EXPECT_FALSE(f.vendor.requests().front().headers.at("authorization").empty());

    // The same content for another expert with the same route takes the cache, no call.
    const std::size_t calls = f.vendor.requests().size();
    const std::int64_t other = f.add_expert("李");
    const std::int64_t copy = f.import(f.write("copy.png", "png 0"), other)["id"].get<std::int64_t>();
    EXPECT_EQ(run_read_kol_materials_job(f.environment, other, {copy}, false)["processed"], 1);
    EXPECT_EQ(f.vendor.requests().size(), calls);
    EXPECT_EQ(f.row(copy)["status"], "partial");
}

TEST(MaterialModelReading, WhatTheModelCannotTakeAndWhatIsReadLocally) {
    ReadingFixture f(R"({"input_modalities":["text","file"]})");
    const std::int64_t photo = f.add("photo.png", "png");
    const std::int64_t text = f.add("notes.md", "# 纪要\n内容");
    // The photo reaches the model stage but is never sent.
    EXPECT_EQ(f.run({text, photo})["processed"], 1);
    EXPECT_EQ(f.row(text)["status"], "ready");
    EXPECT_EQ(f.row(photo)["status"], "unsupported");
    EXPECT_EQ(f.row(photo)["error"], "所选模型声明不支持此类资料，文件已保存");
    EXPECT_TRUE(f.vendor.requests().empty());
    // A document read whole is ready; one with pictures keeps its text and its note, and
    // learns, as a hint beside the note, that this model has no way to read the rest.
    const std::int64_t whole = f.add("whole.docx", testing::docx_in_runs().bytes);
    const std::int64_t figure = f.add("figure.docx", testing::docx_with_picture().bytes);
    EXPECT_EQ(f.run({whole, figure})["processed"], 1);
    EXPECT_EQ(f.row(whole)["status"], "ready");
    EXPECT_EQ(f.row(whole)["error"], "");
    EXPECT_EQ(f.row(figure)["status"], "partial");
    EXPECT_EQ(f.row(figure)["error"], "已读取可提取正文；图表、扫描页或嵌入图片尚未核对，可尝试模型完整读取。"
                                      "当前接口没有此格式的文件读取通道，资料已保存；可更换专家分析模型后重试");
    EXPECT_TRUE(f.vendor.requests().empty());
    // Ready and not forced: left alone.
    const Json before = f.row(text);
    EXPECT_EQ(f.run({text}), Json({{"local", 1}, {"message", "资料状态已更新，可在资料列表查看详情"}}));
    EXPECT_EQ(f.row(text), before);

    const std::pair<std::vector<std::int64_t>, std::string> refusals[] = {
        {{}, "请每次读取1–100份资料"},
        {std::vector<std::int64_t>(101, text), "请每次读取1–100份资料"},
    };
    for (const auto& [ids, error] : refusals) {
        try {
            f.run(ids);
            ADD_FAILURE() << ids.size();
        } catch (const Refusal& e) {
            EXPECT_EQ(e.what(), error);
            EXPECT_EQ(e.code(), "materials.reading_batch_size");
        }
    }
    const std::int64_t foreign = f.import(f.write("x.png", "foreign"), f.add_expert("李"))["id"].get<std::int64_t>();
    try {
        f.run({text, foreign}, true);
        ADD_FAILURE() << "read another expert's material";
    } catch (const CommandError& e) {
        EXPECT_STREQ(e.what(), "资料归属与当前专家不一致");
    }
    EXPECT_EQ(f.row(text), before);  // nothing changed
}

TEST(MaterialModelReading, FailuresAreMarkedAndNoSecretIsStored) {
    ReadingFixture f;
    const std::int64_t a = f.add("a.png", "a");
    const std::int64_t b = f.add("b.pdf", "%PDF-1.4 not really");
    testing::EnvGuard env;
    env.set("QALO_ISOLATED_TEST", std::nullopt);
    EXPECT_EQ(f.run({a, b})["processed"], 2);
    for (const std::int64_t id : {a, b}) {
        EXPECT_EQ(f.row(id)["status"], "failed");
        EXPECT_EQ(f.row(id)["error"], "请在设置中填写专家分析模型的 API Key");
    }
    // A vendor error that echoes the key is stored without it.
    const std::string key = "sk-secret-0123456789";
    f.credentials.write(provider_credential_service, f.connection.credential_ref, key);
    f.vendor.script({{401, R"({"error":{"message":"bad key sk-secret-0123456789, Authorization: Bearer sk-secret-0123456789"}})"}});
    f.run({a}, true);
    const std::string error = f.row(a)["error"].get<std::string>();
    EXPECT_EQ(f.row(a)["status"], "failed");
    EXPECT_EQ(error.find(key), std::string::npos) << error;
    EXPECT_EQ(error.find("0123456789"), std::string::npos) << error;
}

TEST(MaterialModelReading, NoRouteMarksTheMaterialsAndEndsLocally) {
    MaterialFixture f;
    MemoryCredentialStore credentials;
    const ReadingEnvironment environment{database_path(), attachments_dir(), &credentials};
    const std::int64_t id = f.import(f.write("a.png", "a"))["id"].get<std::int64_t>();
    EXPECT_EQ(run_read_kol_materials_job(environment, f.expert, {id}, false)["local"], 0);
    const Json row = get_material(f.db, id);
    EXPECT_EQ(row["status"], "failed");
    // Why the file has no text and where to choose a model; no route name, no error prefix.
    EXPECT_EQ(row["error"], "暂不支持在本地读取 .png 文件的正文。尚未配置专家分析模型，可在“设置 › AI 任务分工”中选择后重新读取。");
}

// A model is chosen but cannot be used: the user is told that, not that none is chosen.
TEST(MaterialModelReading, AChosenModelThatCannotBeUsedIsNamedSo) {
    const char* switched_off[] = {"UPDATE provider_models SET enabled=0", "UPDATE provider_settings SET enabled=0"};
    for (const char* statement : switched_off) {
        ReadingFixture f;
        f.db.execute(statement);
        const std::int64_t id = f.add("a.png", "a");
        f.run({id});
        EXPECT_EQ(f.row(id)["status"], "failed") << statement;
        EXPECT_EQ(f.row(id)["error"],
                  "暂不支持在本地读取 .png 文件的正文。所选的专家分析模型当前不能使用（模型或其服务已停用或已不存在），"
                  "可在“设置 › AI 任务分工”中重新选择后重新读取。")
            << statement;
    }
}

}  // namespace
}  // namespace qalo
