/*
 * Checks project digests from the command that returns one down to the stored row and the cache
 * files. A scope (global, workspace or work) is built into Markdown, versioned by a fingerprint of
 * its inputs, stored in cognition_entries and written out as PROJECT.md and DOCUMENTS.md. Tests
 * change rows or files between two builds, then compare versions, text and files. The refresh of
 * all scopes, the reusing pass, the reconcile follow-up and the job are checked on the rows and
 * files they leave. The last test covers the line filter that drops closed items.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include <fmt/format.h>

#include "cognition/digest.hpp"
#include "commands/cognition.hpp"
#include "db/connection.hpp"
#include "jobs/job_request.hpp"
#include "storage/paths.hpp"
#include "util/utf8.hpp"
#include "workspace/reconcile.hpp"
#include "workspace/workspace_fixture.hpp"

namespace qalo::testing {
namespace {

class DigestTest : public WorkspaceFixture {
public:
    // Leaves `scopeId` out altogether when there is no id, because the global scope is refused
    // when it comes with one.
    Json digest(const std::string& scope, std::optional<std::int64_t> id = std::nullopt) {
        Json args{{"scope", scope}};
        if (id) args["scopeId"] = *id;
        return ok(invoke("get_project_cognition", args));
    }
    std::string markdown(const std::string& scope, std::optional<std::int64_t> id = std::nullopt) {
        return digest(scope, id)["markdown"].get<std::string>();
    }
    // Binary mode keeps line endings as stored, so texts can be compared byte for byte. A missing
    // file reads as an empty string.
    static std::string read(const std::filesystem::path& path) {
        std::ifstream in(path, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    // The content hash is fixed at 'h', so the default `summary_hash` makes the summary current
    // and another value makes it stale.
    std::int64_t document(std::int64_t workspace_id, const std::string& relative, std::int64_t modified_at,
                          std::optional<std::string> summary = std::nullopt, std::string summary_hash = "h") {
        return insert(
            "INSERT INTO document_index (workspace_id, path, relative_path, size, modified_at, content_hash, "
            "extract_status, summary, summary_hash) VALUES (?1, ?2, ?2, 10, ?3, 'h', 'ready', ?4, ?5)",
            workspace_id, relative, modified_at, summary, summary_hash);
    }
};

TEST_F(DigestTest, RefusesInvalidScopes) {
    const std::int64_t work_id = work("W");
    struct Case {
        Json args;
        std::string error;
    };
    // Two kinds of refusal: a malformed scope is turned down as such, including an id of 0, a
    // capital letter or a leading space, while a well-formed one whose row does not exist is
    // reported as not found.
    const Case cases[] = {
        {{{"scope", "global"}, {"scopeId", work_id}}, "认知范围无效"},
        {{{"scope", "Global"}}, "认知范围无效"},
        {{{"scope", " global"}}, "认知范围无效"},
        {{{"scope", "work"}, {"scopeId", 0}}, "认知范围无效"},
        {{{"scope", "workspace"}}, "认知范围无效"},
        {{{"scope", "work"}, {"scopeId", work_id + 1}}, "not found: work"},
        {{{"scope", "workspace"}, {"scopeId", 5}}, "not found: workspace"},
    };
    for (const Case& c : cases) EXPECT_EQ(error_of(invoke("get_project_cognition", c.args)), c.error) << c.args.dump();
}

TEST_F(DigestTest, VersionMovesOnlyWithTheInputs) {
    const std::int64_t work_id = work("W");
    const std::int64_t task_id = task(work_id, "写报告");
    const Json first = digest("work", work_id);
    EXPECT_EQ(first["version"], 1);
    EXPECT_EQ(first["fingerprint"].get<std::string>().size(), 64u);
    // With the inputs unchanged the stored digest comes back, down to its generated_at.
    const Json again = digest("work", work_id);
    for (const char* key : {"fingerprint", "version", "generated_at", "markdown"}) EXPECT_EQ(again[key], first[key]);

    // The update leaves updated_at alone, so the new fingerprint has to come from the title
    // itself.
    db([&](Connection& c) { c.execute("UPDATE tasks SET title='改报告' WHERE id=?1", task_id); });
    const Json changed = digest("work", work_id);
    EXPECT_EQ(changed["version"], 2);
    EXPECT_NE(changed["fingerprint"], first["fingerprint"]);
    // count() returns the number the query selects, here the version and not a number of rows.
    EXPECT_EQ(count("SELECT version FROM cognition_entries WHERE scope_key='work-" + std::to_string(work_id) + "'"), 2);
}

TEST_F(DigestTest, LinesOfWorksAndItems) {
    const std::int64_t plain = work("无摘要");
    const std::int64_t noted = work("行一\r\n行二");
    db([&](Connection& c) {
        // An empty summary is not the same as none: this work's line ends at its colon, while the
        // work without a summary gets a placeholder text.
        c.execute("UPDATE works SET summary='' WHERE id=?1", noted);
        c.execute("INSERT INTO resume_points (work_id, current_state, next_step, remember, created_at) VALUES "
                  "(?1, '做到一半', '收尾', '别忘', 5)",
                  noted);
    });
    const std::int64_t loose = task(std::nullopt, "零散");
    const std::int64_t root = workspace(folder("f").string());
    link_workspace(plain, root);
    task(plain, "目录内");

    const std::string global = markdown("global");
    EXPECT_NE(global.find(fmt::format("- 项目 #{} 无摘要 [active]：目标/范围待明确\n", plain)), std::string::npos);
    // The carriage return and the line feed each become a space, so the title stays on one line
    // with two spaces in it. The resume point follows as an indented line.
    EXPECT_NE(global.find(fmt::format("- 项目 #{} 行一  行二 [active]：\n  - 进展：做到一半；下一步：收尾；注意：别忘\n", noted)),
              std::string::npos);
    EXPECT_NE(global.find(fmt::format("- #{} 零散 [next] · 临时事务 · 时间戳 0：\n", loose)), std::string::npos)
        << global;
    // A work without a resume point must not get a progress line.
    EXPECT_EQ(global.find(fmt::format("- 项目 #{} 无摘要 [active]：目标/范围待明确\n  - 进展", plain)), std::string::npos);

    // A folder's digest reaches tasks through the works linked to it: the first task belongs to
    // `plain`, which is linked here, and the loose one belongs to no work.
    const std::string folder_digest = markdown("workspace", root);
    EXPECT_NE(folder_digest.find("目录内"), std::string::npos);
    EXPECT_EQ(folder_digest.find("零散"), std::string::npos);
    EXPECT_NE(folder_digest.find(fmt::format("- 目录 #{} w · 入口 workspace-{}/PROJECT.md\n", root, root)),
              std::string::npos);
}

TEST_F(DigestTest, ExpandsEightyWorksAndCountsTheRest) {
    db([&](Connection& c) {
        // updated_at runs from 0 to 82 and the newest works are expanded first, so w82 down to w3
        // fill the 80 places and w0 to w2 are the 3 counted as the rest.
        for (int i = 0; i < 83; ++i) {
            c.execute("INSERT INTO works (title, status, created_at, updated_at) VALUES (?1, 'active', 1, ?2)",
                      "w" + std::to_string(i), i);
        }
    });
    const std::string global = markdown("global");
    EXPECT_NE(global.find("- 另有 3 个项目未展开。\n"), std::string::npos);
    EXPECT_NE(global.find(" w82 [active]"), std::string::npos);
    EXPECT_EQ(global.find(" w2 [active]"), std::string::npos);
}

TEST_F(DigestTest, DocumentsNewestFirstWithCurrentSummariesOnly) {
    const std::int64_t root = workspace(folder("docs").string());
    std::vector<std::int64_t> ids;
    // i / 2 gives neighbours the same time: d28 and d29 both get 14, which brings out the order of
    // ties. d06 gets 3 and is still listed; d05 gets 2 and is not.
    for (int i = 0; i < 30; ++i) ids.push_back(document(root, fmt::format("d{:02}.txt", i), i / 2, "摘要"));
    // The hash no longer matches the content, so the summary is withheld and the line for d29 ends
    // at its colon.
    db([&](Connection& c) { c.execute("UPDATE document_index SET summary_hash='old' WHERE id=?1", ids[29]); });

    const Json entry = digest("workspace", root);
    const std::string text = entry["markdown"];
    // Both counts cover the 30 documents of the folder, not just those the digest lists.
    EXPECT_EQ(entry["document_count"], 30);
    EXPECT_EQ(entry["ready_count"], 30);
    // Newest first, equal times by ascending id: d28 before d29, and d06 is the 24th.
    EXPECT_LT(text.find("`d28.txt`"), text.find("`d29.txt`"));
    EXPECT_NE(text.find(fmt::format("- 文档 #{} / 目录 #{} `d29.txt` [ready]：\n", ids[29], root)), std::string::npos);
    EXPECT_NE(text.find("`d06.txt` [ready]：摘要"), std::string::npos);
    EXPECT_EQ(text.find("`d05.txt`"), std::string::npos);
    // The map file goes on where the digest stops, down to the oldest document.
    const std::string map = read(cache_root() / fmt::format("cognition/workspace-{}/DOCUMENTS.md", root));
    EXPECT_TRUE(map.starts_with("# 详细文档地图\n"));
    EXPECT_NE(map.find("`d00.txt`"), std::string::npos);
}

TEST_F(DigestTest, LongDigestIsCutAndItsDocumentMapIsNot) {
    const std::int64_t root = workspace(folder("many").string());
    db([&](Connection& c) {
        // Titles and summaries alone come to 80 * 300 = 24000 characters, well over the 15800 that
        // are kept.
        for (int i = 0; i < 80; ++i) {
            c.execute("INSERT INTO works (title, status, summary, created_at, updated_at) VALUES (?1, 'active', ?2, 1, 1)",
                      std::string(100, 't'), std::string(200, 's'));
        }
        // Document i is dated 1000 - i, so number 399 is the oldest and closes the map. Padding
        // with zeros makes each name 200 characters long, which brings the map above 80000.
        for (int i = 0; i < 400; ++i) {
            c.execute("INSERT INTO document_index (workspace_id, path, relative_path, size, modified_at) VALUES "
                      "(?1, ?2, ?2, 1, ?3)",
                      root, fmt::format("{:0>200}", i), 1000 - i);
        }
    });
    const Json entry = digest("global");
    const std::string text = entry["markdown"];
    const std::string notice(digest_cut_notice);
    // The limit counts characters, not bytes, and the notice is added on top of the 15800.
    EXPECT_EQ(char_count(text), 15800 + char_count(notice));
    EXPECT_TRUE(text.ends_with(notice));
    EXPECT_EQ(entry["document_count"], 400);

    // The map lists every document, the oldest last.
    const std::string map = read(cache_root() / "cognition/global/DOCUMENTS.md");
    EXPECT_GT(char_count(map), 400u * 200u);
    EXPECT_EQ(map.find(notice), std::string::npos);
    EXPECT_TRUE(map.ends_with(fmt::format("`{:0>200}` [pending]：\n", 399))) << map.substr(map.size() - 300);

    // The cut parts still count: the last document moves the fingerprint.
    db([&](Connection& c) { c.execute("UPDATE document_index SET size=2 WHERE relative_path=?1", fmt::format("{:0>200}", 399)); });
    EXPECT_EQ(digest("global")["version"], 2);
}

TEST_F(DigestTest, DeletedCacheFileComesBackWithoutNewVersion) {
    const Json first = digest("global");
    const std::filesystem::path file = first["path"].get<std::string>();
    EXPECT_EQ(read(file), first["markdown"].get<std::string>());
    std::filesystem::remove(file);
    const Json again = digest("global");
    EXPECT_EQ(again["version"], 1);
    EXPECT_EQ(read(file), first["markdown"].get<std::string>());
    // One row for the digest and one for its document map; writing the file again must not add
    // another.
    EXPECT_EQ(count("SELECT COUNT(*) FROM cache_entries WHERE category='cognition' AND owner_type='cognition'"), 2);
    // The digest file's row carries the digest's fingerprint as its content hash, which ties the
    // file to the entry it was built from.
    EXPECT_EQ(count("SELECT COUNT(*) FROM cache_entries WHERE relative_path='cognition/global/PROJECT.md' AND "
                    "content_hash=(SELECT fingerprint FROM cognition_entries WHERE scope_key='global')"),
              1);
}

TEST_F(DigestTest, OverlappingRootIsLeftOutAlone) {
    const std::int64_t good = workspace(folder("good").string());
    // The database's own directory serves as a folder that overlaps the application data.
    const std::int64_t bad = workspace(database_path().parent_path().string());
    const std::int64_t work_id = work("W");
    link_workspace(work_id, bad);
    link_workspace(work_id, good);

    const std::string global = markdown("global");
    // One refused folder must not cost the others their place: the wider digests are still built,
    // just without it.
    EXPECT_NE(global.find(fmt::format("- 目录 #{} ", good)), std::string::npos);
    EXPECT_EQ(global.find(fmt::format("- 目录 #{} ", bad)), std::string::npos);
    EXPECT_EQ(markdown("work", work_id).find(fmt::format("- 目录 #{} ", bad)), std::string::npos);
    // Asked for directly, the same folder is an error, because there is nothing else in that scope
    // to show.
    EXPECT_TRUE(error_of(invoke("get_project_cognition", {{"scope", "workspace"}, {"scopeId", bad}}))
                    .starts_with("工作目录与应用数据目录重叠"));

    db([](Connection& c) { refresh_all_cognition(c); });
    EXPECT_EQ(count("SELECT COUNT(*) FROM cognition_entries"), 3);  // global, the good folder, the work
}

// The refresh reads each folder once for all its scopes; what it stores is what a build
// of each scope on its own gives, merged across folders in the same order.
TEST_F(DigestTest, RefreshSharesFolderReadsWithoutChangingDigests) {
    const std::int64_t a = workspace(folder("a").string());
    const std::int64_t b = workspace(folder("b").string());
    // The times i % 3 and i % 4 repeat within a folder and across both, so the merge has ties to
    // settle. The even documents of b carry a stale hash, which puts withheld summaries into the
    // comparison too.
    for (int i = 0; i < 6; ++i) {
        document(a, fmt::format("a{}.txt", i), i % 3, "甲");
        document(b, fmt::format("b{}.txt", i), i % 4, i % 2 ? "乙" : "old", i % 2 ? "h" : "stale");
    }
    const std::int64_t both = work("both");
    const std::int64_t only_a = work("only a");
    const std::int64_t none = work("none");
    // Linked in the reverse of the folders' id order, so link order and id order differ for this
    // work.
    link_workspace(both, b);
    link_workspace(both, a);
    link_workspace(only_a, a);
    db([](Connection& c) { refresh_all_cognition(c); });
    // A scope without a stored row gives an empty string, which shows up below as a mismatch with
    // the digest built on its own.
    const auto stored = [&](const std::string& key) {
        return db([&](Connection& c) {
            return c.query_text("SELECT markdown FROM cognition_entries WHERE scope_key=?1", key).value_or("");
        });
    };
    const std::pair<std::string, std::optional<std::int64_t>> scopes[] = {
        {"global", std::nullopt}, {"workspace", a}, {"workspace", b}, {"work", both}, {"work", only_a}, {"work", none}};
    for (const auto& [scope, id] : scopes) {
        // The key is the scope's name alone for the global digest, and otherwise name and id, such
        // as work-3.
        const std::string key = id ? fmt::format("{}-{}", scope, *id) : scope;
        const CognitionEntry alone =
            db([&](Connection& c) { return build_project_cognition(c, scope, id, false); });
        EXPECT_EQ(stored(key), alone.markdown) << key;
    }
    // b1 has an odd number and thus a current hash, so its summary must reach the digest of the
    // work linked to both folders.
    EXPECT_NE(stored(fmt::format("work-{}", both)).find("`b1.txt` [ready]：乙"), std::string::npos);
}

// A refresh writes the rows of the changed digests only, each as a build on its own
// would store it, and still brings every digest file's access time forward.
TEST_F(DigestTest, RefreshWritesChangedDigestsAndTouchesEveryFile) {
    const std::int64_t ws = workspace(folder("a").string());
    const std::int64_t linked = work("甲"), loose = work("乙");
    link_workspace(linked, ws);
    task(linked, "甲的任务");
    const std::int64_t changed = task(loose, "乙的任务");
    db([&](Connection& c) { c.execute("INSERT INTO tasks (title, status, created_at, updated_at) VALUES ('临时', 'next', 1, 9)"); });
    db([](Connection& c) { refresh_all_cognition(c); });
    // Zero marks the rows before the second refresh; a row it fails to touch would still hold 0 at
    // the end.
    db([](Connection& c) { c.execute("UPDATE cache_entries SET last_accessed_at=0 WHERE category='cognition'"); });
    // Only a task of the unlinked work changes. The global digest and that work's digest therefore
    // reach version 2, while the folder and its linked work stay at 1.
    db([&](Connection& c) { c.execute("UPDATE tasks SET title='乙的新任务' WHERE id=?1", changed); });
    db([](Connection& c) { refresh_all_cognition(c); });

    struct Case {
        std::string scope;
        std::optional<std::int64_t> id;
        std::int64_t version;
    };
    // The workspace's digest lists only its own work's tasks; the global one lists every task.
    for (const Case& c : {Case{"global", std::nullopt, 2}, Case{"workspace", ws, 1}, Case{"work", linked, 1},
                          Case{"work", loose, 2}}) {
        const std::string key = c.id ? fmt::format("{}-{}", c.scope, *c.id) : c.scope;
        const CognitionEntry alone = db([&](Connection& conn) { return build_project_cognition(conn, c.scope, c.id, false); });
        EXPECT_EQ(alone.version, c.version) << key;
        EXPECT_EQ(db([&](Connection& conn) {
                      return conn.query_text("SELECT markdown FROM cognition_entries WHERE scope_key=?1", key).value_or("");
                  }),
                  alone.markdown)
            << key;
    }
    EXPECT_EQ(count("SELECT COUNT(*) FROM cache_entries WHERE category='cognition' AND last_accessed_at=0"), 0);
    // Four scopes with two files each.
    EXPECT_EQ(count("SELECT COUNT(*) FROM cache_entries WHERE category='cognition'"), 8);
}

// A refresh finds its files below a cache root checked once; a file changed on disk,
// even to the same length, cut short or removed, is still written back as built.
TEST_F(DigestTest, RefreshWritesBackCacheFilesChangedOnDisk) {
    const std::int64_t ws = workspace(folder("a").string());
    document(ws, "a.txt", 1, "摘要");
    db([](Connection& c) { refresh_all_cognition(c); });
    const std::filesystem::path files[] = {resolve_cache_path("cognition/global/PROJECT.md"),
                                           resolve_cache_path("cognition/global/DOCUMENTS.md")};
    struct Case {
        const char* name;
        // A plain function pointer is enough, as the lambdas capture nothing. The second argument
        // is the text as it was built.
        void (*change)(const std::filesystem::path&, const std::string&);
    };
    const Case cases[] = {
        {"same length", [](const std::filesystem::path& p, const std::string& text) {
             // Only the first byte is replaced, so a comparison of sizes would not notice. The
             // temporary stream closes at the end of the statement, before the refresh reads the
             // file.
             std::ofstream(p, std::ios::binary) << 'X' << text.substr(1);
         }},
        {"cut short", [](const std::filesystem::path& p, const std::string& text) {
             std::ofstream(p, std::ios::binary) << text.substr(0, text.size() - 1);
         }},
        {"removed", [](const std::filesystem::path& p, const std::string&) { std::filesystem::remove(p); }},
    };
    for (const std::filesystem::path& file : files) {
        // Read once before the damage begins, so the three cases are compared with the same text
        // and not with what an earlier repair left.
        const std::string built = read(file);
        for (const Case& c : cases) {
            c.change(file, built);
            db([](Connection& conn) { refresh_all_cognition(conn); });
            EXPECT_EQ(read(file), built) << file.filename() << ": " << c.name;
        }
    }
    // The refresh has run seven times, once at the start and six times after damage. The inputs
    // never changed, so repairing files must not raise the version.
    EXPECT_EQ(count("SELECT version FROM cognition_entries WHERE scope_key='global'"), 1);
}

// A scope asked for again in one pass is built once, until another connection writes:
// then the pass starts afresh and the change shows.
TEST_F(DigestTest, APassBuildsAScopeAgainOnlyAfterAnotherConnectionWrote) {
    const std::int64_t w = work("随访研究");
    // Declared before the pass so that it outlives it. The fixture's db() writes through a
    // different connection, which is what the pass has to notice.
    Connection own = open_database(database_path());
    CognitionPass pass(own);
    const CognitionEntry first = pass.persist("work", w);
    // A second build would write the removed file again; the pass answers what it built.
    std::filesystem::remove(first.path);
    EXPECT_EQ(pass.persist("work", w).markdown, first.markdown);
    EXPECT_FALSE(std::filesystem::exists(first.path));

    db([&](Connection& c) { c.execute("UPDATE works SET title='随访研究二期', updated_at=updated_at+1 WHERE id=?1", w); });
    const CognitionEntry second = pass.persist("work", w);
    EXPECT_EQ(second.version, first.version + 1);
    EXPECT_NE(second.markdown.find("随访研究二期"), std::string::npos);
    // The new build also brings back the file removed above, which the reused answer had left
    // missing.
    EXPECT_TRUE(std::filesystem::exists(second.path));
}

TEST_F(DigestTest, BackgroundReconcileRefreshesEveryDigest) {
    // Set before the folder is bound, so that it is in place for the scan, and cleared afterwards,
    // so that it does not stay set for other tests.
    set_reconcile_follow_up(refresh_all_cognition);
    const auto root = folder("bound");
    write_file(root / "a.txt", "hello");
    const std::int64_t id = bound(root);
    set_reconcile_follow_up(nullptr);
    // The test never asks for a digest itself, so these rows come from the follow-up. Here count()
    // returns the stored document_count.
    EXPECT_EQ(count(fmt::format("SELECT document_count FROM cognition_entries WHERE scope_key='workspace-{}'", id)), 1);
    EXPECT_EQ(count("SELECT document_count FROM cognition_entries WHERE scope_key='global'"), 1);
}

TEST_F(DigestTest, RefreshJobRescansTheScopeFolders) {
    const auto root = folder("job");
    const std::int64_t work_id = work("W");
    const std::int64_t id = workspace(root.string());
    link_workspace(work_id, id);
    // The file is only put on disk, with no scan requested here, so the document count of 1 below
    // has to come from the job's own rescan.
    write_file(root / "b.txt", "text");

    const Json result = commands::refresh_project_cognition_job(context, JobRequest{JobKind::RefreshProjectCognition,
                                                                          {{"scope", "work"}, {"scopeId", work_id}}});
    EXPECT_EQ(result["scope_key"], fmt::format("work-{}", work_id));
    EXPECT_EQ(result["document_count"], 1);
    // The job was asked for one work, yet it leaves the global digest stored as well.
    EXPECT_EQ(count("SELECT COUNT(*) FROM cognition_entries WHERE scope_key='global'"), 1);
    EXPECT_THROW(commands::refresh_project_cognition_job(context, JobRequest{JobKind::RefreshProjectCognition, {{"scope", "x"}}}),
                 std::exception);
}

TEST(KeepDigestLine, DropsClosedItemsOfTheirSection) {
    struct Case {
        std::vector<std::string> lines;
        std::vector<bool> kept;
    };
    const std::string item = "- #12 写报告 [next] · 临时事务 · 时间戳 0：";
    // Item 12 goes under the task heading but stays under the calendar heading, where 12 is
    // another kind of item. "#+12" is read as 12; "#12x" is not a number and stays. [done] and
    // [resolved] drop a line even without a section, or when it is a heading.
    const Case cases[] = {
        {{"## 任务与进度（最多 80 条近期记录）", item}, {true, false}},
        {{"## 日程与约定（最多 80 条近期记录）", item}, {true, true}},
        {{item}, {true}},  // no section yet
        {{"## 任务与进度（最多 80 条近期记录）", "- #+12 x", "- #12x y", "- #13 x"}, {true, false, true, true}},
        {{"- #99 t [done] x", "## 任务与进度 [resolved]", "  - 进展：a", "- 项目 #1 a [active]：b"},
         {false, false, false, true}},
    };
    for (const Case& c : cases) {
        // A new filter for each case: keep_digest_line() carries the current section in it from
        // line to line, so a heading of one case would otherwise decide about the next.
        DigestLineFilter filter;
        filter.closed = {{"task", 12}};
        // This is what removes the indented progress line in the last case; the active project
        // line after it is kept.
        filter.drop_progress = true;
        std::vector<bool> kept;
        for (const std::string& line : c.lines) kept.push_back(keep_digest_line(line, filter));
        EXPECT_EQ(kept, c.kept) << c.lines.back();
    }
}

}  // namespace
}  // namespace qalo::testing
