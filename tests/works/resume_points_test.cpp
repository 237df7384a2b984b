/*
 * Drives the resume point commands through a fixture with a real database and checks replies,
 * stored rows and refusal texts. One work is carried through creating, listing and deleting, so
 * later steps rely on the points made earlier. The same-second step rewrites the timestamps of
 * both points before listing them.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "matters/matters_fixture.hpp"

namespace qalo {
namespace {

using testing::ids_of;
using testing::keys_of;
using testing::MattersFixture;

TEST(MattersResumePoints, CreateNeedsStateOrNextStepThenAnOpenWork) {
    MattersFixture f;
    const std::int64_t work = f.add_work("课题");
    const std::int64_t archived = f.add_work("旧", "archived");
    const auto args = [](std::int64_t w, const char* state, const char* next, const char* remember) {
        return Json{{"workId", w}, {"currentState", state}, {"nextStep", next}, {"remember", remember}};
    };
    // An ideographic space counts as blank just like a plain one, and a filled remember does not
    // make up for the two missing fields.
    EXPECT_EQ(f.error("create_resume_point", args(work, " ", "\u3000", "记得")), "当前状态或下一步至少填写一项");
    // The work is archived here too, yet the empty fields are reported, so content is checked
    // before the work.
    EXPECT_EQ(f.error("create_resume_point", args(archived, "", "", "")), "当前状态或下一步至少填写一项");
    EXPECT_EQ(f.error("create_resume_point", args(archived, "s", "", "")), "work_id 对应的 Work 已归档");
    EXPECT_EQ(f.error("create_resume_point", args(999, "s", "", "")), "work_id 无效：Work 不存在");

    const Json point = f.ok("create_resume_point", args(work, " ", " 下一步 ", ""));
    EXPECT_EQ(keys_of(point),
              (std::vector<std::string>{"id", "work_id", "current_state", "next_step", "remember", "source", "created_at"}));
    EXPECT_EQ(point["current_state"], "");
    EXPECT_EQ(point["next_step"], "下一步");
    EXPECT_EQ(point["source"], "manual");
    EXPECT_EQ(f.count("SELECT COUNT(*) FROM activity_events WHERE event_type = 'resume_point.created' AND "
                      "entity_type = 'resume_point' AND display_text = '更新 Resume Point' AND work_id = " +
                      std::to_string(work)),
              1);

    // Same second: the later insert is the latest.
    const Json second = f.ok("create_resume_point", args(work, "s2", "", ""));
    f.db([&](Connection& c) { c.execute("UPDATE resume_points SET created_at = 100"); });
    EXPECT_EQ(ids_of(f.ok("list_resume_points", {{"workId", work}})),
              (std::vector<std::int64_t>{second["id"].get<std::int64_t>(), point["id"].get<std::int64_t>()}));
    // Listing does not check the work, so an unknown id gives an empty list, while creating
    // refuses it.
    EXPECT_EQ(f.ok("list_resume_points", {{"workId", 999}}), Json::array());

    EXPECT_EQ(f.ok("delete_resume_point", {{"id", point["id"]}}), nullptr);
    EXPECT_EQ(f.error("delete_resume_point", {{"id", point["id"]}}), "not found: 记录");
    // Deleting leaves one marker behind, keyed by "resume:" and the point's id.
    EXPECT_EQ(f.count("SELECT COUNT(*) FROM knowledge_deleted_sources WHERE source_id = 'resume:" +
                      std::to_string(point["id"].get<std::int64_t>()) + "'"),
              1);
}

}  // namespace
}  // namespace qalo
