#include <gtest/gtest.h>

#include <filesystem>

#include <nlohmann/json.hpp>

#include "materials/material_fixture.hpp"
#include "materials/material_rows.hpp"
#include "materials/model_reading.hpp"
#include "materials/segments.hpp"
#include "platform/credentials_memory.hpp"
#include "support/document_fixtures.hpp"

namespace qalo {
namespace {

using testing::DocumentFixture;

const std::string kLocalNote = "已读取可提取正文；图表、扫描页或嵌入图片尚未核对，可尝试模型完整读取。";
const std::string kNoModel = "尚未配置专家分析模型，可在“设置 › AI 任务分工”中选择后重新读取。";

// What each imported file shows once read with no model routed: the text it holds,
// or why it holds none, in words a user can act on.
TEST(UnreadMaterials, EveryFileSaysWhatItHoldsOrWhyNot) {
    testing::MaterialFixture f;
    MemoryCredentialStore credentials;
    const ReadingEnvironment environment{database_path(), attachments_dir(), &credentials};
    const std::string big = f.write("scan.pdf", "");
    std::filesystem::resize_file(big, 52'428'801);
    const struct {
        DocumentFixture file;
        std::string status;
        std::string error;
    } cases[] = {
        // Only what the text cannot hold, pictures, is left for a model to read.
        {testing::docx_with_picture(), "partial", kLocalNote + kNoModel},
        {testing::chinese_manual_pdf(), "ready", ""},
        {testing::docx_with_table(), "ready", ""},
        {testing::html_page(), "ready", ""},
        {testing::empty_docx(), "failed", "未找到可提取的正文，文件可能为空。" + kNoModel},
        {{"thesis.tex", "\\section{引言}", ""}, "failed", "暂不支持在本地读取 .tex 文件的正文。" + kNoModel},
        {{"notes.txt.gz", "\x1f\x8b\x08", ""}, "failed", "暂不支持在本地读取 .gz 文件的正文。" + kNoModel},
        {{"photo.PNG", "\x89PNG", ""}, "failed", "暂不支持在本地读取 .png 文件的正文。" + kNoModel},
        {{"scan.pdf", "", ""}, "unsupported", "文件超过 50 MiB 上限（52,428,800 字节），无法读取正文；请拆分或压缩后重新导入"},
    };
    std::vector<std::int64_t> ids;
    for (const auto& c : cases) {
        const std::string path = c.file.name == "scan.pdf" ? big : f.write(c.file.name, c.file.bytes);
        ids.push_back(f.import(path)["id"].get<std::int64_t>());
    }
    EXPECT_EQ(run_read_kol_materials_job(environment, f.expert, ids, false)["local"], 3);
    for (std::size_t i = 0; i < ids.size(); ++i) {
        SCOPED_TRACE(cases[i].file.name);
        const Json preview = get_material_preview(f.db, ids[i], std::nullopt, std::nullopt);
        EXPECT_EQ(preview["material"]["status"], cases[i].status);
        EXPECT_EQ(preview["material"]["error"], cases[i].error);
        const Json& segments = preview["segments"];
        if (cases[i].status == "failed" || cases[i].status == "unsupported") {
            EXPECT_TRUE(segments.empty());
        } else {
            ASSERT_EQ(segments.size(), 1u);
            EXPECT_EQ(segments[0]["text"], cases[i].file.text);
        }
    }
    // Read again later (still no model): the local reading's note is kept, not stacked.
    EXPECT_EQ(run_read_kol_materials_job(environment, f.expert, {ids[0]}, true)["local"], 0);
    EXPECT_EQ(get_material(f.db, ids[0])["error"], kLocalNote + kNoModel);
    // A quote across the page's wrap is found in what was stored.
    EXPECT_EQ(f.count("SELECT COUNT(*) FROM material_segments WHERE instr(text,'熟悉电子文档')>0"), 1);
}

}  // namespace
}  // namespace qalo
