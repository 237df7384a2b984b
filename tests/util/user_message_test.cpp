#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "util/user_message.hpp"

namespace qalo {
namespace {

// The database's and the system's own words become what failed, in the user's words;
// sentences written for the user pass as they are.
TEST(UserMessage, SystemAndDatabaseTextsBecomeSentences) {
    struct Case {
        std::string text;
        std::optional<std::string> shown;  // none: already for the user
    };
    const Case cases[] = {
        {"备份操作失败：无法读取 ZIP 压缩包：No such file or directory (os error 2)", "备份操作失败：无法读取 ZIP 压缩包：文件或文件夹不存在"},
        {"无法写入自启动项: Not a directory (os error 20)", "无法写入自启动项: 路径中有一项不是文件夹"},
        {"io error: Permission denied (os error 13)", "没有访问权限"},
        {"Something odd (os error 999)", "系统操作失败"},
        {"sqlite error: UNIQUE constraint failed: works.title", "已有相同的记录，未能保存"},
        {"分析运行 #3 失败：sqlite error: database is locked", "分析运行 #3 失败：数据库正忙，请稍后重试"},
        {"sqlite error: near \"x\": syntax error", "读写数据库时出错"},
        {"sqlite error: database disk image is malformed", "数据库文件已损坏，无法读取"},
        {"sqlite error: 该目录仍关联未归档项目", "该目录仍关联未归档项目"},
        {"migration error: 配置错误: 未配置任务路由: translation", "migration error: 未配置任务路由: translation"},
        {"配置错误: 所选模型声明不支持此类资料，文件已保存", "所选模型声明不支持此类资料，文件已保存"},
        {"请检查安排的开始和结束时间", std::nullopt},
        {"请输入要记录的内容", std::nullopt},
        {"", std::nullopt},
    };
    for (const Case& c : cases) EXPECT_EQ(user_facing_error(c.text), c.shown) << c.text;
}

TEST(UserMessage, TheOriginalGoesToTheLog) {
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(failure_for_user("sqlite error: disk I/O error", "ipc"), "磁盘空间不足或无法写入，未能保存");
    EXPECT_EQ(failure_for_user("主窗口不存在", "ipc"), "主窗口不存在");
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "[ipc] sqlite error: disk I/O error\n");
}

}  // namespace
}  // namespace qalo
