/*
 * Runs the document index against files on disk, a database and a cache directory, then checks the
 * rows, cached text and counters left behind. Most tests write files with a fixed modification
 * time, run a pass, read the rows back, change one thing and run again to see what counts as
 * reused. Other tests call the row functions directly, to pin down cut-offs, time stamps, status
 * totals and the exact bytes of the JSON listing. The last group runs passes on background
 * threads, steers them with promises and waits for them before looking at results or letting the
 * fixture go.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <mutex>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "db/error.hpp"
#include "support/json_fields.hpp"
#include "storage/paths.hpp"
#include "util/time.hpp"
#include "util/utf8.hpp"
#include "workspace/document_index.hpp"
#include "support/document_fixtures.hpp"
#include "workspace/document_index_store.hpp"
#include "workspace/folder_fixture.hpp"
#include "workspace/index_progress.hpp"
#include "workspace/reconcile.hpp"

namespace qalo::testing {
namespace {

class DocumentIndex : public FolderFixture {
protected:
    DocumentIndexResult index() { return index_workspace_documents(own(), ws, root.string()); }
    // Throws instead of returning an empty value, so a missing row ends the test with the file's
    // name. Tests that expect no row use get_document_entry or expect this exception.
    DocumentIndexEntry entry(const std::string& relative) {
        auto found = get_document_entry(conn, ws, path_of(relative));
        if (!found) throw std::runtime_error("no row for " + relative);
        return *found;
    }
    // Binary mode keeps the bytes as stored, for exact comparison. A file that cannot be opened
    // reads as an empty string, since the stream is not checked.
    static std::string read_file(const fs::path& path) {
        std::ifstream in(path, std::ios::binary);
        return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    }
    // Only for rows that have a cache path: the optional is dereferenced without a check. The
    // stored path is relative to the cache root.
    std::string cached_text(const DocumentIndexEntry& row) { return read_file(cache_root() / *row.cache_rel_path); }
};

TEST_F(DocumentIndex, ReadyRowsPointAtTheirCachedTextAndAreReusedWhileUnchanged) {
    std::string long_text;
    // Alternates a one-byte and a three-byte character: 400 characters in 200 + 600 = 800 bytes.
    // Size, character count and the 360-character summary (720 bytes) therefore all differ, and a
    // mix-up of bytes and characters shows.
    for (int i = 0; i < 400; ++i) long_text += i % 2 ? "文" : "a";
    write("notes/Long.TXT", long_text, 1000);
    write("b.txt", "hello", 1000);

    const DocumentIndexResult first = index();
    EXPECT_EQ(to_json(first), Json::parse(fmt::format(
                                  R"({{"workspace_id":{},"scanned":2,"ready":2,"reused":0,"failed":0,"skipped":0}})", ws)));
    EXPECT_EQ(keys_of(to_json(first)),
              (std::vector<std::string>{"workspace_id", "scanned", "ready", "reused", "failed", "skipped"}));

    const DocumentIndexEntry row = entry("notes/Long.TXT");
    EXPECT_EQ(row.relative_path, "notes/Long.TXT");
    // The extension is lower-cased and has no dot, while the relative path above keeps the case of
    // the name on disk.
    EXPECT_EQ(row.extension, "txt");
    EXPECT_EQ(row.extract_status, "ready");
    EXPECT_EQ(row.size, static_cast<std::int64_t>(long_text.size()));
    EXPECT_EQ(row.modified_at, 1000);
    ASSERT_TRUE(row.content_hash && row.cache_rel_path);
    // The cache file is named after the content hash, which is what lets files with equal content
    // share it.
    EXPECT_EQ(*row.cache_rel_path, "extracted/" + *row.content_hash + ".txt");
    const std::string cached = cached_text(row);
    EXPECT_EQ(cached, long_text);
    EXPECT_EQ(row.char_count, static_cast<std::int64_t>(char_count(cached)));
    EXPECT_EQ(row.summary, std::string(take_chars(cached, 360)));
    EXPECT_EQ(row.summary_hash, row.content_hash);
    ASSERT_TRUE(row.last_extracted_at);  // a first insert is an extraction too
    EXPECT_EQ(row.last_extracted_at, row.last_accessed_at);
    EXPECT_EQ(row.error_code, std::nullopt);
    EXPECT_EQ(row.error_message, std::nullopt);

    const Json json = to_json(row);
    EXPECT_EQ(keys_of(json),
              (std::vector<std::string>{"id", "workspace_id", "path", "relative_path", "extension", "size",
                                        "modified_at", "content_hash", "extract_status", "char_count",
                                        "cache_rel_path", "summary", "summary_hash", "summary_model_id",
                                        "last_extracted_at", "last_analyzed_at", "last_accessed_at", "error_code",
                                        "error_message"}));
    EXPECT_EQ(json["summary_model_id"], nullptr);

    Statement cache = conn.query(
        "SELECT category, content_hash, size_bytes, rebuildable, owner_type, owner_id FROM cache_entries WHERE "
        "relative_path=?1",
        *row.cache_rel_path);
    ASSERT_TRUE(cache.step());
    EXPECT_EQ(cache.get_text(0), "extracted");
    EXPECT_EQ(cache.get_opt_text(1), row.content_hash);
    EXPECT_EQ(cache.get_int(2), static_cast<std::int64_t>(cached.size()));
    EXPECT_EQ(cache.get_int(3), 1);
    EXPECT_EQ(cache.get_opt_text(4), "document");
    // The entry has an owner type but no owner id; the cached text belongs to its content, which
    // more than one document may have.
    EXPECT_TRUE(cache.is_null(5));

    // An old stamp makes the next pass visible: a reused file must still refresh its cache entry.
    // The two files differ in content, so two entries are expected to move.
    conn.execute("UPDATE cache_entries SET last_accessed_at = 1");
    const std::int64_t before = unix_now();
    const DocumentIndexResult second = index();
    EXPECT_EQ(second.ready, 0u);
    EXPECT_EQ(second.reused, 2u);
    EXPECT_EQ(count("SELECT COUNT(*) FROM cache_entries WHERE last_accessed_at >= ?1", before), 2);
    // Reuse refreshes the cache entry but not the document row. The reference is the stamp the
    // first pass gave the other file.
    EXPECT_EQ(entry("b.txt").last_accessed_at, row.last_accessed_at);  // untouched rows
}

TEST_F(DocumentIndex, TouchedFileIsReadAgainIntoTheSameCacheFile) {
    write("a.txt", "same words", 1000);
    index();
    const DocumentIndexEntry before = entry("a.txt");
    // Only the modification time changes, from 1000 to 2000. That alone makes the file count as
    // ready rather than reused, yet the hash of the same words leads back to the same cache path.
    set_mtime(root / "a.txt", 2000);
    const DocumentIndexResult result = index();
    EXPECT_EQ(result.ready, 1u);
    EXPECT_EQ(result.reused, 0u);
    const DocumentIndexEntry after = entry("a.txt");
    EXPECT_EQ(after.modified_at, 2000);
    EXPECT_EQ(after.cache_rel_path, before.cache_rel_path);
    ASSERT_TRUE(after.last_extracted_at);
    EXPECT_EQ(after.last_extracted_at, after.last_accessed_at);
}

TEST_F(DocumentIndex, SameContentSharesOneCacheFileAndAVanishedFileLosesOnlyItsRow) {
    write("a.txt", "shared");
    write("b.txt", "shared");
    index();
    EXPECT_EQ(entry("a.txt").cache_rel_path, entry("b.txt").cache_rel_path);
    // Two document rows, but one cache entry, because both hashes are equal.
    EXPECT_EQ(count("SELECT COUNT(*) FROM cache_entries"), 1);

    fs::remove(root / "b.txt");
    const DocumentIndexResult result = index();
    EXPECT_EQ(result.scanned, 1u);
    EXPECT_FALSE(get_document_entry(conn, ws, path_of("b.txt")));
    // The cached text has to outlive b.txt, since the row of a.txt still points at it.
    EXPECT_TRUE(fs::exists(cache_root() / *entry("a.txt").cache_rel_path));
    EXPECT_EQ(count("SELECT COUNT(*) FROM cache_entries"), 1);
}

// Names that sort just before and after the separator, and below it: an unchanged pass
// pairs every file with its own row, and a vanished one loses only its own.
TEST_F(DocumentIndex, EveryFileMeetsItsOwnRowWhateverItsNameSortsBeside) {
    // In byte order the space, '-' and '.' come before '/', and '0' comes right after it. So
    // x-y.txt and x.txt sort before x/y.txt and x0.txt after it, an order that a walk going folder
    // by folder need not follow. Pairing files with rows must not depend on the two agreeing.
    const std::vector<std::string> names{"x/y.txt", "x-y.txt", "x.txt", "x0.txt", "x/a/z.txt", "X.txt", "é.txt",
                                         "x y.txt"};
    for (const std::string& name : names) write(name, "text of " + name, 1000);
    EXPECT_EQ(index().ready, names.size());
    const DocumentIndexResult again = index();
    EXPECT_EQ(again.reused, names.size());
    EXPECT_EQ(again.ready, 0u);
    fs::remove(root / "x.txt");
    const DocumentIndexResult after = index();
    // Of eight names seven remain, and all seven must still find their rows. If pairing slipped by
    // one after the gap, some would be read again.
    EXPECT_EQ(after.reused, names.size() - 1);
    EXPECT_EQ(count("SELECT COUNT(*) FROM document_index WHERE workspace_id=?1", ws),
              static_cast<std::int64_t>(names.size() - 1));
    EXPECT_THROW(entry("x.txt"), std::runtime_error);
}

// Two names that are not UTF-8 come out as one text: one file scanned, one row.
TEST_F(DocumentIndex, NamesSharingOneTextCountOnce) {
    // The bytes 0xFF and 0xFE never occur in valid UTF-8. On disk these are two separate files,
    // but the text form of their paths is equal, and rows are looked up by that text.
    write("\xff.txt", "same", 1000);
    write("\xfe.txt", "same", 1000);
    EXPECT_EQ(index().scanned, 1u);
    EXPECT_EQ(count("SELECT COUNT(*) FROM document_index WHERE workspace_id=?1", ws), 1);
}

TEST_F(DocumentIndex, MissingCacheFileOrPendingRowIsReadAgain) {
    write("a.txt", "alpha");
    write("b.txt", "beta");
    index();
    const std::string a_cache = *entry("a.txt").cache_rel_path;
    fs::remove(cache_root() / a_cache);
    // Size and modification time stay as they were, so only the pending status and the lost cache
    // path can cause b.txt to be read again.
    conn.execute("UPDATE document_index SET extract_status='pending', cache_rel_path=NULL WHERE path=?1",
                 path_of("b.txt"));

    const DocumentIndexResult result = index();
    EXPECT_EQ(result.ready, 2u);
    EXPECT_EQ(result.reused, 0u);
    // The text of a.txt is unchanged, so its hash and path are too, and the removed file comes
    // back under the same name.
    EXPECT_TRUE(fs::exists(cache_root() / a_cache));
    EXPECT_EQ(entry("b.txt").extract_status, "ready");
}

// A file without readable text says why in the user's words, as the materials do: a
// type that cannot be read yet by its extension, and a document that holds no text.
TEST_F(DocumentIndex, FilesWithoutTextSayWhy) {
    write("archive.ZIP", "PK", 1000);
    write("empty.docx", empty_docx().bytes, 1000);
    write("blank.txt", " \n", 1000);
    // The byte E9 is é in the declared charset but not valid UTF-8 on its own. The cached text
    // must come out converted and without the tags.
    write("page.html", "<meta charset=\"iso-8859-1\"><p>caf\xE9</p>", 1000);
    const DocumentIndexResult result = index();
    EXPECT_EQ(result.ready, 1u);
    // Empty documents count as failed along with unsupported ones: archive.ZIP, empty.docx and
    // blank.txt.
    EXPECT_EQ(result.failed, 3u);
    const struct {
        const char* file;
        const char* status;
        std::optional<std::string> message;
    } cases[] = {
        {"archive.ZIP", "unsupported", "暂不支持在本地读取 .zip 文件的正文"},
        {"empty.docx", "empty", "未找到可提取的正文，文件可能为空"},
        {"blank.txt", "empty", "未找到可提取的正文，文件可能为空"},
        {"page.html", "ready", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        const DocumentIndexEntry row = entry(c.file);
        EXPECT_EQ(row.extract_status, c.status);
        EXPECT_EQ(row.error_message, c.message);
        // A row has either a cache path or a message, never both and never neither, in these four
        // cases.
        EXPECT_EQ(row.cache_rel_path.has_value(), c.message == std::nullopt);
    }
    EXPECT_EQ(cached_text(entry("page.html")), "café");
    EXPECT_EQ(index().reused, 4u);  // an empty file is not read again while unchanged
}

TEST_F(DocumentIndex, AnUnsupportedFileIsKeptUntilItChanges) {
    // The length is given because the third byte is zero; built from the literal alone, the string
    // would stop after two bytes.
    write("data.BIN", std::string("\x01\x02\x00\x03", 4), 1000);
    write(".env", "KEY=1", 1000);
    const DocumentIndexResult first = index();
    // A name that only starts with a dot has no extension, so .env is not treated as a file of
    // type "env".
    EXPECT_EQ(entry(".env").extension, "");
    const DocumentIndexEntry row = entry("data.BIN");
    EXPECT_EQ(row.extension, "bin");
    EXPECT_EQ(row.extract_status, "unsupported");
    EXPECT_EQ(row.error_code, "extract");
    EXPECT_TRUE(row.error_message && !row.error_message->empty());
    EXPECT_EQ(row.cache_rel_path, std::nullopt);
    EXPECT_EQ(row.summary, std::nullopt);

    const DocumentIndexResult second = index();
    // An unsupported file that has not changed is reused and no longer counted as failed: the
    // counter tells what this pass tried, not how many bad rows exist.
    EXPECT_EQ(second.reused, 2u);
    EXPECT_EQ(second.failed, 0u);

    set_mtime(root / "data.BIN", 2000);
    const DocumentIndexResult third = index();
    EXPECT_EQ(third.reused, 1u);
    // One of the two files is reused here, so at most data.BIN can fail. Equality with the first
    // pass thus also says that .env did not fail there.
    EXPECT_EQ(third.failed, first.failed);
    EXPECT_EQ(entry("data.BIN").modified_at, 2000);
}

TEST_F(DocumentIndex, AFailedCacheWriteIsRecordedAndKept) {
    fs::create_directories(cache_root());
    // A plain file now has the name of the folder the cached texts go into, so the text is read
    // but cannot be stored.
    std::ofstream(cache_root() / "extracted") << "in the way";
    write("a.txt", "text");
    const DocumentIndexResult first = index();
    EXPECT_EQ(first.failed, 1u);
    EXPECT_EQ(first.ready, 0u);
    const DocumentIndexEntry row = entry("a.txt");
    EXPECT_EQ(row.extract_status, "failed_parse");
    EXPECT_EQ(row.error_code, "cache_write");
    EXPECT_EQ(row.error_message, "无法写入正文缓存");
    // Although the text was readable, the row keeps neither hash nor character count, so nothing
    // in it suggests that cached text exists.
    EXPECT_EQ(row.content_hash, std::nullopt);
    EXPECT_EQ(row.char_count, 0);
    EXPECT_EQ(row.cache_rel_path, std::nullopt);
    EXPECT_EQ(count("SELECT COUNT(*) FROM cache_entries"), 0);
    // The failure is kept like any other result: an unchanged file is not tried again on the next
    // pass.
    EXPECT_EQ(index().reused, 1u);
}

TEST_F(DocumentIndex, UpsertCutsTheMessageAndStampsOnlyReadyUpdates) {
    // Stores a message of the given length and returns how many characters were kept. Each call
    // uses the path "/p", so the first one inserts and the later ones update the same row.
    const auto message_of = [&](std::size_t chars) {
        std::string text;
        for (std::size_t i = 0; i < chars; ++i) text += "错";
        DocumentIndexFields row{ws, "/p", "p", "", 1, 1, std::nullopt, "failed_parse", 0, std::nullopt,
                               std::string("extract"), text};
        upsert_document_entry(conn, row);
        return char_count(*get_document_entry(conn, ws, "/p")->error_message);
    };
    // The limit is 300 characters, not bytes. Each character here takes three bytes, so a message
    // of 300 is 900 bytes long and must still be kept whole; 301 loses one.
    for (const auto& [sent, kept] : {std::pair<std::size_t, std::size_t>{299, 299}, {300, 300}, {301, 300}, {900, 300}}) {
        EXPECT_EQ(message_of(sent), kept) << sent;
    }

    DocumentIndexFields ready{ws, "/q", "q", "txt", 1, 1, std::string("h"), "ready", 1, std::string("extracted/h.txt"),
                             std::nullopt, std::nullopt};
    upsert_document_entry(conn, ready);
    EXPECT_GE(get_document_entry(conn, ws, "/q")->last_extracted_at.value_or(0), unix_now() - 5);
    // A first insert with a status other than ready must leave the extraction time empty.
    DocumentIndexFields unsupported = ready;
    unsupported.path = "/u";
    unsupported.extract_status = "unsupported";
    upsert_document_entry(conn, unsupported);
    EXPECT_EQ(get_document_entry(conn, ws, "/u")->last_extracted_at, std::nullopt);
    // The old value 7 makes a new stamp recognisable; without it, the time from the insert a
    // moment ago would pass as one.
    conn.execute("UPDATE document_index SET last_extracted_at = 7 WHERE path='/q'");
    upsert_document_entry(conn, ready);
    const auto stamped = get_document_entry(conn, ws, "/q")->last_extracted_at;
    EXPECT_GE(stamped.value_or(0), unix_now() - 5);
    // An update to another status keeps the earlier stamp, so the row still tells when text was
    // last extracted.
    ready.extract_status = "unsupported";
    upsert_document_entry(conn, ready);
    EXPECT_EQ(get_document_entry(conn, ws, "/q")->last_extracted_at, stamped);
}

TEST_F(DocumentIndex, AnOverlappingStoredFolderOrAnUnusableRootFailsBeforeWriting) {
    write("a.txt", "x");
    // The cases run in order on the same workspace. The second first restores the stored path,
    // otherwise the overlap error of the first case would hide the missing folder.
    const struct {
        std::function<void()> arrange;
        std::string error;
    } cases[] = {
        {[&] {
             // index() still passes the good root; only the stored path overlaps the data
             // directory. The check must therefore look at the stored path and not just at the
             // argument.
             conn.execute("UPDATE workspaces SET root_path = ?1 WHERE id = ?2",
                          (env.dir.path() / "roaming" / "QaloDesktop").string(), ws);
         },
         "工作目录与应用数据目录重叠。请选择独立的工作文件夹，源文件将保持只读。"},
        {[&] {
             conn.execute("UPDATE workspaces SET root_path = ?1 WHERE id = ?2", root.string(), ws);
             fs::remove_all(root);
         },
         "io error: No such file or directory (os error 2)"},
    };
    for (const auto& c : cases) {
        c.arrange();
        try {
            index();
            ADD_FAILURE() << c.error;
        } catch (const std::exception& e) {
            EXPECT_EQ(std::string(e.what()), c.error);
        }
        // Both errors must come before the first row is written, although in the first case a.txt
        // is there to be indexed.
        EXPECT_EQ(count("SELECT COUNT(*) FROM document_index"), 0);
    }
}

TEST_F(DocumentIndex, AnotherFolderThatOverlapsTheDataDirectoryBlocksNothing) {
    write("a.txt", "x");
    // The overlapping folder belongs to another workspace. Only the workspace being indexed is
    // checked, so one bad entry does not stop the rest.
    add_workspace((env.dir.path() / "roaming" / "QaloDesktop").string());
    index();
    EXPECT_EQ(count("SELECT COUNT(*) FROM document_index"), 1);
}

TEST_F(DocumentIndex, BatchesLetOtherCommandsIn) {
    for (int i = 0; i < 5; ++i) write(fmt::format("f{}.txt", i), fmt::format("text {}", i));
    // Five files at two rows a batch give batches of 2, 2 and 1. Counts are taken before each
    // batch, so the final 5 never appears in the list.
    WatchedSession watched("SELECT COUNT(*) FROM document_index", 2);
    const DocumentIndexResult result = index_workspace_documents(watched.session, ws, root.string());
    EXPECT_EQ(result.ready, 5u);
    // Check and snapshot, then three batches of rows; the snapshot tells which rows vanished.
    EXPECT_EQ(watched.seen, (std::vector<std::int64_t>{0, 0, 2, 4}));
}

// What the task centre reads while the pass runs: written rows of all the walked files.
TEST_F(DocumentIndex, ProgressCountsWrittenFilesOfTheWalkWhileThePassRuns) {
    for (int i = 0; i < 5; ++i) write(fmt::format("f{}.txt", i), fmt::format("text {}", i));
    DbSession session = own();
    session.batch_rows = 2;
    // With an hour allowed per batch, only the row limit ends one, and the steps seen do not
    // depend on the machine's speed.
    session.batch_time = std::chrono::hours(1);
    std::vector<std::string> seen;
    // The original function is copied before the member is replaced; a wrapper that called
    // session.run would call itself.
    const auto inner = session.run;
    session.run = [&](const DbStep& step) {
        const auto progress = index_progress(ws);
        seen.push_back(progress ? fmt::format("{}/{}", progress->done, progress->total) : "none");
        inner(step);
    };
    index_workspace_documents(session, ws, root.string());
    // The first step runs before the walk has a total, hence "none". After that the total is 5
    // from the start, and the done count grows by the two rows of each batch.
    EXPECT_EQ(seen, (std::vector<std::string>{"none", "0/5", "2/5", "4/5"}));
    EXPECT_FALSE(index_progress(ws)) << "an ended pass leaves no progress behind";
}

// 50,001 files whose rows exist: the walk stops at 50,000 and the row it did not
// reach stays, while a vanished file in a folder listed to its end loses its row.
TEST_F(DocumentIndex, ALimitCutPassKeepsRowsBeyondTheLimit) {
    constexpr int files = 50'001;
    fs::create_directories(root / "deep");
    // A single transaction covers all the rows, so that they are not committed one by one. It is
    // committed before the pass starts.
    WriteTransaction transaction = begin_immediate(conn);
    for (int i = 0; i < files; ++i) {
        // Padding to five digits makes name order equal number order, from f00000 to f50000.
        const std::string relative = fmt::format("deep/f{:05}.bin", i);
        const int fd = ::creat(path_of(relative).c_str(), 0644);
        ASSERT_GE(fd, 0);
        struct stat info {};
        ::fstat(fd, &info);
        ::close(fd);
        // The row takes its time from the file just created and has size 0 like the empty file.
        // With both matching, the pass reuses the row and reads nothing.
        upsert_document_entry(conn, DocumentIndexFields{ws, path_of(relative), relative, "bin", 0,
                                                       static_cast<std::int64_t>(info.st_mtim.tv_sec), std::nullopt,
                                                       "unsupported", 0, std::nullopt, std::string("extract"),
                                                       std::string("x")});
    }
    // This row has no file. It sits directly in the root, not in the folder where the walk is cut
    // off, so its absence is certain and the row can go.
    upsert_document_entry(conn, DocumentIndexFields{ws, path_of("ghost.bin"), "ghost.bin", "bin", 0, 0, std::nullopt,
                                                   "unsupported", 0, std::nullopt, std::nullopt, std::nullopt});
    transaction.commit();

    const DocumentIndexResult result = index();
    EXPECT_EQ(result.scanned, 50'000u);
    EXPECT_EQ(result.reused, 50'000u);
    // 50,001 file rows and the ghost make 50,002; only the ghost is removed, and the one file
    // beyond the limit keeps its row.
    EXPECT_EQ(count("SELECT COUNT(*) FROM document_index"), files);
    EXPECT_FALSE(get_document_entry(conn, ws, path_of("ghost.bin")));
}

TEST_F(DocumentIndex, StatusCountsRowsByStatus) {
    const struct {
        const char* status;
        std::optional<std::int64_t> last_extracted_at;
    } rows[] = {{"ready", 50}, {"ready", std::nullopt}, {"pending", 70}, {"unsupported", std::nullopt},
                {"needs_ocr", std::nullopt}, {"too_large", std::nullopt}, {"failed_parse", std::nullopt},
                {"failed_encoding", std::nullopt}, {"odd", std::nullopt}};
    int n = 0;
    for (const auto& row : rows) {
        conn.execute("INSERT INTO document_index (workspace_id, path, relative_path, size, modified_at, "
                     "extract_status, last_extracted_at) VALUES (?1, ?2, ?2, 0, 0, ?3, ?4)",
                     ws, fmt::format("/r{}", n++), row.status, row.last_extracted_at);
    }
    // The failed count of 3 is made of failed_parse, failed_encoding and "odd", so an unknown
    // status counts as failed and the parts still add up to 9. The last time, 70, comes from the
    // pending row: the maximum is taken over all statuses.
    EXPECT_EQ(to_json(get_workspace_document_status(conn, ws)),
              Json::parse(fmt::format(R"({{"workspace_id":{},"total":9,"ready":2,"pending":1,"unsupported":1,
                  "failed":3,"needs_ocr":1,"too_large":1,"last_indexed_at":70}})",
                                      ws)));
    // A workspace without rows, even one that does not exist, gives zeros and a null time with the
    // same keys instead of an error.
    EXPECT_EQ(keys_of(to_json(get_workspace_document_status(conn, 999))),
              (std::vector<std::string>{"workspace_id", "total", "ready", "pending", "unsupported", "failed",
                                        "needs_ocr", "too_large", "last_indexed_at"}));
    EXPECT_EQ(to_json(get_workspace_document_status(conn, 999)),
              Json::parse(R"({"workspace_id":999,"total":0,"ready":0,"pending":0,"unsupported":0,"failed":0,
                  "needs_ocr":0,"too_large":0,"last_indexed_at":null})"));
}

// The listing is written straight from the rows: the very bytes the records' tree dumps to.
TEST_F(DocumentIndex, TheListingIsTheRecordsTreeText) {
    write("引号\"名 😀.txt", "正文 \"quoted\"\n");
    write("line\nbreak\x01.md", "# x");
    write("plain.bin", std::string("\0\xff", 2));
    index();
    // Holds what a JSON writer can get wrong: a tab, the DEL character, a three-byte sequence cut
    // after two, an encoded surrogate and a zero byte in the middle. The length passed below
    // leaves out only the final terminator.
    const char summary[] = "tab\t\x7f broken \xe4\xb8 \xed\xa0\x80 end\0!";
    // Also covers both ends of the 64-bit integer range and a number in a column that is read as
    // text.
    conn.execute("UPDATE document_index SET summary = ?1, last_extracted_at = 9223372036854775807, "
                 "last_analyzed_at = -9223372036854775808, error_message = 2.5 WHERE relative_path LIKE 'line%'",
                 std::string(summary, sizeof summary - 1));
    Json tree = Json::array();
    for (const DocumentIndexEntry& entry : query_workspace_document_entries(conn, ws)) tree.push_back(to_json(entry));
    ASSERT_EQ(tree.size(), 3u);
    // The replace handler is needed because dump throws on invalid UTF-8 by default. The direct
    // writer must put the same replacement characters in the same places.
    EXPECT_EQ(query_workspace_document_entries_json(conn, ws).view(),
              tree.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
    EXPECT_EQ(query_workspace_document_entries_json(conn, 999).view(), "[]");
}

// Several workspaces read in one pass give each workspace's rows as its own listing does.
TEST_F(DocumentIndex, SeveralWorkspacesReadTogetherListAsEachAlone) {
    conn.execute("INSERT INTO workspaces (name, root_path, enabled, created_at, updated_at) VALUES ('b', '/b', 1, 1, 1)");
    const std::int64_t other = conn.query_int("SELECT MAX(id) FROM workspaces").value_or(0);
    int n = 0;
    for (const char* relative : {"z.md", "é.md", "a/b.md", "a.md", "Z.md"}) {
        // Rows of both workspaces are inserted alternately and names out of order, each with its
        // own modification time. A row given to the wrong workspace or listed in the wrong place
        // then changes the JSON.
        for (const std::int64_t id : {ws, other}) {
            conn.execute("INSERT INTO document_index (workspace_id, path, relative_path, size, modified_at) VALUES "
                         "(?1, ?2, ?3, 1, ?4)",
                         id, fmt::format("/{}/{}", id, relative), relative, n++);
        }
    }
    const auto listing = [](const std::vector<DocumentIndexEntry>& entries) {
        Json out = Json::array();
        for (const DocumentIndexEntry& entry : entries) out.push_back(to_json(entry));
        return out;
    };
    const auto read = query_document_entries_by_workspace(conn, {other, ws, 999});
    // The id 999 has no rows but still gets an entry, so callers can look up each id they asked
    // for.
    ASSERT_EQ(read.size(), 3u);
    for (const std::int64_t id : {ws, other, std::int64_t{999}}) {
        EXPECT_EQ(listing(read.at(id)), listing(query_workspace_document_entries(conn, id))) << id;
    }
    // Guards against the comparison above passing because both listings are empty.
    EXPECT_EQ(read.at(ws).size(), 5u);
}

class BackgroundReconcile : public DocumentIndex {
protected:
    // Runs before the base class destroys the connection and the temporary directory, so no pass
    // is still working in them, even when a test ends early.
    ~BackgroundReconcile() override { wait_for_background_reconciles(); }
};

TEST_F(BackgroundReconcile, ScansAndIndexesOnItsOwnConnection) {
    write("a.txt", "alpha");
    write("b.md", "# beta");
    run_background_reconcile(ws, root.string());
    wait_for_background_reconciles();
    // These counts go through the fixture's connection, not the worker's, so they see only what
    // the pass has committed.
    EXPECT_EQ(count("SELECT COUNT(*) FROM activity_events WHERE event_type='workspace.baseline' AND workspace_id=?1",
                    ws),
              1);
    EXPECT_EQ(count("SELECT COUNT(*) FROM workspace_file_state WHERE workspace_id=?1", ws), 2);
    EXPECT_EQ(count("SELECT COUNT(*) FROM document_index WHERE workspace_id=?1 AND extract_status='ready'", ws), 2);
}

TEST_F(BackgroundReconcile, AFailureIsOneLineOnStandardError) {
    ::testing::internal::CaptureStderr();
    // The output is read only after the wait, or the worker's line might not be there yet. The
    // whole text is compared, so a second line would fail the test too.
    run_background_reconcile(ws, (root / "missing").string());
    wait_for_background_reconciles();
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "[documents] background reconcile/index failed: io error: No such file or directory (os error 2)\n");
}

TEST_F(BackgroundReconcile, RequestsDuringARunAreKeptAndPassesNeverOverlap) {
    std::mutex mutex;
    std::vector<std::string> roots;
    std::atomic<bool> in_pass{false};
    std::promise<void> started, release;
    auto released = release.get_future().share();
    // Notes each root and holds the first pass until it is released. Later passes run straight
    // through, which also keeps the promise from being set twice, as that would throw.
    const BackgroundPass pass = [&](std::int64_t, const std::string& r) {
        in_pass = true;
        bool first;
        {
            std::lock_guard lock(mutex);
            first = roots.empty();
            roots.push_back(r);
        }
        if (first) {
            started.set_value();
            released.wait();
        }
        in_pass = false;
    };
    run_background_pass(ws, "a", pass);
    // From here on "a" is surely inside its pass, so "b" and "c" arrive during a run and not
    // before it.
    started.get_future().wait();
    run_background_pass(ws, "b", pass);
    run_background_pass(ws, "c", pass);
    // Starts as true, so the test passes only if the command got the guard and found no pass
    // running.
    std::atomic<bool> overlapped{true};
    std::thread command([&] {
        WorkspaceReconcileGuard guard(ws);
        overlapped = in_pass.load();
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));  // let the command wait
    release.set_value();
    command.join();
    // The pass refers to locals of this test, so each run must end before they go out of scope. It
    // also makes reading roots without the mutex correct.
    wait_for_background_reconciles();
    EXPECT_FALSE(overlapped);
    // One request is kept per workspace and the newest wins: "c" replaces the waiting "b", which
    // never runs.
    EXPECT_EQ(roots, (std::vector<std::string>{"a", "c"}));
}

// What the Workspace view shows while a first index of a big folder runs.
TEST_F(BackgroundReconcile, AWorkspaceIsBusyWhileItsPassRunsOrWaits) {
    EXPECT_FALSE(workspace_reconcile_busy(ws));
    std::promise<void> started, release;
    auto released = release.get_future().share();
    run_background_pass(ws, "a", [&](std::int64_t, const std::string&) {
        started.set_value();
        released.wait();
    });
    // Without this wait the pass might not have started; now it is known to be running and blocked
    // until released.
    started.get_future().wait();
    EXPECT_TRUE(workspace_reconcile_busy(ws));
    EXPECT_FALSE(workspace_reconcile_busy(ws + 1));
    release.set_value();
    wait_for_background_reconciles();
    EXPECT_FALSE(workspace_reconcile_busy(ws));
    {
        // A guard held by a command makes the workspace busy just as a background pass does, and
        // its end of scope clears that.
        const WorkspaceReconcileGuard guard(ws);
        EXPECT_TRUE(workspace_reconcile_busy(ws));
    }
    EXPECT_FALSE(workspace_reconcile_busy(ws));
}

}  // namespace
}  // namespace qalo::testing
