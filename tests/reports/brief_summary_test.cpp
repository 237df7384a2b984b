/*
 * Checks the brief text that is built locally, without a model, from a snapshot filled by hand.
 * The helpers make single facts and bring the counts in line with the lists, since no collector
 * runs here. The tests then compare the exact text for empty, sparse and full snapshots in Chinese
 * and English.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "reports/brief_summary.hpp"

namespace qalo {
namespace {

BriefFact fact(const char* type, std::optional<std::string> title) {
    BriefFact f;
    f.type = type;
    f.title = std::move(title);
    return f;
}

// Counts follow the lists, as the collector leaves them.
BriefSnapshot counted(BriefSnapshot s) {
    // Each entry names a list and its count by member pointers, so lists added to brief_lists are
    // counted here without a change.
    for (const BriefList& list : brief_lists()) s.source_counts.*list.count = static_cast<std::uint32_t>((s.*list.list).size());
    return s;
}

TEST(LocalBriefSummary, SnapshotsWithoutRecordsGiveOneLineByWhatIsSaved) {
    BriefSnapshot empty;
    // Only the exact "en-US" selects English; "en-us" and "en" both give the Chinese text.
    struct Case {
        std::string locale;
        bool expert;
        std::string text;
    } cases[] = {
        {"zh-CN", false, "• 当前范围没有记录。请检查工作目录基线或录入事项。"},
        {"en-US", false, "• No records in the selected range. Check the workspace baseline or add items."},
        {"en-us", false, "• 当前范围没有记录。请检查工作目录基线或录入事项。"},
        {"en", false, "• 当前范围没有记录。请检查工作目录基线或录入事项。"},
        {"zh-CN", true, "• 已保存近期用户意见或专家记录；当前范围内没有正式事项。请先核对原始记录，再决定是否安排。"},
    };
    for (const Case& c : cases) {
        BriefSnapshot s = empty;
        s.locale = c.locale;
        // An expert record alone does not lead to the full summary, but it changes the single line
        // from "no records" to one that points at the saved notes.
        if (c.expert) s.expert_context.push_back(Json{{"type", "expert_note"}});
        EXPECT_EQ(build_local_brief_summary(s), c.text) << c.locale;
    }
}

TEST(LocalBriefSummary, OnlyActivityShowsEveryLineWithItsEmptyText) {
    BriefSnapshot s;
    s.locale = "en-US";
    // One untitled activity is enough to leave the one-line form. No line shows it, so each of the
    // eight falls back to its empty text.
    s.activity.push_back(fact("activity", std::nullopt));
    EXPECT_EQ(build_local_brief_summary(counted(s)),
              "• Past progress: None recorded\n• Work in progress: None recorded\n"
              "• Today's calendar: No fixed schedule\n• Open and overdue tasks: None recorded\n"
              "• Waiting and blockers: None recorded\n• Inbox to triage: None recorded\n"
              "• Workspace changes: None recorded\n• Recommended next actions: Review the open items");
}

TEST(LocalBriefSummary, LinesShowTheFirstLabelsMarkOverdueTasksAndSuggestInSourceOrder) {
    BriefSnapshot s;
    // A task due at 999 is overdue and one due at 1000 is not, since a task is late only when its
    // due time lies before the start of today.
    s.today_start = 1000;
    // Five completed tasks for a line that shows the first three.
    for (int i = 1; i <= 5; ++i) s.tasks_completed.push_back(fact("task_completed", "完成" + std::to_string(i)));
    BriefFact overdue = fact("task_open", "报告");
    overdue.due_at = 999;
    overdue.priority = "high";
    BriefFact due_now = fact("task_open", "评审");
    due_now.due_at = 1000;
    due_now.priority = "high";
    // Without a title the task still takes its place in the open line, under a placeholder, but it
    // yields no suggestion.
    BriefFact untitled = fact("task_open", std::nullopt);
    s.tasks_open = {overdue, due_now, untitled};
    s.calendar = {fact("calendar", "组会")};
    BriefFact follow = fact("waiting", "回信");
    follow.follow_up_at = 2000;
    s.waiting = {follow};
    BriefFact inbox;
    inbox.type = "inbox";
    inbox.content = "想法";
    s.inbox = {inbox};
    const std::string text = build_local_brief_summary(counted(s));
    // The overdue mark stands before its own task in the open line only. The suggestions take the
    // two high priority tasks and then the calendar entry; the waiting reply and the inbox item
    // are not among them.
    EXPECT_EQ(text,
              "• 过去进展：完成1；完成2；完成3\n• 当前推进：无记录\n• 今日日程：组会\n"
              "• 待办与逾期：逾期：报告；评审；（未命名事项）\n• 等待与阻塞：回信\n• 收件箱待整理：想法\n"
              "• 工作目录变化：无记录\n• 建议推进：任务：报告；任务：评审；日程：组会");
}

TEST(LocalBriefSummary, ResumePointsSuggestTheirNextStepInEnglish) {
    BriefSnapshot s;
    s.locale = "en-US";
    BriefFact point = fact("resume_point", "Trial");
    // The suggestion joins the title and this step: "Resume Trial: call the site".
    point.next_step = "call the site";
    s.resume_points = {point};
    s.works = {fact("work", "Trial"), fact("work", "Registry")};
    const std::string text = build_local_brief_summary(counted(s));
    EXPECT_NE(text.find("• Work in progress: Trial; Registry\n"), std::string::npos);
    EXPECT_NE(text.find("• Recommended next actions: Resume Trial: call the site"), std::string::npos);
}

}  // namespace
}  // namespace qalo
