/*
 * Follows a note from its capture to what becomes of it. Capturing stores an inbox item together
 * with its context, meaning the work and the record it was written from; the location command
 * tells where such a record belongs; continuity then brings together an item's source, the
 * proposals that cite it, its last organizing job and the records made from it. Bench sets up the
 * works and records first, mostly through the real commands. Proposals, jobs and expert notes are
 * inserted by SQL, so that each state can be set exactly.
 */
#include <gtest/gtest.h>

#include <functional>

#include <nlohmann/json.hpp>

#include "matters/capture_context.hpp"
#include "matters/inbox_continuity.hpp"
#include "matters/inbox_items.hpp"
#include "matters/matters_fixture.hpp"
#include "support/refusal.hpp"
#include "util/coded_error.hpp"

namespace qalo {
namespace {

using testing::MattersFixture;

// Expected wherever the work sent is not the record's own, also when only one of the two is null.
constexpr const char* ownership = "事项归属已变化，请重新打开后记录";

// Members are initialized in the order they are declared, after the MattersFixture base, so the
// works have to stay above the records that use `work`. `other` is a live work that owns none of
// these records, and `loose_task` belongs to no work.
struct Bench : MattersFixture {
    std::int64_t work = add_work("队列研究");
    std::int64_t other = add_work("综述");
    std::int64_t archived = add_work("旧项目", "archived");
    std::int64_t task = ok("create_task", {{"title", "写方案"}, {"workId", work}})["id"].get<std::int64_t>();
    std::int64_t loose_task = ok("create_task", {{"title", "订票"}})["id"].get<std::int64_t>();
    // The times 5000 here and 7000 for the event come back as `at` in the location test.
    std::int64_t waiting =
        ok("create_waiting", {{"title", "等伦理批件"}, {"workId", work}, {"followUpAt", 5000}})["id"].get<std::int64_t>();
    std::int64_t event = ok("create_calendar_event", {{"title", "组会"}, {"workId", work}, {"startAt", 7000},
                                                      {"endAt", nullptr}, {"allDay", false}})["id"]
                             .get<std::int64_t>();
    std::int64_t point = ok("create_resume_point", {{"workId", work}, {"currentState", "写到第二章"}, {"nextStep", "补图"},
                                                    {"remember", ""}})["id"]
                             .get<std::int64_t>();

