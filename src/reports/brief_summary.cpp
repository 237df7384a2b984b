/*
 * Writes a brief from the snapshot alone, with no model and no database. The locale selects a
 * table of words and patterns. If the counts add up to zero, one fixed line is returned; otherwise
 * eight lines are filled, each from a few labels or from a word for "nothing here". The zero test
 * reads source_counts while the lines read the lists themselves, so a non-zero count with empty
 * lists still gives eight lines.
 */
#include "reports/brief_summary.hpp"

#include <fmt/format.h>

namespace qalo {
namespace {

// Both tables fill these fields by position. The patterns are formatted at run time, so the
// compiler does not check them: resume needs two arguments, each of the other patterns one, and a
// pattern asking for more than it is given would throw.
struct Words {
    const char* separator;
    const char* none;
    const char* no_schedule;
    const char* no_suggestion;
    const char* overdue;
    const char* lines[8];
    const char* task;
    const char* calendar;
    const char* follow_up;
    const char* resume;
    const char* inbox;
    const char* notes_only;
    const char* nothing;
};

constexpr Words zh{"；",
                   "无记录",
                   "无安排",
                   "优先检查未完成事项",
                   "逾期：{}",
                   {"• 过去进展：{}", "• 当前推进：{}", "• 今日日程：{}", "• 待办与逾期：{}", "• 等待与阻塞：{}",
                    "• 收件箱待整理：{}", "• 工作目录变化：{}", "• 建议推进：{}"},
                   "任务：{}",
                   "日程：{}",
                   "跟进：{}",
                   "接续 {}：{}",
                   "收件箱：{}",
                   "• 已保存近期用户意见或专家记录；当前范围内没有正式事项。请先核对原始记录，再决定是否安排。",
                   "• 当前范围没有记录。请检查工作目录基线或录入事项。"};

constexpr Words en{"; ",
                   "None recorded",
                   "No fixed schedule",
                   "Review the open items",
                   "Overdue: {}",
                   {"• Past progress: {}", "• Work in progress: {}", "• Today's calendar: {}",
                    "• Open and overdue tasks: {}", "• Waiting and blockers: {}", "• Inbox to triage: {}",
                    "• Workspace changes: {}", "• Recommended next actions: {}"},
                   "Task: {}",
                   "Calendar: {}",
                   "Follow up: {}",
                   "Resume {}: {}",
                   "Inbox: {}",
                   "• Recent user or expert notes are saved; no formal work item is in this range. Review their "
                   "original records before making an arrangement.",
                   "• No records in the selected range. Check the workspace baseline or add items."};

// A limit for all five sources together, not for each.
constexpr std::size_t suggestion_cap = 3;

// The empty word stands in only when there are no parts; a part that is itself an empty string is
// still joined.
std::string join(const std::vector<std::string>& parts, const char* separator, const char* empty) {
    if (parts.empty()) return empty;
    std::string out;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (i > 0) out += separator;
        out += parts[i];
    }
    return out;
}

// Takes the first cap facts in list order and gives no sign that more were left out.
std::vector<std::string> labels(const std::vector<BriefFact>& facts, std::size_t cap) {
    std::vector<std::string> out;
    for (std::size_t i = 0; i < facts.size() && i < cap; ++i) out.push_back(brief_fact_label(facts[i]));
    return out;
}

// The order of the add calls is the ranking. With two high-priority tasks and two calendar
// entries, the result is both tasks and the first calendar entry; waiting, resume points and inbox
// are not reached.
std::vector<std::string> suggestions(const BriefSnapshot& s, const Words& w) {
    std::vector<std::string> out;
    // Once the cap is reached, this call and the later ones return at their first fact.
    const auto add = [&](const std::vector<BriefFact>& facts, const auto& qualifies, const auto& text) {
        for (const BriefFact& f : facts) {
            if (out.size() == suggestion_cap) return;
            if (qualifies(f)) out.push_back(text(f));
        }
    };
    const auto every = [](const BriefFact&) { return true; };
    const auto with = [](const char* pattern) {
        return [pattern](const BriefFact& f) { return fmt::format(fmt::runtime(pattern), brief_fact_label(f)); };
    };
    // Comparing whole optionals makes a task without a priority simply unequal, with no separate
    // check.
    add(s.tasks_open, [](const BriefFact& f) { return f.priority == std::optional<std::string>("high"); }, with(w.task));
    add(s.calendar, every, with(w.calendar));
    add(s.waiting, [](const BriefFact& f) { return f.follow_up_at.has_value(); }, with(w.follow_up));
    // This condition is what makes the dereference of next_step in the text function valid.
    add(s.resume_points, [](const BriefFact& f) { return f.next_step.has_value(); },
        [&](const BriefFact& f) { return fmt::format(fmt::runtime(w.resume), brief_fact_label(f), *f.next_step); });
    add(s.inbox, every, with(w.inbox));
    return out;
}

}  // namespace

// Chosen by presence, not by content: a title that is set but empty is returned as an empty label.
// The last fallback is the same in both languages.
std::string brief_fact_label(const BriefFact& fact) {
    if (fact.title) return *fact.title;
    if (fact.content) return *fact.content;
    if (fact.display) return *fact.display;
    return "（未命名事项）";
}

std::string build_local_brief_summary(const BriefSnapshot& s) {
    const Words& w = s.locale == "en-US" ? en : zh;
    const SourceCounts& c = s.source_counts;
    // Widening the first operand makes the whole sum run in 64 bits, where nine 32-bit counts
    // cannot wrap round to zero.
    const std::uint64_t total = std::uint64_t{c.works} + c.resume_points + c.tasks_open + c.tasks_completed +
                                c.waiting + c.calendar + c.inbox + c.file_changes + c.activity;
    if (total == 0) return !s.user_directions.empty() || !s.expert_context.empty() ? w.notes_only : w.nothing;

    std::vector<std::string> open;
    for (std::size_t i = 0; i < s.tasks_open.size() && i < 4; ++i) {
        const BriefFact& f = s.tasks_open[i];
        const std::string label = brief_fact_label(f);
        // Overdue means due before today began, whatever the brief's period is. With today_start
        // at 1000, a due time of 999 is marked and 1000 is not; a task without a due time keeps
        // its plain label.
        open.push_back(f.due_at && *f.due_at < s.today_start ? fmt::format(fmt::runtime(w.overdue), label) : label);
    }
    // Entry i fills pattern i of w.lines, so the two orders must change together. Calendar and
    // suggestions have their own words for an empty list.
    const std::string parts[8] = {
        join(labels(s.tasks_completed, 3), w.separator, w.none), join(labels(s.works, 3), w.separator, w.none),
        join(labels(s.calendar, 3), w.separator, w.no_schedule), join(open, w.separator, w.none),
        join(labels(s.waiting, 3), w.separator, w.none),         join(labels(s.inbox, 3), w.separator, w.none),
        join(labels(s.file_changes, 3), w.separator, w.none),    join(suggestions(s, w), w.separator, w.no_suggestion)};
    std::string out;
    for (std::size_t i = 0; i < 8; ++i) {
        if (i > 0) out += '\n';
        out += fmt::format(fmt::runtime(w.lines[i]), parts[i]);
    }
    return out;
}

}  // namespace qalo
