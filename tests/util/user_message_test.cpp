/*
 * Checks how an error's text is made fit to show: technical prefixes are dropped, system messages
 * are replaced by a sentence, and text already meant for the user is left alone. user_failure
 * builds on this for a caught exception, adding its code and parameters if it has them and logging
 * the original when the shown text differs.
 */
#include <gtest/gtest.h>

#include <optional>
#include <stdexcept>
#include <string>

#include "util/user_message.hpp"

namespace qalo {
namespace {

// The system's own words and the layers' prefixes become what failed, in the user's
// words; sentences written for the user pass as they are.
TEST(UserMessage, SystemTextsAndPrefixesBecomeSentences) {
    struct Case {
        std::string text;
        std::optional<std::string> shown;  // none: already for the user
    };
    // The context before a system message is kept and just the tail is replaced. An unknown number
    // such as 999 gets a general sentence, and prefixes can be stacked or sit behind a context.
    const Case cases[] = {
        {"备份操作失败：无法读取 ZIP 压缩包：No such file or directory (os error 2)", "备份操作失败：无法读取 ZIP 压缩包：文件或文件夹不存在"},
        {"无法写入自启动项: Not a directory (os error 20)", "无法写入自启动项: 路径中有一项不是文件夹"},
        {"io error: Permission denied (os error 13)", "没有访问权限"},
        {"Something odd (os error 999)", "系统操作失败"},
        {"分析运行 #3 失败：sqlite error: database is locked", "分析运行 #3 失败：读写数据库时出错"},
        {"sqlite error: 该目录仍关联未归档项目", "该目录仍关联未归档项目"},
        {"migration error: 配置错误: 未配置任务路由: translation", "未配置任务路由: translation"},
        {"配置错误: 所选模型声明不支持此类资料，文件已保存", "所选模型声明不支持此类资料，文件已保存"},
        {"请检查安排的开始和结束时间", std::nullopt},
        {"分析运行 #2 失败：migration error: 请检查安排的开始和结束时间", "分析运行 #2 失败：请检查安排的开始和结束时间"},
        {"请输入要记录的内容", std::nullopt},
        {"", std::nullopt},
    };
    for (const Case& c : cases) EXPECT_EQ(user_facing_error(c.text), c.shown) << c.text;
}

TEST(UserMessage, ACodedFailureKeepsItsCodeValuesAndText) {
    const UserFailure coded = user_failure(Refusal("works.title_required", "标题不能为空", {{"field", "title"}}), "ipc");
    EXPECT_EQ(coded.code, "works.title_required");
    EXPECT_EQ(coded.params, (ErrorParams{{"field", "title"}}));
    EXPECT_EQ(coded.text, "标题不能为空");
    // An ordinary exception carries no code, so the code stays empty and the text is all there is.
    const UserFailure plain = user_failure(std::runtime_error("主窗口不存在"), "ipc");
    EXPECT_EQ(plain.code, "");
    EXPECT_EQ(plain.text, "主窗口不存在");
}

TEST(UserMessage, TheOriginalGoesToTheLog) {
    ::testing::internal::CaptureStderr();
    // The first text is changed for display, so its original is logged under the given tag. The
    // second is shown as it is and adds no line, which the exact comparison below proves.
    EXPECT_EQ(user_failure(std::runtime_error("io error: Permission denied (os error 13)"), "ipc").text, "没有访问权限");
    EXPECT_EQ(user_failure(std::runtime_error("主窗口不存在"), "ipc").text, "主窗口不存在");
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "[ipc] io error: Permission denied (os error 13)\n");
}

}  // namespace
}  // namespace qalo
