/*
 * Checks the commands that save and list experts, capture notes and review insights, together with
 * a few functions called directly. Most tests send a command through the fixture: ok is used where
 * success is expected, error where a message is, and invoke where a table of cases mixes both.
 * After refusals the tests often count rows, to show that a refused command wrote nothing.
 * Revisions guard experts against overwriting a newer save, while insights carry a token made from
 * their content.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include <nlohmann/json.hpp>

#include "kol/experts.hpp"
#include "kol/insights.hpp"
#include "kol/kol_fixture.hpp"

namespace qalo {
namespace {

using testing::KolFixture;
using testing::repeat;

TEST(KolExperts, FieldLimitsCountCharactersAndRefuseBeforeWriting) {
    KolFixture f;
    const std::string refused = "请填写专家姓名和机构；科室可留空，各字段请勿超过长度限制";
    struct Case {
        const char* key;
        std::string value;
        bool accepted;
    } cases[] = {
        {"name", repeat("a", 100), true},   {"name", repeat("a", 101), false}, {"name", repeat("张", 100), true},
        {"name", " \u3000 ", false},         {"institution", repeat("院", 200), true},
        {"institution", repeat("院", 201), false}, {"department", repeat("科", 201), false},
        {"specialty", repeat("x", 401), false},
    };
    // Each case changes one field of otherwise valid arguments, so a refusal can only come from
    // that field. The limits count characters: 100 times 张 is 300 bytes and still fits a name. A
    // name of only spaces, including the wide U+3000, counts as empty.
    for (const Case& c : cases) {
        Json args = f.expert_args("王医生");
        args[c.key] = c.value;
        const Json reply = f.invoke("save_kol_expert", args);
        EXPECT_EQ(reply.contains("ok"), c.accepted) << c.key << " " << c.value.size() << ": " << reply.dump();
        if (!c.accepted) {
            EXPECT_EQ(reply["error"], refused);
        }
    }
    // Three of the eight cases are accepted, and each of them adds one expert.
    EXPECT_EQ(f.count("SELECT COUNT(*) FROM kol_experts"), 3);
}

TEST(KolExperts, SaveTrimsKeepsDepartmentReplacesLinksAndRefusesAStaleRevision) {
    KolFixture f;
    const std::int64_t w1 = f.add_work("一"), w3 = f.add_work("三");
    Json args = f.expert_args("  李医生\u3000");
    args["department"] = " 心内科 ";
    // Duplicate and unordered on purpose: the saved list holds each project once, in ascending
    // order.
    args["projects"] = Json::array({w3, w3, w1});
    const Json saved = f.ok("save_kol_expert", args);
    EXPECT_EQ(saved["name"], "李医生");
    EXPECT_EQ(saved["department"], "心内科");
    EXPECT_EQ(saved["project_ids_json"], Json(fmt::format("[{},{}]", w1, w3)).get<std::string>());
    EXPECT_EQ(saved["revision"], 1);
    EXPECT_EQ(saved["note_count"], 0);
    EXPECT_TRUE(saved["last_contact"].is_null());

    Json update = args;
    update["id"] = saved["id"];
    update["revision"] = 1;
    update["department"] = nullptr;  // keeps
    // Unlike a null department, an empty list is a real value: it removes all links.
    update["projects"] = Json::array();
    const Json changed = f.ok("save_kol_expert", update);
    EXPECT_EQ(changed["department"], "心内科");
    EXPECT_EQ(changed["revision"], 2);
    EXPECT_EQ(changed["project_ids_json"], "[]");
    // A second save from the same loaded revision is refused.
    EXPECT_EQ(f.error("save_kol_expert", update), "专家资料已更新，请刷新后再保存");
    // An update that gives no revision is refused like a stale one, so a caller cannot skip the
    // check by leaving it out.
    update["revision"] = nullptr;
    EXPECT_EQ(f.error("save_kol_expert", update), "专家资料已更新，请刷新后再保存");
    // The two refused saves did not raise the revision, so 2 is still current. The empty
    // department now clears the field, where null kept it.
    update["revision"] = 2;
    update["department"] = "";
    EXPECT_EQ(f.ok("save_kol_expert", update)["department"], "");
}

TEST(KolExperts, ProjectIdsAreCheckedBeforeAnythingIsSaved) {
    KolFixture f;
    std::vector<std::int64_t> many;
    // 21 works, one more than an expert may focus on.
    for (int i = 0; i < 21; ++i) many.push_back(f.add_work(fmt::format("w{}", i)));
    f.db([&](Connection& c) {
        EXPECT_EQ(validate_project_ids(c, {many[4], many[2], many[4]}), (std::vector<std::int64_t>{many[2], many[4]}));
        EXPECT_TRUE(validate_project_ids(c, {}).empty());
    });
    EXPECT_EQ(f.error("save_kol_expert", f.expert_args("a", many)), "最多同时聚焦 20 个项目");
    // Zero, a negative id and an id that no work has. Each comes with a valid id, so one bad entry
    // must refuse the whole list.
    for (const std::int64_t bad : {std::int64_t{0}, std::int64_t{-2}, std::int64_t{999}}) {
        EXPECT_EQ(f.error("save_kol_expert", f.expert_args("a", Json::array({many[0], bad}))),
                  "not found: 聚焦项目已移除，请重新选择范围");
    }
    EXPECT_EQ(f.count("SELECT COUNT(*) FROM kol_experts"), 0);
}

TEST(KolExperts, ListPutsArchivedExpertsLastAndCountsNotes) {
    KolFixture f;
    // By name Aaron would come before Zed, so finding Zed first below shows that the archived flag
    // outranks the name.
    const Json a = f.add_expert("Aaron");
    f.add_expert("Zed");
    Json archive = f.expert_args("Aaron");
    archive["id"] = a["id"];
    archive["revision"] = 1;
    archive["archived"] = true;
    f.ok("save_kol_expert", archive);
    const Json list = f.ok("list_kol_experts");
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0]["name"], "Zed");
    // The flag is sent as true but comes back as the number 1.
    EXPECT_EQ(list[1]["archived"], 1);
    // Keys come in byte order.
    std::vector<std::string> keys;
    for (auto it = list[0].begin(); it != list[0].end(); ++it) keys.push_back(it.key());
    EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end()));
    // An archived expert takes no note.
    EXPECT_EQ(f.error("capture_kol_note", f.note_args(a["id"].get<std::int64_t>(), "x")),
              "not found: 专家已归档或不存在");
}

TEST(KolNotes, LimitsHoldForTypedAndCapturedText) {
    KolFixture f;
    const std::int64_t e = f.add_expert("王")["id"].get<std::int64_t>();
    const std::string refused = "请检查交流内容（最多两万字）和日期";
    struct Case {
        std::string content;
        std::int64_t at;
        bool accepted;
    } cases[] = {
        {repeat("话", 20000), 946684800, true}, {repeat("话", 20001), 1700000000, false},
        {" \u3000\n", 1700000000, false},      {"ok", 946684799, false},
        {"ok", 4102444800, false},              {"ok", 4102444799, true},
    };
    // The time range includes 946684800 and excludes 4102444800; the cases sit on both sides of
    // each end. Text may have 20000 characters, and text of only white space is refused.
    for (const Case& c : cases) {
        Json args = f.note_args(e, c.content);
        args["occurredAt"] = c.at;
        const Json reply = f.invoke("capture_kol_note", args);
        EXPECT_EQ(reply.contains("ok"), c.accepted) << c.at << " " << c.content.size();
        if (!c.accepted) {
            EXPECT_EQ(reply["error"], refused);
        }
    }
    // An inbox item's text is held to the same limit as a typed note.
    const std::int64_t long_inbox = f.db([](Connection& c) {
        c.execute("INSERT INTO inbox_items (content, created_at) VALUES (?1, 1)", repeat("长", 20001));
        return c.last_insert_rowid();
    });
    // The typed text is short and valid, so the refusal must come from the inbox text that
    // replaces it.
    Json captured = f.note_args(e, "短");
    captured["inboxId"] = long_inbox;
    EXPECT_EQ(f.error("capture_kol_note", captured), refused);
    // The two notes are the accepted cases above; the refused inbox capture added none.
    EXPECT_EQ(f.count("SELECT COUNT(*) FROM kol_notes"), 2);
}

TEST(KolNotes, AnInboxItemBecomesOneNoteOfOneExpert) {
    KolFixture f;
    const std::int64_t work = f.add_work("项目");
    const std::int64_t e2 = f.add_expert("甲")["id"].get<std::int64_t>();
    const std::int64_t e3 = f.add_expert("乙")["id"].get<std::int64_t>();
    const std::int64_t inbox = f.db([](Connection& c) {
        c.execute("INSERT INTO inbox_items (content, created_at) VALUES ('收件箱原话', 1)");
        return c.last_insert_rowid();
    });
    Json args = f.note_args(e2, "别的文字");
    args["inboxId"] = inbox;
    args["workId"] = work;
    const Json first = f.ok("capture_kol_note", args);
    // Repeating the same capture returns the existing note and records no second activity event,
    // so a retry is harmless.
    const Json second = f.ok("capture_kol_note", args);
    EXPECT_EQ(first["content"], "收件箱原话");
    EXPECT_EQ(first["id"], second["id"]);
    EXPECT_EQ(f.count("SELECT COUNT(*) FROM activity_events WHERE event_type='kol.note_recorded'"), 1);
    // The inbox item already belongs to the first expert's note, so another expert cannot claim
    // it.
    args["expertId"] = e3;
    EXPECT_EQ(f.error("capture_kol_note", args), "该收件箱记录已关联其他专家，请先核对身份");

    const auto expert = find_json_record_by_id(f.ok("list_kol_experts").get<std::vector<Json>>(), e2);
    ASSERT_TRUE(expert.has_value());
    // Capturing a note with a work also adds that work to the expert's projects, although the
    // expert was saved without any.
    EXPECT_EQ((*expert)["project_ids_json"], fmt::format("[{}]", work));
    EXPECT_EQ((*expert)["note_count"], 1);
    // A null expert id lists the notes of all experts.
    const Json notes = f.ok("list_kol_notes", Json{{"expertId", nullptr}});
    ASSERT_EQ(notes.size(), 1u);
    EXPECT_EQ(notes[0]["name"], "甲");
    EXPECT_EQ(notes[0]["project_title"], "项目");
}

TEST(KolInsights, ReviewRulesAndTheContentToken) {
    KolFixture f;
    const std::int64_t e = f.add_expert("王")["id"].get<std::int64_t>();
    f.db([&](Connection& c) {
        c.execute("INSERT INTO kol_drafts (expert_id, purpose, status, payload_json, evidence_json, created_at) "
                  "VALUES (?1, 'organize', 'confirmed', '{}', '{}', 1)",
                  e);
        const char* insert =
            "INSERT INTO kol_insights (draft_id, expert_id, title, categories_json, observation, implication, "
            "uncertainty, next_question, citations_json, created_at, updated_at) VALUES (1, ?1, ?2, '[]', 'o', 'i', "
            "'u', 'q', ?3, 1, ?4)";
        c.execute(insert, e, "甲", R"([{"source_id":"kol_note:1","quote":"原话"}])", 5);
        // No expert and citations that do not parse: the row must still be listed and get a token
        // of full length.
        c.execute(insert, nullptr, "乙", "not json", 4);
    });
    const Json before = f.ok("list_kol_insights", Json{{"expertId", nullptr}});
    ASSERT_EQ(before.size(), 2u);  // the cross-expert one too
    EXPECT_EQ(before, f.ok("list_kol_insights", Json{{"expertId", nullptr}}));
    EXPECT_EQ(before[1]["insight_revision"].get<std::string>().size(), 64u);

    // The token does not depend on ids.
    Json moved = before[0];
    moved["id"] = 99;
    // The quote is the same, but the source id and the order of the keys differ. Neither may
    // change the token.
    moved["citations_json"] = R"([{"quote":"原话","source_id":"kol_note:7"}])";
    EXPECT_EQ(insight_revision_token(moved), before[0]["insight_revision"]);

    struct Case {
        const char* status;
        std::string note;
        bool accepted;
    } cases[] = {{"dismissed", repeat("注", 2000), true}, {"reviewed", "", true},
                 {"Reviewed", "", false},               {"revised", repeat("注", 2001), false}};
    // All cases review insight 2 in turn. The status must match in case, an empty note is allowed,
    // and a note may have 2000 characters but not 2001. A bad note gives the same message as a bad
    // status.
    for (const Case& c : cases) {
        const Json reply = f.invoke("review_kol_insight", Json{{"id", 2}, {"status", c.status}, {"note", c.note}});
        EXPECT_EQ(reply.contains("ok"), c.accepted) << c.status;
        if (!c.accepted) {
            EXPECT_EQ(reply["error"], "洞察审阅状态无效");
        }
    }
    EXPECT_EQ(f.error("review_kol_insight", Json{{"id", 42}, {"status", "reviewed"}, {"note", ""}}), "not found: 洞察");
    const Json after = f.ok("list_kol_insights", Json{{"expertId", nullptr}});
    // Looks rows up by id, so the comparison does not depend on their order in either list.
    const auto token_of = [](const Json& list, std::int64_t id) {
        for (const Json& row : list) {
            if (row["id"] == id) return row["insight_revision"].get<std::string>();
        }
        return std::string();
    };
    // Only insight 2 was reviewed: its token must change, while that of insight 1 stays the same.
    EXPECT_EQ(token_of(after, 1), token_of(before, 1));
    EXPECT_NE(token_of(after, 2), token_of(before, 2));
}

// The second argument holds the experts to choose among. A name alone is enough if nobody else
// there shares it. Between 协和 and 华山 the text must also name the institution, and between two
// experts of 协和 the department too. Text that fits more than one expert identifies none, and an
// expert without a department is accepted.
TEST(KolExperts, IdentificationByInstitutionThenDepartment) {
    const Json a{{"name", "王"}, {"institution", "协和"}, {"department", "心内"}};
    const Json b{{"name", "王"}, {"institution", "协和"}, {"department", "骨科"}};
    const Json c{{"name", "王"}, {"institution", "华山"}};
    EXPECT_TRUE(expert_identified_in_text(a, {a}, "王说"));
    EXPECT_TRUE(expert_identified_in_text(c, {a, c}, "华山的王说"));
    EXPECT_FALSE(expert_identified_in_text(a, {a, b}, "协和的王说"));
    EXPECT_TRUE(expert_identified_in_text(b, {a, b}, "协和骨科的王说"));
    EXPECT_FALSE(expert_identified_in_text(a, {a, c}, "王说"));
}

}  // namespace
}  // namespace qalo
