/*
 * Exercises the path a material file takes between two installations: upload_blobs copies it from
 * a store under attachments/blobs into the blobs folder of a generation, and import_blobs copies
 * it from there into the other store. Database rows decide what travels: material_blobs gives
 * hash, name and size, and a kol_materials row makes the blob referenced. The name is the SHA-256
 * of the content plus an extension, so either end can check a file against its name. Both calls
 * return the number of files copied. Refusals are compared by message text, so rewording a message
 * breaks these tests.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <functional>

#include "service_fixture.hpp"
#include "sync/blobs.hpp"

namespace qalo {
namespace {

namespace fs = std::filesystem;
using testing::slurp;
using testing::spit;
using testing::sync_error_of;

// Passes as the 64 hex digits of a blob name, yet is not the digest of the content used with it.
const std::string kDigits(64, 'a');

// A sending and a receiving installation and the generation folder between them.
struct BlobPair {
    // The order of the fields matters twice: sender and receiver are initialised from dir and
    // clock, which must therefore come first, and the tests unpack the struct by position with
    // structured bindings.
    testing::TempDir dir;
    testing::ManualClock clock;
    testing::Home sender{dir.path() / "sender", clock};
    testing::Home receiver{dir.path() / "receiver", clock};
    fs::path generation = dir.path() / "gen";
    BlobDigestMemo memo;
};

// Pins the limits of the name rule: exactly 64 hex digits in either case, one dot, then an
// extension of 1 to 20 characters. Lengths 63 and 65, extension lengths 0 and 21, a second dot and
// a non-ASCII letter lie just outside.
TEST(BlobChannel, Names) {
    struct Case {
        std::string name;
        bool valid;
    } cases[] = {
        {kDigits + ".pdf", true},
        {std::string(64, 'F') + ".PDF", true},
        {std::string(64, '0') + "." + std::string(20, 'x'), true},
        {std::string(63, 'a') + ".pdf", false},
        {std::string(65, 'a') + ".pdf", false},
        {std::string(63, 'a') + "g.pdf", false},
        {kDigits + ".", false},
        {kDigits, false},
        {kDigits + "." + std::string(21, 'x'), false},
        {kDigits + ".tar.gz", false},
        {kDigits + ".pdé", false},
        {".blob-0b7c1c38-7d7e-4bd4-9d1b-1f2d1e4c9a10.part", false},
    };
    for (const Case& c : cases) {
        // For a valid name the inner check also runs and shows that the digits come back with
        // their case unchanged, as in the row of 'F's. For an invalid one the throw skips it and
        // only the message counts.
        const std::string error = sync_error_of([&] { EXPECT_EQ(parse_blob_name(c.name), c.name.substr(0, 64)); });
        EXPECT_EQ(error, c.valid ? "" : "资料文件名称无效") << c.name;
    }
}

TEST(BlobChannel, HashRefusesWhatCannotBeSynced) {
    testing::TempDir dir;
    spit(dir.path() / "empty", "");
    // Zero bytes is an acceptable size; the result is the digest of the empty string, not an
    // error.
    EXPECT_EQ(hash_blob_file(dir.path() / "empty").sha256, sha256_hex(""));
    const fs::path big = dir.path() / "big";
    spit(big, "");
    // Growing the file with truncate puts it one byte over the limit without writing that much
    // data.
    ASSERT_EQ(::truncate(big.c_str(), static_cast<off_t>(blob_size_limit + 1)), 0);
    fs::create_directory_symlink(dir.path(), dir.path() / "link");
    fs::create_symlink(dir.path() / "empty", dir.path() / "file-link");
    // file-link points at the empty file that was hashed without complaint above, so its refusal
    // comes from being a link and not from its target.
    for (const fs::path& path : {big, dir.path() / "link", dir.path() / "file-link", dir.path()}) {
        EXPECT_EQ(sync_error_of([&] { hash_blob_file(path); }), "资料文件类型或大小无法同步") << path;
    }
}

TEST(BlobChannel, UploadTakesReferencedBlobsOnceAndNeverReplaces) {
    testing::TempDir dir;
    testing::ManualClock clock;
    testing::Home home(dir.path() / "data", clock);
    const fs::path generation = dir.path() / "gen";
    const std::string used = home.add_blob("used bytes");
    // Passing false leaves this blob unreferenced, which is why the upload below counts 1 and the
    // folder holds a single entry.
    home.add_blob("unused bytes", false);
    BlobDigestMemo memo;
    Connection db = home.db();
    EXPECT_EQ(upload_blobs(db, home.data, generation, memo), 1u);
    EXPECT_EQ(slurp(generation / "blobs" / used), "used bytes");
    EXPECT_EQ(std::distance(fs::directory_iterator(generation / "blobs"), fs::directory_iterator()), 1);
    EXPECT_EQ(upload_blobs(db, home.data, generation, memo), 0u);
    // An empty memo gives the same 0, so skipping a file that is already uploaded does not depend
    // on remembered digests.
    BlobDigestMemo fresh;
    EXPECT_EQ(upload_blobs(db, home.data, generation, fresh), 0u);

    const std::string other = home.add_blob("other bytes");
    // The folder now holds a file under the right name with the wrong bytes. The upload must
    // report it and leave those bytes alone, since neither copy may silently win.
    spit(generation / "blobs" / other, "different");
    EXPECT_EQ(sync_error_of([&] { upload_blobs(db, home.data, generation, memo); }), "同名资料的内容校验不一致");
    EXPECT_EQ(slurp(generation / "blobs" / other), "different");
    fs::remove(generation / "blobs" / other);

    {
        testing::TempDir scratch;
        testing::Home bad(scratch.path() / "data", clock);
        const std::string name = bad.add_blob("bytes");
        Connection bad_db = bad.db();
        // The bytes still match the name here; a recorded size that is off by one is enough to
        // refuse the file.
        bad_db.execute("UPDATE material_blobs SET byte_size=byte_size+1 WHERE relative_path=?1", name);
        EXPECT_EQ(sync_error_of([&] { upload_blobs(bad_db, bad.data, scratch.path() / "gen", memo); }),
                  "资料索引与文件内容不一致");
    }
    testing::TempDir scratch;
    testing::Home renamed(scratch.path() / "data", clock);
    const std::string name = renamed.add_blob("bytes");
    Connection renamed_db = renamed.db();
    // The new name satisfies the name rule but its digits differ from the row's hash, which gives
    // a message of its own, apart from the content mismatch above.
    renamed_db.execute("UPDATE material_blobs SET relative_path=?1", kDigits + ".pdf");
    EXPECT_EQ(sync_error_of([&] { upload_blobs(renamed_db, renamed.data, scratch.path() / "gen", memo); }),
              "资料索引与文件名不一致");
    (void)name;
}

// The upload proves a local file against its row in the same pass that copies it: a file
// that no longer matches leaves nothing behind in the folder.
TEST(BlobChannel, UploadOfAFileThatNoLongerMatchesItsRowLeavesNothing) {
    struct Case {
        const char* name;
        std::function<void(const fs::path& file)> damage;
    } cases[] = {
        {"same size, other bytes", [](const fs::path& file) { spit(file, "bytes!"); }},
        {"shorter", [](const fs::path& file) { spit(file, "byte"); }},
    };
    for (const Case& c : cases) {
        testing::TempDir dir;
        testing::ManualClock clock;
        testing::Home home(dir.path() / "data", clock);
        // Six bytes are recorded in the row. "bytes!" is also six, so only the digest can tell it
        // apart, while "byte" is four and differs in size too.
        const std::string name = home.add_blob("bytes.");
        c.damage(home.data / "attachments" / "blobs" / name);
        Connection db = home.db();
        BlobDigestMemo memo;
        EXPECT_EQ(sync_error_of([&] { upload_blobs(db, home.data, dir.path() / "gen", memo); }),
                  "资料索引与文件内容不一致")
            << c.name;
        const fs::path blobs = dir.path() / "gen" / "blobs";
        // Both outcomes are fine: the blobs folder was not created, or it was created and holds no
        // partial copy.
        EXPECT_TRUE(!fs::exists(blobs) || fs::is_empty(blobs)) << c.name;
    }
}

TEST(BlobChannel, ImportSkipsForeignFilesAndTakesOnlyReferencedBlobs) {
    BlobPair pair;
    auto& [dir, clock, sender, receiver, generation, memo] = pair;
    Connection receiver_db = receiver.db();
    EXPECT_EQ(import_blobs(receiver_db, receiver.data, generation, memo), 0u);  // no blobs folder yet

    const std::string wanted = sender.add_blob("wanted");
    const std::string late = sender.add_blob("still uploading");
    {
        Connection db = sender.db();
        upload_blobs(db, sender.data, generation, memo);
    }
    // The receiver will get a row for this blob while its file is absent, as when records arrive
    // ahead of the files.
    fs::remove(generation / "blobs" / late);
    // The stray file is well named and its bytes match its digest, so the missing reference in the
    // receiver's database is the one thing that keeps it out.
    const std::string stray = sha256_hex("stray") + ".pdf";
    spit(generation / "blobs" / stray, "stray");
    spit(generation / "blobs" / ".blob-0b7c1c38-7d7e-4bd4-9d1b-1f2d1e4c9a10.part", "half");
    spit(generation / "blobs" / "desktop.ini", "[x]");
    fs::create_directories(generation / "blobs" / "sub");
    // The rows arrive with the records; here they are copied by hand.
    for (const auto& [hash, name] : {std::pair{sha256_hex("wanted"), wanted}, {sha256_hex("still uploading"), late}}) {
        // The size of 1 is not the real length ("wanted" has 6 bytes), and the import below still
        // takes the file.
        receiver_db.execute("INSERT INTO material_blobs(hash,relative_path,byte_size,media_type,created_at) "
                            "VALUES(?1,?2,1,'x',1)",
                            hash, name);
        // One expert serves both materials: the first pass inserts it into an empty table, where
        // it gets id 1, the id used in the material rows.
        if (receiver_db.query_int("SELECT count(*) FROM kol_experts").value_or(0) == 0) {
            receiver_db.execute("INSERT INTO kol_experts(name,institution,created_at,updated_at) VALUES('甲','院',1,1)");
        }
        receiver_db.execute("INSERT INTO kol_materials(expert_id,blob_hash,filename,created_at) VALUES(1,?1,?2,1)", hash,
                            name);
    }
    // Just "wanted" is copied. The referenced but absent file is passed over without an error, so
    // a later import can pick it up.
    EXPECT_EQ(import_blobs(receiver_db, receiver.data, generation, memo), 1u);
    const fs::path store = receiver.data / "attachments" / "blobs";
    EXPECT_EQ(slurp(store / wanted), "wanted");
    EXPECT_FALSE(fs::exists(store / stray));
    EXPECT_FALSE(fs::exists(store / late));
    EXPECT_EQ(import_blobs(receiver_db, receiver.data, generation, memo), 0u);

    // The late file now turns up with bytes that do not match its name, so being absent and being
    // wrong are told apart: the first is skipped, the second fails the import.
    spit(generation / "blobs" / late, "tampered");
    EXPECT_EQ(sync_error_of([&] { import_blobs(receiver_db, receiver.data, generation, memo); }),
              "同步文件夹中的资料校验失败");
    EXPECT_FALSE(fs::exists(store / late));
    for (const auto& entry : fs::directory_iterator(store)) {
        EXPECT_FALSE(entry.path().filename().string().starts_with(".blob-")) << "no temporary copy outlives a failure";
    }
}

// A link anywhere on the way into the folder's blobs/ (or the local store) would write
// outside it: refused before any file is created, and nothing lands at the link's target.
TEST(BlobChannel, LinksOnEveryWritePathAreRefused) {
    BlobPair pair;
    auto& [dir, clock, sender, receiver, generation, memo] = pair;
    const std::string name = sender.add_blob("content");
    const fs::path outside = dir.path() / "outside";
    fs::create_directories(outside);
    {
        // Shadows the generation of the pair, so the linked folder stays apart from the one used
        // for the real upload further down.
        const fs::path generation = dir.path() / "gen-link";
        fs::create_directories(generation);
        fs::create_directory_symlink(outside, generation / "blobs");
        Connection db = sender.db();
        EXPECT_EQ(sync_error_of([&] { upload_blobs(db, sender.data, generation, memo); }),
                  "应用写入路径包含符号链接或目录联接，已阻止操作");
    }
    {
        // Here the link sits above the generation folder, so checking the last path component
        // alone would miss it.
        fs::create_directory_symlink(outside, dir.path() / "linked-root");
        Connection db = sender.db();
        EXPECT_EQ(sync_error_of([&] { upload_blobs(db, sender.data, dir.path() / "linked-root" / "gen", memo); }),
                  "应用写入路径包含符号链接或目录联接，已阻止操作");
    }
    EXPECT_TRUE(fs::is_empty(outside));

    {
        // A proper upload along a link-free path gives the import below a file that it would want
        // to copy.
        Connection db = sender.db();
        EXPECT_EQ(upload_blobs(db, sender.data, generation, memo), 1u);
    }
    // Adding and then deleting the blob leaves the receiver with a referencing row but no file, so
    // the import has to write into the store, which is then swapped for a link.
    receiver.add_blob("content");
    fs::remove(receiver.data / "attachments" / "blobs" / name);
    const fs::path store = receiver.data / "attachments" / "blobs";
    fs::remove_all(store);
    fs::create_directory_symlink(outside, store);
    Connection db = receiver.db();
    // Any error will do here; the point is the next line, that nothing was written through the
    // link.
    EXPECT_NE(sync_error_of([&] { import_blobs(db, receiver.data, generation, memo); }), "");
    EXPECT_TRUE(fs::is_empty(outside));
}

TEST(BlobChannel, AnExistingLocalBlobIsHashedOnImport) {
    BlobPair pair;
    auto& [dir, clock, sender, receiver, generation, memo] = pair;
    const std::string name = sender.add_blob("the real content");
    {
        Connection db = sender.db();
        upload_blobs(db, sender.data, generation, memo);
    }
    receiver.add_blob("the real content");
    const fs::path local = receiver.data / "attachments" / "blobs" / name;
    spit(local, "damaged");
    // Starts the import without digests remembered from the upload, so the damaged local file has
    // to be read.
    BlobDigestMemo fresh;
    Connection db = receiver.db();
    EXPECT_EQ(sync_error_of([&] { import_blobs(db, receiver.data, generation, fresh); }), "同名资料的内容校验不一致");
    EXPECT_EQ(slurp(local), "damaged") << "never replaced";
    // With the bytes restored and the same memo, the import passes, so the earlier failure is not
    // remembered against the file. The count is 0 because nothing had to be copied.
    spit(local, "the real content");
    EXPECT_EQ(import_blobs(db, receiver.data, generation, fresh), 0u);
}

// A stored name that breaks the blob rule (as an older version could store from a peer)
// costs that material only: it is named, and every other blob still travels.
TEST(BlobChannel, AStoredNameBreakingTheRuleIsSkippedAndNamed) {
    testing::TempDir dir;
    testing::ManualClock clock;
    testing::Home home(dir.path() / "home", clock);
    const std::string good = home.add_blob("good");
    // The last part would be a valid name; the directory prefix in front of it is what breaks the
    // rule.
    const std::string bad = "attachments/blobs/" + sha256_hex("bad") + ".txt";
    {
        Connection db = home.db();
        db.execute("INSERT INTO material_blobs(hash,relative_path,byte_size,media_type,created_at) VALUES(?1,?2,3,'x',1)",
                   sha256_hex("bad"), bad);
        // Without this reference the upload would have no reason to look at the bad row, and the
        // test would pass for the wrong cause.
        db.execute("INSERT INTO kol_materials(expert_id,blob_hash,filename,created_at) VALUES(1,?1,'b.txt',1)",
                   sha256_hex("bad"));
    }
    BlobDigestMemo memo;
    std::vector<std::string> skipped;
    Connection db = home.db();
    // Bad names are collected through the last argument instead of ending the upload, and the
    // stored text is reported in full, prefix included.
    EXPECT_EQ(upload_blobs(db, home.data, dir.path() / "gen", memo, &skipped), 1u);
    EXPECT_EQ(skipped, std::vector<std::string>{bad});
    EXPECT_EQ(slurp(dir.path() / "gen" / "blobs" / good), "good");
}

}  // namespace
}  // namespace qalo
