#include <gtest/gtest.h>

#include "works/project_relations.hpp"
#include "works/works_fixture.hpp"

namespace qalo {
namespace {

using testing::error_of;
using testing::ok;
using testing::WorksFixture;

Json set_category(WorksFixture& f, std::int64_t id, Json category, std::int64_t revision) {
    return f.invoke("set_project_category", {{"workId", id}, {"category", category}, {"expectedRevision", revision}});
}

TEST(ProjectCategory, TokenAndUnchangedCategory) {
    WorksFixture f;
    const auto id = f.work("W", "non_clinical");
    f.db([&](Connection& c) { c.execute("UPDATE works SET updated_at = 100 WHERE id = ?1", id); });  // revision 3
    const Json same = ok(set_category(f, id, "non_clinical", 3));
    EXPECT_EQ(same["revision"], 3);
    EXPECT_EQ(same["updated_at"], 100);

    struct Case {
        Json category;
        std::int64_t revision;
        std::string error;
    };
    const Case refusals[] = {
        {"non_clinical", 2, "项目已更新，请刷新后重新确认分类"},
        {"clinical", 4, "项目已更新，请刷新后重新确认分类"},
        {"", 3, "项目分类无效"},
        {"Clinical", 3, "项目分类无效"},
    };
    for (const Case& c : refusals) EXPECT_EQ(error_of(set_category(f, id, c.category, c.revision)), c.error);
    EXPECT_EQ(error_of(set_category(f, 999, nullptr, 1)), "not found: work");

    const Json changed = ok(set_category(f, id, nullptr, 3));
    EXPECT_EQ(changed["category"], nullptr);
    EXPECT_EQ(changed["revision"], 4);
    EXPECT_EQ(changed["updated_at"].get<std::int64_t>() > 100, true);
    EXPECT_EQ(error_of(f.invoke("set_project_category", {{"workId", id}, {"category", nullptr}})),
              "invalid args `expectedRevision` for command `set_project_category`: command set_project_category "
              "missing required key expectedRevision");
}

TEST(ProjectCategory, LinksHoldTheCategoryInBothDirections) {
    WorksFixture f;
    const auto study = f.work("Study", "clinical");
    const auto other_study = f.work("Other study", "clinical");
    const auto plain = f.work("Plain");
    const auto linked = f.task(plain, "linked to study");
    ok(f.link("task", linked, study, 0));

    for (const Json& category : {Json(nullptr), Json("non_clinical")}) {
        EXPECT_EQ(error_of(set_category(f, study, category, f.revision(study))),
                  "此项目仍有关联事项，请先解除临床研究关联再更改分类");
    }
    // The plain work's own task is linked to a study: it cannot become one itself.
    EXPECT_EQ(error_of(set_category(f, plain, "clinical", f.revision(plain))),
              "项目内仍有事项关联其他临床研究，请先核对并解除关联，再将本项目改为临床研究");
    const auto inbox = f.inbox(plain);
    ok(f.link("inbox", inbox, other_study, 0));

    // A cleared link keeps its row but no longer holds the study's category.
    ok(f.link("task", linked, std::nullopt, 1));
    EXPECT_EQ(error_of(set_category(f, plain, "clinical", f.revision(plain))),
              "项目内仍有事项关联其他临床研究，请先核对并解除关联，再将本项目改为临床研究");
    ok(f.link("inbox", inbox, std::nullopt, 1));
    EXPECT_EQ(ok(set_category(f, plain, "clinical", f.revision(plain)))["category"], "clinical");
    EXPECT_EQ(ok(set_category(f, study, "non_clinical", f.revision(study)))["category"], "non_clinical");
    EXPECT_EQ(f.count("SELECT COUNT(*) FROM project_relations WHERE clinical_work_id IS NULL"), 2);
}

TEST(ClinicalLink, RefusalsInCheckOrder) {
    WorksFixture f;
    const auto study = f.work("Study", "clinical");
    const auto archived_study = f.work("Closed", "clinical");
    ok(f.invoke("archive_work", {{"id", archived_study}}));
    const auto plain = f.work("Plain", "non_clinical");
    const auto plain_task = f.task(plain, "t");
    const auto study_task = f.task(study, "owned by the study");
    const auto study_note = f.inbox(study);
    struct Case {
        const char* kind;
        std::int64_t entity_id;
        std::optional<std::int64_t> clinical;
        std::int64_t revision;
        std::string error;
    };
    const Case cases[] = {
        {"note", plain_task, study, 0, "此记录类型不支持关联临床研究"},
        {"task", 9999, study, 0, "not found: 事项已不存在，请刷新"},
        {"waiting", plain_task, study, 0, "not found: 事项已不存在，请刷新"},
        {"task", plain_task, 9999, 0, "not found: 关联的临床研究已不存在"},
        {"task", plain_task, plain, 0, "请选择未归档的临床研究项目"},
        {"task", plain_task, archived_study, 0, "请选择未归档的临床研究项目"},
        {"task", study_task, study, 0, "该事项已归属临床研究项目，无需再关联另一项研究"},
        {"inbox", study_note, study, 0, "该事项已归属临床研究项目，无需再关联另一项研究"},
        {"task", plain_task, study, 1, "临床研究关联已更新，请刷新后重新确认"},
        {"task", plain_task, std::nullopt, 3, "临床研究关联已更新，请刷新后重新确认"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(error_of(f.link(c.kind, c.entity_id, c.clinical, c.revision)), c.error) << c.kind << c.entity_id;
    }
    EXPECT_EQ(f.count("SELECT COUNT(*) FROM project_relations"), 0);
    // Clearing skips the study checks, so an item that a study owns may clear.
    EXPECT_EQ(ok(f.link("task", study_task, std::nullopt, 0)), nullptr);
}

TEST(ClinicalLink, RevisionCountsEveryChangeAndClearingKeepsTheRow) {
    WorksFixture f;
    const auto study = f.work("Study", "clinical");
    const auto task = f.task(std::nullopt, "t");
    EXPECT_EQ(ok(f.link("task", task, std::nullopt, 0)), nullptr);
    EXPECT_EQ(f.count("SELECT COUNT(*) FROM project_relations"), 0);

    const Json linked = ok(f.link("task", task, study, 0));
    std::vector<std::string> keys;
    for (const auto& item : linked.items()) keys.push_back(item.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"id", "entity_kind", "entity_id", "clinical_work_id", "revision",
                                              "created_at", "updated_at"}));
    EXPECT_EQ(linked["revision"], 1);
    EXPECT_EQ(linked["clinical_work_id"], study);
    EXPECT_EQ(linked["created_at"], linked["updated_at"]);
    EXPECT_EQ(ok(f.link("task", task, study, 1))["revision"], 1);  // unchanged: nothing written

