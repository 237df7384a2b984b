/*
 * Runs brief generation end to end, through the job and the direct commands, against a fake model
 * vendor, and then checks the stored briefs and their queries. The fixture writes a project and a
 * task, and routes the brief to the vendor unless a test wants the path without a model. A vendor
 * reply has to be scripted before the command that uses it. Failures of the model are expected to
 * end in a completed job with a local summary and a warning. The store tests skip generation and
 * insert rows directly.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "ai/api_keys.hpp"
#include "reports/brief_fixture.hpp"
#include "reports/brief_generation.hpp"
#include "support/eventually.hpp"
#include "support/fake_chat_model.hpp"
#include "support/fake_vendor.hpp"
#include "weixin/inbound.hpp"

namespace qalo {
namespace {

using test::FakeReply;
using testing::BriefFixture;
constexpr std::int64_t day = BriefFixture::day;

std::string chat(const std::string& content) {
    return testing::chat_completion_body(content);
}

// Changes overwrite defaults of the same name and add new keys, such as force.
Json brief_args(Json changes = Json::object()) {
    Json args{{"date", "2030-01-01"}, {"periodStart", day - 86400}, {"periodEnd", day},
              {"todayStart", day},    {"todayEnd", day + 86400},     {"locale", "zh-CN"}};
    args.update(changes);
    return args;
}

// Briefs against the fake vendor; `daily_brief` is routed to it unless asked otherwise.
struct BriefsFixture : BriefFixture {
    // Without a route the brief still gets written, from the local summary. The two records keep
    // the snapshot from being empty; the task is due one hour into the day.
    explicit BriefsFixture(bool routed = true) {
        env.env.set("QALO_ISOLATED_TEST", "1");
        add_work("真实世界研究");
        add_task("提交伦理材料", "next", "high", day + 3600, 5);
        if (!routed) return;
        testing::route_to_fake_vendor(*this, vendor, {"daily_brief"});
    }

    // The ended job's record.
    Json run_job(const Json& args) {
        // Starting only returns an id; the work goes on in the background, so the record is polled
        // until its status leaves "running". If that takes too long the check fails and the last
        // record seen is returned.
        const Json started = ok("start_ai_job", {{"request", {{"command", "generate_brief"}, {"args", args}}}});
        Json job;
        EXPECT_TRUE(testing::eventually([&] {
            job = ok("get_ai_job", {{"id", started["id"]}});
            return job["status"] != "running";
        }));
        return job;
    }

    // As a member it exists before the constructor body routes to it, and it is destroyed before
    // the base fixture.
    test::FakeVendor vendor;
};

TEST(BriefGeneration, TheModelsBulletsAreNormalisedStoredAndReturnedByTheJob) {
    BriefsFixture f;
    // A dash, asterisk, bullet or middle dot at the start of a line is replaced by one bullet
    // style. A plus is not taken as a marker, so "+C" becomes "• +C". The empty line disappears,
    // and so does the source reference in brackets after A.
    f.vendor.script({{200, chat("- A（source_type: task, entity_id: 3）\n* B\n+C\n• D\n\n·E")}});
    const Json job = f.run_job(brief_args());
    ASSERT_EQ(job["status"], "completed") << job.dump();
    const Json& result = job["result"];
    EXPECT_EQ(result["content"], "• A\n• B\n• +C\n• D\n• E");
    EXPECT_EQ(result["ai_used"], true);
    EXPECT_TRUE(result["warning"].is_null());
    // "Local" with a capital is what a routed brief stores, even when the model fails; "local" in
    // lower case stands for a brief made without a route. The two differ in nothing but case, so
    // comparisons must keep it.
    EXPECT_EQ(result["brief"]["provider_id"], "Local");
    EXPECT_EQ(result["brief"]["retention_state"], "kept");
    EXPECT_EQ(result["source_counts"]["tasks_open"], 1);
    EXPECT_EQ(result["source_preview"][0]["title"], "真实世界研究");
    // The job's result holds the same record that the query by date returns, so the stored row and
    // the reply cannot drift apart unnoticed.
    EXPECT_EQ(f.ok("get_morning_brief", {{"date", "2030-01-01"}}), result["brief"]);

    const Json sent = Json::parse(f.vendor.requests().at(0).body);
    EXPECT_EQ(sent["model"], "fake-chat");
    EXPECT_NEAR(sent["temperature"].get<double>(), 0.3, 1e-6);
    // The last message carries the snapshot as indented JSON; it must parse as it stands, with no
    // text around it.
    const std::string user = sent["messages"].back()["content"];
    EXPECT_EQ(Json::parse(user)["date"], "2030-01-01");
    EXPECT_NE(user.find("\n  \"period_start\": "), std::string::npos);
}

TEST(BriefGeneration, ModelFailuresKeepTheLocalSummaryWithANote) {
    // Each row is a way to end up without a usable answer, from no route at all to a well-formed
    // reply that is JSON instead of a brief. Only the start of the warning is compared, because
    // the rest can hold details of the failure.
    struct Case {
        const char* name;
        bool routed;
        std::vector<FakeReply> replies;
        std::string locale;
        std::string warning_start;
        std::string provider;
    } cases[] = {
        {"no route", false, {}, "zh-CN", "尚未选择每日简报模型，当前展示完整本地摘要", "local"},
        {"no route, English", false, {}, "en-US", "No daily brief model is selected.", "local"},
        {"no route, other case", false, {}, "en-us", "尚未选择每日简报模型", "local"},
        {"vendor error", true, {{500, R"({"error":{"message":"overloaded"}})"}}, "zh-CN", "AI 不可用，已使用本地摘要（", "Local"},
        {"blank answer", true, {{200, chat("  \n \n")}}, "zh-CN", "AI 不可用，已使用本地摘要（API 错误: 模型响应中没有可用正文", "Local"},
        {"secretary JSON", true, {{200, chat(R"({"summary":"• 进展","proposals":[{"kind":"task"}]})")}}, "zh-CN",
         "AI 返回的不是简报，已使用本地摘要", "Local"},
        {"fenced JSON, English", true, {{200, chat("```json\n[{\"kind\":\"task\"}]\n```")}}, "en-US",
         "AI returned something other than a brief; local summary used", "Local"},
    };
    for (const Case& c : cases) {
        // A new database for each case, so the query below finds just the one brief this case
        // wrote.
        BriefsFixture f(c.routed);
        if (!c.replies.empty()) f.vendor.script(c.replies);
        const Json job = f.run_job(brief_args({{"locale", c.locale}}));
        ASSERT_EQ(job["status"], "completed") << c.name << job.dump();
        const Json& result = job["result"];
        const std::string summary =
            f.db([&](Connection& conn) { return conn.query_text("SELECT content FROM daily_briefs").value_or(""); });
        // The returned text and the stored text must be the same local summary; nothing of the
        // refused answer may remain in either.
        EXPECT_EQ(result["content"], summary) << c.name;
        EXPECT_TRUE(summary.starts_with(c.locale == "en-US" ? "• Past progress: " : "• 过去进展：")) << c.name;
        EXPECT_TRUE(result["warning"].get<std::string>().starts_with(c.warning_start)) << c.name << result["warning"];
        EXPECT_EQ(result["ai_used"], false) << c.name;
        EXPECT_EQ(result["brief"]["provider_id"], c.provider) << c.name;
        EXPECT_EQ(result["brief"]["warning"], result["warning"]) << c.name;
    }
}

TEST(BriefGeneration, AStoredNoteNeverHoldsTheKeyAndAnOversizedAnswerIsNotStored) {
    BriefsFixture f;
    const std::string key = isolated_test_api_key();
    // The vendor's error message quotes the key back. The warning is built from such messages and
    // gets stored, so the key has to be removed from it first.
    f.vendor.script({{401, Json{{"error", {{"message", "invalid key " + key}}}}.dump()}});
    const Json refused = f.run_job(brief_args());
    ASSERT_EQ(refused["status"], "completed") << refused.dump();
    EXPECT_EQ(refused["result"]["warning"].get<std::string>().find(key), std::string::npos);

    // 2 MiB is 2,097,152 bytes, so 2,200,000 letters go over the limit by about 100,000.
    f.vendor.script({{200, chat(std::string(2'200'000, 'x'))}});
    // Force makes sure the vendor is asked again, although the records have not changed since the
    // first run.
    const Json large = f.run_job(brief_args({{"force", true}}));
    ASSERT_EQ(large["status"], "completed") << large.dump().substr(0, 300);
    EXPECT_EQ(large["result"]["ai_used"], false);
    EXPECT_NE(large["result"]["warning"].get<std::string>().find("2 MiB"), std::string::npos);
    // The longest stored text stays far below the answer's size, so what was saved is the local
    // summary and not a cut version of the answer.
    EXPECT_LT(f.count("SELECT MAX(length(content)) FROM daily_briefs"), 10'000);
}

TEST(BriefGeneration, AnUnchangedSnapshotReusesTheCurrentBriefAndForceWritesANewOne) {
    BriefsFixture f;
    f.vendor.script({{200, chat("• 第一版")}});
    const Json first = f.ok("generate_brief", brief_args());
    const Json again = f.ok("generate_brief", brief_args());
    EXPECT_EQ(again["brief"]["id"], first["brief"]["id"]);
    EXPECT_EQ(again["content"], "• 第一版");
    EXPECT_EQ(again["source_preview"], first["source_preview"]);
    // Two commands but one request: the second brief came from the store.
    EXPECT_EQ(f.vendor.requests().size(), 1u);

    const Json forced = f.ok("generate_brief", brief_args({{"force", true}}));
    EXPECT_NE(forced["brief"]["id"], first["brief"]["id"]);
    const Json other_locale = f.ok("generate_brief", brief_args({{"locale", "en-US"}}));
    EXPECT_NE(other_locale["brief"]["id"], forced["brief"]["id"]);
    // The forced run and the change of locale each asked the model once more, 1 + 2 = 3.
    EXPECT_EQ(f.vendor.requests().size(), 3u);

    // A current brief whose stored facts are gone still stands, with no sources.
    f.sql("UPDATE daily_briefs SET source_snapshot_json=NULL");
    // Same records and same locale as the newest brief, so it is reused although its stored
    // snapshot is gone.
    const Json bare = f.ok("generate_brief", brief_args({{"locale", "en-US"}}));
    EXPECT_EQ(bare["brief"]["id"], other_locale["brief"]["id"]);
    EXPECT_EQ(bare["source_preview"], Json::array());
    // The counts are still there without the stored snapshot, so they do not depend on that
    // column.
    EXPECT_EQ(bare["source_counts"]["works"], 1);

    // This command names its bounds differently, takes no locale and returns the brief itself,
    // without the content and sources around it.
    const Json morning = f.ok("generate_morning_brief", {{"date", "2030-01-01"}, {"yesterdayStart", day - 86400},
                                                         {"yesterdayEnd", day}, {"dayStart", day},
                                                         {"dayEnd", day + 86400}});
    // Only the newest row of the date counts for reuse, and it was written in English.
    EXPECT_NE(morning["id"], first["brief"]["id"]);
    EXPECT_EQ(morning, f.ok("get_morning_brief", {{"date", "2030-01-01"}}));
    EXPECT_EQ(morning["locale"], "zh-CN");
}

TEST(BriefGeneration, PeriodsMustRunForwardAndAtMostNinetyDays) {
    BriefsFixture f(false);
    // The distance between these two does not fit into a signed 64-bit number. A plain end minus
    // start would overflow, so the length check has to refuse this pair without relying on that
    // subtraction.
    constexpr std::int64_t lowest = std::numeric_limits<std::int64_t>::min();
    constexpr std::int64_t highest = std::numeric_limits<std::int64_t>::max();
    // 90 days are 90 × 86400 = 7,776,000 seconds: exactly that is accepted, one second more is
    // refused, and so is an empty period.
    struct Case {
        std::int64_t start, end;
        const char* error;  // none: accepted
    } cases[] = {
        {day, day, "Brief 时间范围必须满足开始早于结束"},
        {day, day - 1, "Brief 时间范围必须满足开始早于结束"},
        {day - 7'776'000, day, nullptr},
        {day - 7'776'001, day, "Brief 时间范围不能超过 90 天"},
        {lowest, highest, "Brief 时间范围不能超过 90 天"},
    };
    for (const Case& c : cases) {
        for (const char* command : {"preview_brief_snapshot", "generate_brief"}) {
            // Today's bounds run backwards in every case. The accepted row shows that only the
            // period has to run forward.
            const Json args = brief_args({{"periodStart", c.start}, {"periodEnd", c.end}, {"todayStart", day + 9}, {"todayEnd", day}});
            const Json reply = f.invoke(command, args);
            if (c.error) {
                EXPECT_EQ(reply.value("error", ""), c.error) << command << " " << c.start;
            } else {
                EXPECT_TRUE(reply.contains("ok")) << command << reply.dump().substr(0, 200);
            }
        }
    }
    // Of all the calls above only the accepted generate_brief wrote a row; refused calls and
    // previews leave the table empty.
    EXPECT_EQ(f.count("SELECT COUNT(*) FROM daily_briefs"), 1);
    Json no_locale = brief_args();
    no_locale.erase("locale");
    EXPECT_EQ(f.ok("preview_brief_snapshot", no_locale)["locale"], "zh-CN");
}

TEST(BriefStore, QueriesSkipSupersededRowsAndKeepBringsThemBack) {
    BriefFixture f;
    // Ids follow the order of insertion, 1 to 5; the calls below rely on 2 and 5 being superseded
    // rows.
    f.sql("INSERT INTO daily_briefs(brief_date,generated_at,content,retention_state,ai_used) VALUES"
          "('d1',100,'kept older','kept',0),('d1',100,'superseded newer','superseded',2),"
          "('d2',50,'kept','kept',0),('d2',60,'draft newer','draft',0),"
          "('d3',70,'only superseded','superseded',0)");
    EXPECT_EQ(f.ok("get_morning_brief", {{"date", "d1"}})["content"], "kept older");
    // A draft counts as current, and the later generated_at wins over the kept state.
    EXPECT_EQ(f.ok("get_morning_brief", {{"date", "d2"}})["content"], "draft newer");
    EXPECT_TRUE(f.ok("get_morning_brief", {{"date", "d3"}}).is_null());
    // A date in another format is not refused; it just finds no brief.
    EXPECT_TRUE(f.ok("get_morning_brief", {{"date", "2030-1-1"}}).is_null());
    // Looking up by id returns superseded rows, unlike the lookup by date.
    const Json superseded = f.ok("get_brief", {{"id", 2}});
    // The row holds 2, so a value other than 1 must also read as true.
    EXPECT_EQ(superseded["ai_used"], true);
    EXPECT_TRUE(superseded["locale"].is_null());
    // Pins the number of fields in a returned brief; adding or removing one has to be reflected
    // here.
    EXPECT_EQ(superseded.size(), 15u);
    EXPECT_TRUE(f.ok("get_brief", {{"id", 99}}).is_null());

    f.ok("keep_daily_brief", {{"id", 5}});
    EXPECT_EQ(f.ok("get_morning_brief", {{"date", "d3"}})["content"], "only superseded");
    // Keeping a brief twice is no error, but an unknown id is, whereas get_brief answers null for
    // one.
    f.ok("keep_daily_brief", {{"id", 5}});
    EXPECT_EQ(f.error("keep_daily_brief", {{"id", 99}}), "not found: daily_brief");
    EXPECT_NE(f.error("get_brief", {{"id", "7"}}).find("invalid args `id`"), std::string::npos);
    EXPECT_NE(f.error("get_morning_brief").find("date"), std::string::npos);
}

TEST(BriefStore, ListsNewestFirstWithinOneToFifty) {
    BriefFixture f;
    // Integer division gives neighbours the same time: 54 / 2 and 55 / 2 are both 27. The order
    // expected below, b55 before b54, therefore depends on the id as a second sort key.
    f.sql("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<55) "
          "INSERT INTO daily_briefs(brief_date,generated_at,content) SELECT 'd', i/2, 'b'||i FROM n");
    // Null means the default of 20. Other whole numbers are pulled into the range: 0 becomes 1 and
    // 1000 becomes 50.
    const std::pair<Json, std::size_t> cases[] = {{nullptr, 20}, {0, 1}, {1, 1}, {49, 49}, {50, 50}, {1000, 50}};
    for (const auto& [limit, expected] : cases) {
        EXPECT_EQ(f.ok("list_briefs", {{"limit", limit}}).size(), expected) << limit;
    }
    const Json all = f.ok("list_briefs");
    EXPECT_EQ(all.size(), 20u);
    EXPECT_EQ(all[0]["content"], "b55");
    EXPECT_EQ(all[1]["content"], "b54");
    // Negative and fractional limits are refused rather than pulled into the range.
    for (const Json& limit : {Json(-1), Json(2.5)}) EXPECT_FALSE(f.error("list_briefs", {{"limit", limit}}).empty());
}

TEST(BriefGeneration, TheWeixinMenuSubmitsArgumentsTheJobTakes) {
    BriefsFixture f(false);
    // The menu builds its arguments separately from brief_args, so running them through a real job
    // catches a renamed or missing field. Without a route the brief comes from the local summary.
    const Json job = f.run_job(weixin::build_brief_job_args(day + 3600));
    EXPECT_EQ(job["status"], "completed") << job.dump();
    EXPECT_EQ(job["result"]["brief"]["provider_id"], "local");
}

}  // namespace
}  // namespace qalo