    // Captures without any context, which leaves work, kind and id null.
    std::int64_t add_inbox(const std::string& content) {
        return ok("capture_work_note", {{"content", content}})["id"].get<std::int64_t>();
    }
};

// A capture passes when the work sent equals the record's work, with null on both sides counting
// as equal; a work is its own owner. Kind and id go together, so one without the other is refused.
// A progress point is refused for its kind alone, even though its work matches.
TEST(CaptureWorkNote, ContextsAndRefusals) {
    Bench f;
    struct Case {
        const char* label;
        Json work, kind, id;
        const char* error;  // nullptr: the capture passes
    };
    const Case cases[] = {
        {"no context", nullptr, nullptr, nullptr, nullptr},
        {"work only", f.work, nullptr, nullptr, nullptr},
        {"task of that work", f.work, "task", f.task, nullptr},
        {"task, other work", f.other, "task", f.task, ownership},
        {"task, no work", nullptr, "task", f.task, ownership},
        {"task without work, no work", nullptr, "task", f.loose_task, nullptr},
        {"task without work, a work", f.work, "task", f.loose_task, ownership},
        {"the work itself", f.work, "work", f.work, nullptr},
        {"the work itself, no work id", nullptr, "work", f.work, ownership},
        {"waiting of that work", f.work, "waiting", f.waiting, nullptr},
        {"event of that work", f.work, "calendar", f.event, nullptr},
        {"kind without id", f.work, "task", nullptr, "记录上下文不完整"},
        {"id without kind", f.work, nullptr, f.task, "记录上下文不完整"},
        {"unknown kind", nullptr, "inbox", 1, "无法定位该类型"},
        {"progress point", f.work, "resume_point", f.point, "进度点不能作为记录的出处，请从所属项目记录"},
        {"deleted record", f.work, "task", 999, "not found: 该记录已不存在"},
        {"missing work", 999, nullptr, nullptr, "所选项目已不存在，请重新选择项目或设为独立事项"},
        {"archived work", f.archived, nullptr, nullptr, "所选项目已归档，请选择其他项目或先恢复项目"},
    };
    for (const Case& c : cases) {
        // Earlier cases that passed have left rows, so a refused one is measured against the count
        // before it and not against zero. One number serves both tables because a passing capture
        // writes a context row even when the context is empty.
        const std::int64_t before = f.count("SELECT COUNT(*) FROM inbox_items");
        const Json args{{"content", "  收到回复 \n"}, {"workId", c.work}, {"entityKind", c.kind}, {"entityId", c.id}};
        if (c.error) {
            EXPECT_EQ(f.error("capture_work_note", args), c.error) << c.label;
            EXPECT_EQ(f.count("SELECT COUNT(*) FROM inbox_items"), before) << c.label;
            EXPECT_EQ(f.count("SELECT COUNT(*) FROM capture_context"), before) << c.label;
            continue;
        }
        const Json item = f.ok("capture_work_note", args);
        EXPECT_EQ(item["content"], "收到回复") << c.label;
        const std::int64_t id = item["id"].get<std::int64_t>();
        // Turns the stored columns back into JSON, with NULL as null, so the row can be compared
        // directly with the values that were sent.
        const Json row = f.db([&](Connection& conn) {
            Statement s = conn.query("SELECT work_id, entity_kind, entity_id FROM capture_context WHERE inbox_id = ?1", id);
            EXPECT_TRUE(s.step());
            return Json{s.is_null(0) ? Json(nullptr) : Json(s.get_int(0)),
                        s.is_null(1) ? Json(nullptr) : Json(s.get_text(1)),
                        s.is_null(2) ? Json(nullptr) : Json(s.get_int(2))};
        });
        EXPECT_EQ(row, (Json{c.work, c.kind, c.id})) << c.label;
    }
}

// The page words a refusal by its code; none of these names a value.
TEST(CaptureWorkNote, RefusalsCarryTheirCodes) {
    Bench f;
    // Calls the function beneath the command, so the refusal arrives as an exception with its code
    // and not as text. The returned step runs later, in the loop, and so keeps its own copies of
    // the content and context; only the fixture is held by reference.
    const auto capture = [&](std::string content, CaptureContext context) {
        return [&f, content, context] { f.db([&](Connection& c) { capture_inbox_with_context(c, content, context); }); };
    };
    const struct {
        const char* label;
        std::function<void()> step;
        const char* code;
    } cases[] = {
        {"a progress point as the source", capture("x", {f.work, "resume_point", f.point}), "matters.resume_point_not_source"},
        {"blank content", capture(" \t", {}), "matters.note_content_required"},
        {"a kind without an id", capture("x", {f.work, "task", std::nullopt}), "matters.capture_context_incomplete"},
        {"another work's task", capture("x", {f.other, "task", f.task}), "matters.capture_owner_changed"},
        {"an unknown kind located", [&] { f.db([&](Connection& c) { locate_entity(c, "inbox", 1); }); },
         "matters.location_kind_unknown"},
    };
    for (const auto& c : cases) {
        const auto refused = testing::coded_failure_of(c.step);
        // Stops here when nothing was refused, since the next lines read through the result.
        ASSERT_TRUE(refused) << c.label;
        EXPECT_EQ(refused->code(), c.code) << c.label;
        EXPECT_TRUE(refused->params().empty()) << c.label;
    }
}

// Spaces, an ideographic space, a newline and a tab all count as blank. When the content is left
// out altogether, some refusal is enough and its wording is not fixed here.
TEST(CaptureWorkNote, BlankContentWritesNothing) {
    MattersFixture f;
    EXPECT_EQ(f.error("capture_work_note", {{"content", " \u3000\n\t"}}), "请输入要记录的内容");
    EXPECT_EQ(f.count("SELECT COUNT(*) FROM inbox_items"), 0);
    EXPECT_NE(f.error("capture_work_note", Json::object()), "");
}

// A progress point can be located but cannot be the source of a note. Whatever the refusal says,
// the inbox item must not stay behind without its context.
TEST(CaptureWorkNote, ALocatableKindOutsideTheContextTableRollsBack) {
    Bench f;
    const std::int64_t point = f.ok("create_resume_point", {{"workId", f.work}, {"currentState", "初稿"},
                                                             {"nextStep", ""}, {"remember", ""}})["id"]
                                   .get<std::int64_t>();
    EXPECT_NE(f.error("capture_work_note",
                      {{"content", "x"}, {"workId", f.work}, {"entityKind", "resume_point"}, {"entityId", point}}),
              "");
    EXPECT_EQ(f.count("SELECT COUNT(*) FROM inbox_items"), 0);
}

// `at` is the moment that matters for the kind: the scheduled start of a task, the follow-up time
// of a waiting, the start of an event. Works, progress points and unscheduled tasks have none.
// `resume` and `resume_point` name the same record, and the answer repeats the kind that was asked
// for.
TEST(EntityLocation, EveryKind) {
    Bench f;
    // Without this the task would have no time, just like `loose_task`.
    f.ok("schedule_work_task", {{"id", f.task}, {"start", 3000}});
    const std::int64_t point = f.ok("create_resume_point", {{"workId", f.work}, {"currentState", "初稿"},
                                                             {"nextStep", ""}, {"remember", ""}})["id"]
                                   .get<std::int64_t>();
    struct Case {
        const char* kind;
        std::int64_t id;
        Json work, at;
    };
    const Case cases[] = {
        {"work", f.work, f.work, nullptr},        {"task", f.task, f.work, 3000},
        {"task", f.loose_task, nullptr, nullptr}, {"waiting", f.waiting, f.work, 5000},
        {"calendar", f.event, f.work, 7000},      {"resume", point, f.work, nullptr},
        {"resume_point", point, f.work, nullptr},
    };
    for (const Case& c : cases) {
        const Json location = f.ok("get_entity_location", {{"kind", c.kind}, {"id", c.id}});
        EXPECT_EQ(location["work_id"], c.work) << c.kind;
        EXPECT_EQ(location["at"], c.at) << c.kind;
        // What the front end needs to open the record.
        EXPECT_EQ(location["entity_kind"], c.kind);
        EXPECT_EQ(location["entity_id"], c.id);
        EXPECT_EQ(location["available"], true);
        EXPECT_EQ(location["remote_only"], false);
    }
    EXPECT_EQ(f.error("get_entity_location", {{"kind", "inbox"}, {"id", 1}}), "无法定位该类型");
    EXPECT_EQ(f.error("get_entity_location", {{"kind", "Task"}, {"id", f.task}}), "无法定位该类型");
    // The same task was located in the loop above, so the refusal shows that the row itself is
    // looked up on each call.
    f.db([&](Connection& c) { c.execute("DELETE FROM tasks WHERE id = ?1", f.loose_task); });
    EXPECT_EQ(f.error("get_entity_location", {{"kind", "task"}, {"id", f.loose_task}}), "not found: 该记录已不存在");
}

// A proposal citing the given inbox items (each reference as written).
std::int64_t add_citing(MattersFixture& f, const std::string& refs, const std::string& status,
                        std::optional<std::int64_t> deferred_at = std::nullopt) {
    // The key joins references and status, which keeps the keys of the proposals in one test
    // distinct even when they cite the same item.
    return f.db([&](Connection& c) {
        c.execute("INSERT INTO ai_proposals (kind, operation, dedupe_key, title, payload_json, source_refs_json, status, "
                  "deferred_at, created_at, updated_at) VALUES ('task', 'create', ?1, '建议标题', '{}', ?2, ?3, ?4, 1, 1)",
                  refs + status, refs, status, deferred_at);
        return c.last_insert_rowid();
    });
}

// One reference as text. Callers add the brackets themselves, so they can cite an item twice or
// mix in other entries.
std::string inbox_ref(std::int64_t id) {
    return R"({"source_type":"inbox","entity_id":)" + std::to_string(id) + "}";
}

// Searches the whole list for one item. A missing item fails the test and gives null.
Json continuity_of(MattersFixture& f, std::int64_t inbox) {
    for (const Json& row : f.ok("list_inbox_continuity")) {
        if (row["inbox_id"] == inbox) return row;
    }
    ADD_FAILURE() << "no continuity for " << inbox;
    return nullptr;
}

TEST(InboxContinuity, EmptyInbox) {
    MattersFixture f;
    EXPECT_EQ(f.ok("list_inbox_continuity"), Json::array());
}

// An item's open proposals are split by `deferred_at`: without it the id goes to `pending_ids`,
// with it to `deferred_ids`. Rejected ones appear in neither, and a proposal that cites the item
// twice is listed once.
TEST(InboxContinuity, ContextAndSuggestionStates) {
    Bench f;
    const std::int64_t plain = f.add_inbox("随手一记");
    const std::int64_t from_task =
        f.ok("capture_work_note", {{"content", "方案有进展"}, {"workId", f.work}, {"entityKind", "task"}, {"entityId", f.task}})
            ["id"].get<std::int64_t>();
    // Cited twice by one proposal, once by a put-off one, once by a rejected one; a
    // malformed and a non-inbox reference cite nothing.
    const std::int64_t pending = add_citing(f, "[" + inbox_ref(from_task) + "," + inbox_ref(from_task) + "]", "pending");
    const std::int64_t deferred = add_citing(f, "[" + inbox_ref(from_task) + "]", "pending", 50);
    add_citing(f, "[" + inbox_ref(from_task) + "]", "rejected");
    add_citing(f, "not json", "pending");
    // The reference carries the id of `plain` but the type `task`, so matching by number alone
    // would wrongly give `plain` a pending proposal.
    add_citing(f, R"(["text", {"source_type":"task","entity_id":)" + std::to_string(plain) + "}]", "pending");
    // All three jobs name the same item. The last job is the newest organizing one, completed at
    // 2: the failure at 1 is older, and the one at 3 belongs to another command although its
    // arguments are the same.
    f.db([&](Connection& c) {
        c.execute("INSERT INTO ai_jobs (command, request_key, args_json, status, error, created_at) VALUES "
                  "('organize_inbox_item', 'a', ?1, 'failed', '超时', 1), ('organize_inbox_item', 'b', ?1, 'completed', "
                  "NULL, 2), ('run_analysis_now', 'c', ?1, 'failed', 'x', 3)",
                  Json{{"inboxId", from_task}}.dump());
    });

    const Json a = continuity_of(f, plain);
    EXPECT_EQ(a["work_id"], nullptr);
    EXPECT_EQ(a["source"], nullptr);
    EXPECT_EQ(a["pending_ids"], Json::array());
    EXPECT_EQ(a["deferred_ids"], Json::array());
    EXPECT_EQ(a["destinations"], Json::array());
    EXPECT_EQ(a["last_job"], nullptr);

    const Json b = continuity_of(f, from_task);
    EXPECT_EQ(b["work_id"], f.work);
    EXPECT_EQ(b["source"], (Json{{"entity_kind", "task"}, {"entity_id", f.task}, {"available", true},
                                 {"work_id", f.work}, {"expert_id", nullptr}, {"title", "写方案"}}));
    EXPECT_EQ(b["pending_ids"], Json::array({pending}));
    EXPECT_EQ(b["deferred_ids"], Json::array({deferred}));
    EXPECT_EQ(b["last_job"]["status"], "completed");
    EXPECT_EQ(b["last_job"]["error"], nullptr);

    // One item read alone, as the organize check reads it, answers the same.
    EXPECT_EQ(f.db([&](Connection& c) { return to_json(get_inbox_item_continuity(c, from_task)); }), b);
    EXPECT_EQ(f.db([&](Connection& c) { return to_json(get_inbox_item_continuity(c, plain)); }), a);
    try {
        f.db([&](Connection& c) { return get_inbox_item_continuity(c, 999); });
        ADD_FAILURE() << "a missing item has a continuity";
    } catch (const DbError& e) {
        EXPECT_STREQ(e.what(), "not found: inbox");
    }
}

// A record can be reached both by converting the item and through a confirmed proposal. Here three
// links lead to two destinations, as the task is counted once.
TEST(InboxContinuity, DestinationsOnceWithFallbackTitles) {
    Bench f;
    const std::int64_t note = f.add_inbox("约王老师");
    const std::int64_t task =
        f.ok("convert_inbox_to_task", {{"inboxId", note}, {"title", "约王老师面谈"}})["id"].get<std::int64_t>();
    // A confirmed suggestion whose outcome is that same task, and one whose record is gone.
    for (const auto& [kind, target] : {std::pair<std::string, std::int64_t>{"task", task}, {"waiting", 4242}}) {
        f.db([&](Connection& c) {
            c.execute("INSERT INTO ai_proposals (kind, operation, dedupe_key, title, payload_json, source_refs_json, "
                      "status, created_at, updated_at) VALUES (?1, 'create', ?1, '建议：约面谈', '{}', ?2, 'confirmed', 1, 1)",
                      kind, "[" + inbox_ref(note) + "]");
            // last_insert_rowid() must still be the proposal inserted just above, so the outcome
            // has to follow it directly.
            c.execute("INSERT INTO ai_proposal_outcomes (proposal_id, kind, target_id, created_at) VALUES (?1, ?2, ?3, 1)",
                      c.last_insert_rowid(), kind, target);
        });
    }
    const Json destinations = continuity_of(f, note)["destinations"];
    ASSERT_EQ(destinations.size(), 2u);
    // A record that exists shows its own title, not the proposal's. The missing waiting is kept as
    // unavailable and borrows the title of the proposal, the only one left.
    EXPECT_EQ(destinations[0]["entity_id"], task);
    EXPECT_EQ(destinations[0]["title"], "约王老师面谈");
    EXPECT_EQ(destinations[1]["entity_kind"], "waiting");
    EXPECT_EQ(destinations[1]["available"], false);
    EXPECT_EQ(destinations[1]["title"], "建议：约面谈");
}

// Both items get an expert note on another work. The item captured with a work keeps it and lists
// the note as a destination; the one without a context takes its work and source from the note.
TEST(InboxContinuity, ExpertNoteStandsInForAMissingContext) {
    Bench f;
    const std::int64_t captured = f.ok("capture_work_note", {{"content", "专家说"}, {"workId", f.work}})["id"].get<std::int64_t>();
    // Inserted directly and not captured, so no context row exists for this item.
    const std::int64_t bare = f.db([&](Connection& c) {
        c.execute("INSERT INTO inbox_items (content, created_at) VALUES ('外部来信', 5)");
        return c.last_insert_rowid();
    });
    const auto note_for = [&](std::int64_t inbox) {
        return f.db([&](Connection& c) {
            // The helper runs twice but the notes share one expert, so the second insert of id 1
            // has to be skipped quietly.
            c.execute("INSERT OR IGNORE INTO kol_experts (id, name, institution, created_at, updated_at) VALUES "
                      "(1, '王', '医院', 1, 1)");
            // The note points at `other`, not `work`, so the work id in the result tells which
            // side it came from.
            c.execute("INSERT INTO kol_notes (expert_id, work_id, inbox_id, content, occurred_at, created_at) VALUES "
                      "(1, ?1, ?2, '笔记', 1, 1)",
                      f.other, inbox);
            return c.last_insert_rowid();
        });
    };
    const std::int64_t captured_note = note_for(captured);
    const std::int64_t bare_note = note_for(bare);

    const Json kept = continuity_of(f, captured);
    EXPECT_EQ(kept["work_id"], f.work);
    // This capture named a work but no record, and the note does not fill that gap: an existing
    // context wins as a whole.
    EXPECT_EQ(kept["source"], nullptr);
    ASSERT_EQ(kept["destinations"].size(), 1u);
    EXPECT_EQ(kept["destinations"][0]["entity_id"], captured_note);
    EXPECT_EQ(kept["destinations"][0]["expert_id"], 1);

    const Json taken = continuity_of(f, bare);
    EXPECT_EQ(taken["work_id"], f.other);
    EXPECT_EQ(taken["source"]["entity_kind"], "kol_note");
    EXPECT_EQ(taken["source"]["entity_id"], bare_note);
}

}  // namespace
}  // namespace qalo