    const Json cleared = ok(f.link("task", task, std::nullopt, 1));
    EXPECT_EQ(cleared["clinical_work_id"], nullptr);
    EXPECT_EQ(cleared["revision"], 2);
    EXPECT_GT(cleared["updated_at"].get<std::int64_t>(), linked["updated_at"].get<std::int64_t>());
    EXPECT_EQ(error_of(f.link("task", task, study, 1)), "临床研究关联已更新，请刷新后重新确认");
    EXPECT_EQ(ok(f.link("task", task, study, 2))["revision"], 3);
    EXPECT_EQ(ok(f.invoke("get_clinical_link", {{"entityKind", "task"}, {"entityId", task}}))["revision"], 3);
    EXPECT_EQ(ok(f.invoke("get_clinical_link", {{"entityKind", "note"}, {"entityId", task}})), nullptr);
    EXPECT_EQ(ok(f.invoke("get_clinical_link", {{"entityKind", "waiting"}, {"entityId", task}})), nullptr);

    // Moving the item into a clinical work clears the link by trigger.
    const auto other_study = f.work("Other", "clinical");
    f.db([&](Connection& c) { c.execute("UPDATE tasks SET work_id = ?1 WHERE id = ?2", other_study, task); });
    const Json moved = ok(f.invoke("get_clinical_link", {{"entityKind", "task"}, {"entityId", task}}));
    EXPECT_EQ(moved["clinical_work_id"], nullptr);
    EXPECT_EQ(moved["revision"], 4);
}

TEST(ClinicalLink, InboxConversionCarriesTheStudyLink) {
    WorksFixture f;
    const auto study = f.work("Study", "clinical");
    const auto other_study = f.work("Other", "clinical");
    const auto plain = f.work("Plain", "non_clinical");
    const auto note = f.inbox(std::nullopt);
    ok(f.link("inbox", note, study, 0));
    struct Case {
        std::optional<std::int64_t> task_work;
        bool carried;
        std::string error;
    };
    const Case cases[] = {
        {plain, true, ""},
        {std::nullopt, true, ""},
        {study, false, ""},
        {other_study, false, "原记录关联了另一项临床研究，请先核对归属和研究关联"},
    };
    for (const Case& c : cases) {
        const auto task = f.task(c.task_work, "converted");
        std::string error;
        try {
            f.db([&](Connection& conn) { carry_inbox_clinical_link(conn, note, "task", task); });
        } catch (const Refusal& e) {
            error = e.what();
        }
        EXPECT_EQ(error, c.error);
        const auto carried = f.db([&](Connection& conn) { return get_project_relation(conn, "task", task); });
        EXPECT_EQ(carried.has_value(), c.carried);
        if (carried) {
            EXPECT_EQ(carried->clinical_work_id, study);
        }
    }
    // Other kinds and an inbox item without a study write nothing.
    const auto bare = f.inbox(std::nullopt);
    const auto task = f.task(plain, "x");
    f.db([&](Connection& conn) {
        carry_inbox_clinical_link(conn, note, "resume_point", task);
        carry_inbox_clinical_link(conn, bare, "task", task);
    });
    EXPECT_FALSE(f.db([&](Connection& conn) { return get_project_relation(conn, "task", task); }));
}

}  // namespace
}  // namespace qalo
