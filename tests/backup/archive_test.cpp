/*
 * Covers the whole life of a backup archive: the rules for entry names and the manifest, hashing,
 * creation, reading, extraction and the final check against the database. Most cases make a real
 * archive from a BackupWorkbench, alter one thing and compare the exact error, so they also fix
 * which check speaks first. Besides the error, the tests look at what a failure leaves on disk: no
 * target, no partial file, no work folder. The material store lock is shared by the whole process
 * and is reset after each BackupArchiveTest.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cctype>
#include <fstream>
#include <functional>

#include <fmt/format.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "backup/archive.hpp"
#include "backup/restore.hpp"
#include "backup/writer.hpp"
#include "db/migrations.hpp"
#include "backup_fixture.hpp"
#include "materials/store_lock.hpp"
#include "support/refusal.hpp"
#include "support/temp_dir.hpp"
#include "support/zip_builder.hpp"
#include "util/zip_reader.hpp"

namespace qalo::backup {
namespace {

using ::testing::AllOf;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using testing::BackupWorkbench;
using testing::read_whole;

const std::string kHex64(64, 'a');

// Runs a step and gives the text of its BackupError, or an empty string when the step succeeds,
// which is why a table below can mark a good case with "". Inside this namespace testing means
// qalo::testing; GoogleTest's own names need the leading colons.
const auto error_of = testing::backup_error_of;

// Sorted, because a directory iterator promises no order and the callers compare whole lists.
std::vector<std::string> names_in(const std::filesystem::path& dir) {
    std::vector<std::string> names;
    for (const auto& item : std::filesystem::directory_iterator(dir)) names.push_back(item.path().filename());
    std::sort(names.begin(), names.end());
    return names;
}

TEST(BackupEntryName, FollowsTheGrammar) {
    // A blob name needs exactly 64 hex digits in either case, then one dot and 1 to 20 letters or
    // digits. The name with ../ has 3 + 61 = 64 characters where the digest belongs, so its length
    // is right and its characters must give it away. The same goes for 63 digits followed by g.
    const struct {
        std::string name;
        bool permitted;
    } cases[] = {
        {"qalo-desktop.db", true},
        {"attachments/blobs/" + kHex64 + ".pdf", true},
        {"attachments/blobs/" + std::string(64, 'F') + ".A1", true},
        {"attachments/blobs/" + std::string(63, 'a') + ".pdf", false},
        {"attachments/blobs/" + std::string(65, 'a') + ".pdf", false},
        {"attachments/blobs/" + std::string(63, 'a') + "g.pdf", false},
        {"attachments/blobs/" + kHex64 + ".", false},
        {"attachments/blobs/" + kHex64 + "." + std::string(21, 'x'), false},
        {"attachments/blobs/" + kHex64 + "." + std::string(20, 'x'), true},
        {"attachments/blobs/" + kHex64 + ".tar.gz", false},
        {"attachments\\blobs\\" + kHex64 + ".pdf", false},
        {"attachments/blobs/../" + std::string(61, 'a') + ".pdf", false},
        {"manifest.json", false},
        {"./qalo-desktop.db", false},
    };
    for (const auto& c : cases) EXPECT_EQ(is_backup_entry_name(c.name), c.permitted) << c.name;
}

// Sets just what the defaults of Manifest leave open; format and application come from the type.
// Schema 30 lies inside the accepted range, so a case can change one field and know that nothing
// else is wrong.
Manifest valid_manifest() {
    Manifest manifest;
    manifest.schema = 30;
    manifest.owner = "owner";
    manifest.files = {{"qalo-desktop.db", 10, kHex64}};
    return manifest;
}

TEST(BackupManifest, ValidationRulesInOrder) {
    const std::string incompatible = "备份格式或数据库版本不兼容，请使用匹配的新版本应用";
    const std::string invalid = "备份清单无效";
    const std::string bad_entry = "备份包含重复、非法路径或校验值";
    const std::string too_big = "备份缺少数据库或超过 100 GB 恢复上限";
    const std::string blob = "attachments/blobs/" + kHex64 + ".pdf";
    // Several cases break more than one rule and so pin the order. 100001 copies of one file are
    // also duplicates, yet the count is reported first. The accepted schemas run from 17 to the
    // newest built-in migration, and that upper end is computed so the case survives new
    // migrations.
    const struct {
        const char* label;
        std::function<void(Manifest&)> change;
        std::string error;
    } cases[] = {
        {"valid", [](Manifest&) {}, ""},
        {"format 2", [](Manifest& m) { m.format = 2; }, incompatible},
        {"application case", [](Manifest& m) { m.application = "qalodesktop"; }, incompatible},
        {"schema 16", [](Manifest& m) { m.schema = 16; }, incompatible},
        {"schema after the newest", [](Manifest& m) { m.schema = builtin_migrations().back().version + 1; }, incompatible},
        {"schema 17", [](Manifest& m) { m.schema = 17; }, ""},
        {"no files", [](Manifest& m) { m.files.clear(); }, invalid},
        {"too many files",
         [](Manifest& m) { m.files.resize(100001, m.files[0]); }, invalid},
        {"owner 101 bytes", [](Manifest& m) { m.owner = std::string(101, 'o'); }, invalid},
        {"duplicate", [](Manifest& m) { m.files.push_back(m.files[0]); }, bad_entry},
        {"short digest", [](Manifest& m) { m.files[0].sha256.pop_back(); }, bad_entry},
        {"upper-case digest", [](Manifest& m) { m.files[0].sha256 = std::string(64, 'A'); }, ""},
        {"zip slip", [](Manifest& m) { m.files.push_back({"../evil.db", 1, kHex64}); }, bad_entry},
        {"sum overflows",
         [&](Manifest& m) {
             // UINT64_MAX + 1 wraps round to 0, which would slip under the size limit if the sum
             // were not checked for overflow. The error differs from the one for too much data, so
             // the overflow is noticed before the limit is applied.
             m.files[0].bytes = UINT64_MAX;
             m.files.push_back({blob, 1, kHex64});
         },
         "备份大小无效"},
        {"exactly 100 GB",
         [&](Manifest& m) {
             // 100 << 30 is 107374182400 bytes. The limit itself is allowed and the next case, one
             // byte more, is not.
             m.files[0].bytes = 100ull << 30;
         },
         ""},
        {"one byte over 100 GB", [&](Manifest& m) { m.files[0].bytes = (100ull << 30) + 1; }, too_big},
        {"no database", [&](Manifest& m) { m.files[0].name = blob; }, too_big},
    };
    for (const auto& c : cases) {
        // A fresh manifest for each case, so that one change can't carry over into the next.
        Manifest manifest = valid_manifest();
        c.change(manifest);
        EXPECT_EQ(error_of([&] { validate_backup_manifest(manifest); }), c.error) << c.label;
    }
}

TEST(BackupManifest, ReadsBackWhatIsWrittenAndRefusesAnythingLoose) {
    const Manifest manifest = valid_manifest();
    const std::string text = manifest_json(manifest);
    // The exact text matters here: keys in this order and no blanks between them.
    const std::string head = R"({"format":1,"application":"QaloDesktop","app_version":"0.3.24","schema":30,)";
    EXPECT_EQ(text.substr(0, head.size()), head);
    const Manifest back = parse_manifest(text);
    EXPECT_EQ(back.owner, "owner");
    ASSERT_EQ(back.files.size(), 1u);
    EXPECT_EQ(back.files[0].sha256, kHex64);

    const std::string entry = R"({"name":"qalo-desktop.db","bytes":1,"sha256":")" + kHex64 + R"("})";
    // Ends after the owner's comma, so each case below supplies the files and the closing brace.
    // Apart from its one flaw every text is a well-formed manifest, and the repeated owner is a
    // flaw because many JSON readers would quietly keep one of the two.
    const std::string start = R"({"format":1,"application":"QaloDesktop","app_version":"x","schema":30,"created_at":1,"owner":"o",)";
    for (const std::string& bad : {
             "\xEF\xBB\xBF" + text,                        // byte-order mark
             text + "x",                                   // text after the object
             start + R"("files":[)" + entry + R"(],"extra":1})",  // unknown key
             start + R"("owner":"p","files":[)" + entry + "]}",   // repeated key
             start + R"("files":[{"name":"qalo-desktop.db","bytes":1}]})",  // no sha256
             start + R"("files":[{"name":"qalo-desktop.db","bytes":-1,"sha256":")" + kHex64 + R"("}]})",
         }) {
        EXPECT_EQ(error_of([&] { parse_manifest(bad); }), "备份清单无法读取") << bad;
    }
}

// The page words a failure by its code; one it knows only by its text carries that text.
TEST(BackupManifest, FailuresCarryTheirCodes) {
    const testing::TempDir dir;
    const std::filesystem::path missing = dir.path() / "gone.qalobackup";
    const std::filesystem::path garbage = dir.path() / "garbage.qalobackup";
    std::ofstream(garbage) << "not a zip";
    // Three causes, three codes: a file that can't be opened, a file that is no ZIP archive, and a
    // manifest that is not valid JSON. The detail parameter holds the part of the message that
    // goes with the code, without the prefix that the full text has.
    const struct {
        const char* label;
        std::function<void()> step;
        const char* code;
        ErrorParams params;
    } cases[] = {
        {"a missing archive", [&] { read_backup_manifest(missing); }, "backup.archive_unreadable",
         {{"detail", "文件或文件夹不存在"}}},
        {"not an archive", [&] { read_backup_manifest(garbage); }, "backup.operation_failed",
         {{"detail", "不是 ZIP 压缩包：找不到中央目录结尾记录"}}},
        {"an unreadable manifest", [&] { parse_manifest("{"); }, "backup.failed", {{"detail", "备份清单无法读取"}}},
    };
    for (const auto& c : cases) {
        const auto failed = testing::coded_failure_of<BackupError>(c.step);
        ASSERT_TRUE(failed) << c.label;
        EXPECT_EQ(failed->code(), c.code) << c.label;
        EXPECT_EQ(failed->params(), c.params) << c.label;
    }
    // The text keeps the system's own words for the log; the reply words them for the user.
    EXPECT_EQ(error_of([&] { read_backup_manifest(missing); }),
              "备份操作失败：无法读取 ZIP 压缩包：No such file or directory (os error 2)");
}

TEST(BackupFileHash, RegularFilesOnly) {
    testing::TempDir dir;
    testing::write_whole(dir / "empty", "");
    // An empty file is a valid resource: it has 0 bytes and the SHA-256 digest of empty input.
    const FileDigest empty = hash_backup_file(dir / "empty");
    EXPECT_EQ(empty.bytes, 0u);
    EXPECT_EQ(empty.sha256, "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    std::filesystem::create_symlink(dir / "empty", dir / "link");
    // The link points to a regular file that was accepted just above, so the refusal shows that
    // the link itself is examined and not followed. A missing file is reported differently, as a
    // failed operation.
    EXPECT_EQ(error_of([&] { hash_backup_file(dir / "link"); }), "备份资源必须为普通文件");
    EXPECT_EQ(error_of([&] { hash_backup_file(dir.path()); }), "备份资源必须为普通文件");
    EXPECT_THAT(error_of([&] { hash_backup_file(dir / "missing"); }), StartsWith("备份操作失败："));
}

class BackupArchiveTest : public ::testing::Test {
protected:
    // One lock serves the whole process, and a test below leaves it broken. Without the reset,
    // later tests that create an archive would be refused for a reason of no concern to them.
    void TearDown() override { materials::material_store_lock().reset_for_test(); }

    BackupWorkbench bench;
};

TEST_F(BackupArchiveTest, ArchivesReferencedBlobsOnceAndLeavesWeixinOut) {
    // The returned name is the blob's file name: 64 digits of the hash followed by the extension.
    // Its first 64 characters therefore serve as blob_hash in the second reference below.
    const std::string shared = bench.add_blob("shared contents");
    {
        // The inner block closes this connection before the backup starts. The second material row
        // points to the same blob, so two rows must lead to one archived file.
        Connection db = bench.open();
        db.execute("INSERT INTO kol_experts(name,institution,created_at,updated_at) VALUES('乙','院',1,1)");
        db.execute("INSERT INTO kol_materials(expert_id,blob_hash,filename,created_at) VALUES(2,?1,'again',1)",
                   shared.substr(0, 64));
        db.execute("INSERT INTO weixin_binding(id,bot_id,owner_id,base_url,credential_ref,bound_at) "
                   "VALUES(1,'bot','me','https://x','ref',1)");
        db.execute("INSERT INTO weixin_receipts(bot_id,message_id,received_at,action) VALUES('bot','m1',1,'menu')");
    }
    // With false, the blob is stored but no row refers to it. The manifest count of 2 below,
    // database and shared blob, shows that it was left out.
    bench.add_blob("orphan", false);

    std::vector<std::string> phases;
    const std::filesystem::path archive =
        create_backup_archive(bench.data, bench.dest, "me", [&](std::string_view p) { phases.emplace_back(p); }).path;
    // These phase names are also what the kill test below relies on; renaming one or adding
    // another means changing both lists.
    EXPECT_EQ(phases, (std::vector<std::string>{"copy", "scrub", "hash", "write", "verify", "publish"}));

    const Manifest manifest = read_backup_manifest(archive);
    const std::string name = archive.filename();
    // rfind with position 0 looks at the start alone, so this checks a prefix. The number in the
    // file name must equal created_at in the manifest.
    EXPECT_EQ(name.rfind(fmt::format("qalo-backup-{}-", manifest.created_at), 0), 0u) << name;
    EXPECT_EQ(names_in(bench.dest), std::vector<std::string>{name});  // no partial file
    for (const std::string& entry : names_in(bench.data)) EXPECT_THAT(entry, Not(StartsWith(".backup-")));
    ASSERT_EQ(manifest.files.size(), 2u);
    EXPECT_EQ(manifest.files[0].name, "qalo-desktop.db");
    EXPECT_EQ(manifest.files[1].name, "attachments/blobs/" + shared);
    EXPECT_EQ(manifest.owner, "me");

    const ZipReader zip(archive);
    ASSERT_EQ(zip.entries().size(), 3u);
    EXPECT_EQ(zip.entries()[0].name, "manifest.json");
    // Octal 0100600 is a regular file that its owner alone may read and write. The three entries
    // are the manifest, which comes first, the database and the blob.
    for (const ZipEntry& entry : zip.entries()) EXPECT_EQ(entry.unix_mode(), 0100600u);

    const std::filesystem::path out = bench.root / "out";
    extract_backup_archive(archive, out);
    EXPECT_EQ(read_whole(out / "attachments" / "blobs" / shared), "shared contents");
    Connection restored = Connection::open_raw(out / "qalo-desktop.db", 1);
    EXPECT_EQ(restored.query_int("SELECT COUNT(*) FROM weixin_binding"), 0);
    EXPECT_EQ(restored.query_int("SELECT COUNT(*) FROM weixin_receipts"), 0);
    EXPECT_EQ(restored.query_int("SELECT COUNT(*) FROM kol_materials"), 2);
    // With this journal mode the database is one self-contained file and needs no write-ahead log
    // beside it in the archive.
    EXPECT_EQ(restored.query_text("PRAGMA journal_mode"), "delete");
    EXPECT_EQ(restored.query_text("PRAGMA integrity_check"), "ok");
}

TEST_F(BackupArchiveTest, FailuresLeaveNothingBehindAndNameTheBlob) {
    const std::string good = bench.add_blob("good");
    const std::string damaged = bench.add_blob("will change");
    // The new text has 11 bytes, just like "will change", so the size still agrees and only the
    // digest can tell that the blob was altered.
    testing::write_whole(bench.data / "attachments" / "blobs" / damaged, "changed!!!!");
    EXPECT_EQ(error_of([&] { create_backup_archive(bench.data, bench.dest, "me"); }),
              "专家资料缺失或与数据库引用不一致：attachments/blobs/" + damaged);

    std::filesystem::remove(bench.data / "attachments" / "blobs" / damaged);
    EXPECT_THAT(error_of([&] { create_backup_archive(bench.data, bench.dest, "me"); }),
                AllOf(StartsWith("备份操作失败："), HasSubstr(damaged)));

    EXPECT_TRUE(names_in(bench.dest).empty());
    for (const std::string& name : names_in(bench.data)) EXPECT_THAT(name, Not(StartsWith(".backup-")));
    // A backup that fails gives the store lock back in order. That differs from the import below,
    // where an exception passes through while the lock is held.
    EXPECT_FALSE(materials::material_store_lock().broken());

    try {  // an import that fails half way leaves the store lock broken
        // hold is destroyed while the exception unwinds the block, and that is what marks the lock
        // as broken. The backup afterwards is refused, though no one holds the lock any more.
        auto hold = materials::material_store_lock().acquire();
        throw std::runtime_error("import failed");
    } catch (const std::runtime_error&) {
    }
    EXPECT_EQ(error_of([&] { create_backup_archive(bench.data, bench.dest, "me"); }), "资料正在处理");
}

// Builds an archive by hand from a real one's files, for hostile variants.
struct Parts {
    Manifest manifest;
    // Runs parallel to manifest.files: in the test below, index 0 is the database and index 1 the
    // blob. The manifest's own entry is not stored here, since zip() puts it in front.
    std::vector<testing::ZipFixtureEntry> entries;  // manifest first

    // Writes the manifest at the time of the call, so changes to manifest and to entries both
    // reach the archive, and a case can make the two agree or differ. It works on a copy and
    // leaves entries as they are.
    std::string zip() const {
        std::vector<testing::ZipFixtureEntry> all = entries;
        all.insert(all.begin(), testing::ZipFixtureEntry{.name = "manifest.json", .data = manifest_json(manifest)});
        return testing::build_zip(all);
    }
};

TEST_F(BackupArchiveTest, HostileArchivesAreRefusedAndLeaveNoTarget) {
    const std::string blob = bench.add_blob(std::string(1000, 'b'));
    const std::filesystem::path archive = create_backup_archive(bench.data, bench.dest, "me").path;
    Parts genuine{read_backup_manifest(archive), {}};
    {
        const ZipReader zip(archive);
        // Every name comes from the manifest of the same archive, so find() has an entry to point
        // to. The order of the manifest is kept, and the cases below rely on that when they use an
        // index.
        for (const Entry& file : genuine.manifest.files) {
            genuine.entries.push_back({.name = file.name, .data = zip.read(*zip.find(file.name), {1u << 30, 1u << 20})});
        }
    }
    const std::string blob_name = "attachments/blobs/" + blob;
    const std::string bad_file = "备份文件校验失败，当前数据未修改";
    const std::string bad_header = "备份数据库完整性检查失败：文件头不是本应用的数据库";
    // Each case gets past the earlier checks to reach its own. Zip slip renames the file in both
    // places so that the lists agree and the path rule has to refuse it. Schema 29 is within the
    // accepted range but is not what the database holds. The encrypted case leaves its error
    // empty, because the loop checks just the start of that message.
    const struct {
        const char* label;
        std::function<void(Parts&)> change;
        std::string error;
    } cases[] = {
        {"genuine", [](Parts&) {}, ""},
        {"zip slip",
         [](Parts& p) {
             p.manifest.files[1].name = "../" + p.manifest.files[1].name;
             p.entries[1].name = p.manifest.files[1].name;
         },
         "备份包含重复、非法路径或校验值"},
        {"extra entry", [](Parts& p) { p.entries.push_back({.name = "notes.txt", .data = "x"}); }, "备份文件数量不一致"},
        {"entry in place of a listed one", [](Parts& p) { p.entries[1].name = "notes.txt"; }, "备份包含未登记内容"},
        {"directory entry", [](Parts& p) { p.entries[1] = {.name = "attachments/", .data = ""}; }, "备份含重复项或链接"},
        {"symbolic link", [](Parts& p) { p.entries[1].unix_mode = 0120777; }, "备份含重复项或链接"},
        {"recorded size differs", [](Parts& p) { p.entries[1].recorded_size = 999; }, "备份包含未登记内容"},
        {"one byte changed", [](Parts& p) { p.entries[1].data[10] = 'c'; }, bad_file},
        {"upper-case digest",  // the database, checked first, knows the digest in lower case
         [](Parts& p) {
             // Manifest validation accepts upper-case digits, as the earlier table shows, so this
             // passes there and fails only when the digest is compared with the reference in the
             // database.
             for (char& c : p.manifest.files[1].sha256) c = static_cast<char>(std::toupper(c));
         },
         "专家资料缺失或与数据库引用不一致：" + blob_name},
        {"inflates beyond its size",  // a small recorded size over a large stream
         [](Parts& p) {
             // The stream holds 50 MiB of b, while both the manifest and the recorded size say
             // 1000. The genuine blob is 1000 times b, so a reader that stopped after 1000 bytes
             // would even find the right digest. The extraction has to notice that the stream goes
             // on.
             p.entries[1].compressed = testing::compress_for_zip(std::string(50 << 20, 'b'), 8);
             p.entries[1].recorded_size = 1000;
         },
         bad_file},
        {"schema differs", [](Parts& p) { p.manifest.schema = 29; }, "备份数据库版本与清单不一致"},
        {"honestly listed database that is not one",  // refused on its first bytes
         [](Parts& p) {
             // Size and digest in the manifest are recomputed for the new content, so every
             // comparison with the manifest holds. What is left to refuse it is the file header,
             // which is all zero bytes.
             p.entries[0].data = std::string(1u << 20, '\0');
             p.manifest.files[0] = {"qalo-desktop.db", 1u << 20, sha256_hex(p.entries[0].data)};
         },
         bad_header},
        {"encrypted", [](Parts& p) { p.entries[1].flags = 1; }, ""},
    };
    for (const auto& c : cases) {
        // A copy, because the change must not touch the genuine parts that the following cases
        // start from.
        Parts parts = genuine;
        c.change(parts);
        const std::filesystem::path path = bench.root / "hostile.qalobackup";
        testing::write_whole(path, parts.zip());
        const std::filesystem::path target = bench.root / "target";
        const std::string error = error_of([&] { extract_backup_archive(path, target); });
        // The header alone tells what is no database, before anything is copied or unpacked.
        if (std::string(c.label) == "genuine" || c.error == bad_header) {
            EXPECT_EQ(error_of([&] { check_archived_database_header(path, read_backup_manifest(path)); }), c.error)
                << c.label;
        }
        if (std::string(c.label) == "encrypted") {
            EXPECT_THAT(error, StartsWith("备份操作失败：")) << c.label;
        } else {
            EXPECT_EQ(error, c.error) << c.label;
        }
        // The target may exist only after success. Both strings are tested because the encrypted
        // case has an empty expected error although extraction fails; looking at c.error alone
        // would wrongly ask for a target.
        EXPECT_EQ(std::filesystem::exists(target), c.error.empty() && error.empty()) << c.label;
        // Extraction refuses a target that already exists, as checked below, so the one left by
        // the genuine case must go before the next.
        std::filesystem::remove_all(target);
    }

    const std::string whole = read_whole(archive);
    // A ZIP archive is found through the directory at its end, so half a file has lost the part a
    // reader needs first.
    testing::write_whole(bench.root / "truncated", whole.substr(0, whole.size() / 2));
    EXPECT_THAT(error_of([&] { read_backup_manifest(bench.root / "truncated"); }), StartsWith("备份操作失败："));
    EXPECT_THAT(error_of([&] { read_backup_manifest(bench.data / "qalo-desktop.db"); }), StartsWith("备份操作失败："));

    std::filesystem::create_directory(bench.root / "existing");
    testing::write_whole(bench.root / "existing" / "keep", "x");
    // The refusal must also leave the existing folder alone: cleaning up after a failure may
    // remove what the extraction made, but not what was there before.
    EXPECT_THAT(error_of([&] { extract_backup_archive(archive, bench.root / "existing"); }), StartsWith("备份操作失败："));
    EXPECT_EQ(read_whole(bench.root / "existing" / "keep"), "x");
}

TEST_F(BackupArchiveTest, ManifestSizeLimit) {
    Manifest manifest = valid_manifest();
    std::string text = manifest_json(manifest);
    const auto archive_with = [&](const std::string& manifest_text) {
        const std::filesystem::path path = bench.root / "big.qalobackup";
        testing::write_whole(path, testing::build_zip({{.name = "manifest.json", .data = manifest_text},
                                                       {.name = "qalo-desktop.db", .data = std::string(10, 'x')}}));
        return path;
    };
    // White space keeps the JSON valid at any length.
    const std::string padded = text.substr(0, text.size() - 1) + std::string((32u << 20) - text.size(), ' ') + "}";
    ASSERT_EQ(padded.size(), 32u << 20);
    // At the limit the size must not be the complaint; whether anything else is wrong with this
    // makeshift archive does not matter here. One more blank after the brace is still valid JSON,
    // so in the second call the size alone makes the difference.
    EXPECT_NE(error_of([&] { read_backup_manifest(archive_with(padded)); }), "备份清单过大");
    EXPECT_EQ(error_of([&] { read_backup_manifest(archive_with(padded + " ")); }), "备份清单过大");
}

TEST_F(BackupArchiveTest, VerificationNamesUnreferencedAndMissingBlobs) {
    const std::string blob = bench.add_blob("referenced");
    const std::filesystem::path archive = create_backup_archive(bench.data, bench.dest, "me").path;
    const std::filesystem::path out = bench.root / "out";
    extract_backup_archive(archive, out);
    Manifest manifest = read_backup_manifest(archive);

    Manifest extra = manifest;
    // This file is neither in the folder nor in the database. The message about unreferenced
    // material shows that the listing is compared with the database's references before the
    // missing file is noticed.
    extra.files.push_back({"attachments/blobs/" + kHex64 + ".pdf", 1, kHex64});
    EXPECT_EQ(error_of([&] { verify_backup_database(out, extra); }),
              "备份包含未引用资料：attachments/blobs/" + kHex64 + ".pdf");
    Manifest missing = manifest;
    // The blob is the last of the two files, after the database. Its file still lies in the out
    // folder, so the error shows that verification goes by the manifest and not by what is on
    // disk.
    missing.files.pop_back();
    EXPECT_EQ(error_of([&] { verify_backup_database(out, missing); }),
              "专家资料缺失或与数据库引用不一致：attachments/blobs/" + blob);
}

// The process dies at each phase; the live data stays whole and no archive appears.
TEST_F(BackupArchiveTest, KilledAtAnyPhaseLosesNothing) {
    bench.add_blob("contents");
    for (const char* phase : {"copy", "scrub", "hash", "write", "verify", "publish"}) {
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            try {
                create_backup_archive(bench.data, bench.dest, "me", [&](std::string_view at) {
                    // SIGKILL can't be caught, so no destructor runs and nothing is tidied up, as
                    // in a power cut for this process. The comparison is by content, since at is a
                    // string_view.
                    if (at == phase) ::raise(SIGKILL);
                });
            } catch (...) {
            }
            ::_exit(0);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        EXPECT_TRUE(WIFSIGNALED(status)) << phase;
        // Only a finished archive name is ruled out here; a partial file under another name may
        // remain after a kill.
        for (const std::string& name : names_in(bench.dest)) EXPECT_THAT(name, Not(StartsWith("qalo-backup-"))) << phase;
        Connection db = bench.open();
        EXPECT_EQ(db.query_text("PRAGMA integrity_check"), "ok") << phase;
        EXPECT_EQ(db.query_int("SELECT COUNT(*) FROM kol_materials"), 1) << phase;
        // The next start sweeps the killed run's work folder (a database copy each).
        testing::write_whole(bench.data / ".backup-notes", "not ours");
        // The sweep has to tell its own folders by more than the prefix: .backup-notes is a file
        // and must survive, while this .retention- folder with an identifier must go. Since it was
        // swept, the next round can create it again.
        std::filesystem::create_directory(bench.data / ".retention-6a0a9c35-2f3e-4c0b-9d5e-1f1f1f1f1f1f");
        sweep_stale_work_folders(bench.data);
        for (const std::string& name : names_in(bench.data)) {
            EXPECT_TRUE(name == ".backup-notes" || (!name.starts_with(".backup-") && !name.starts_with(".retention-")))
                << phase << " " << name;
        }
    }
    // After six killed runs a normal backup still succeeds and can be extracted, so nothing they
    // left behind blocks the next one.
    const std::filesystem::path archive = create_backup_archive(bench.data, bench.dest, "me").path;
    EXPECT_NO_THROW(extract_backup_archive(archive, bench.root / "out"));
}

}  // namespace
}  // namespace qalo::backup
