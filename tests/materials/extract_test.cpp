/*
 * Checks how a file on disk becomes plain text: which files are read at all, how their bytes are
 * decoded, and what comes out of text, HTML, DOCX and PDF. Most tests write bytes into a temporary
 * folder, run extract_document_text on the path and pass the result to expect_ready or
 * expect_failure, which check text, digest, character count, warnings and the truncation flag
 * together. The main truncation test calls finalize_extracted_text directly, without a file.
 * Archives and PDFs are built in code, so that damaged or misdeclared ones can be made on purpose.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "materials/extract.hpp"
#include "support/pdf_builder.hpp"
#include "support/temp_dir.hpp"
#include "support/zip_builder.hpp"
#include "util/hash.hpp"
#include "util/utf8.hpp"

namespace qalo {
namespace {

namespace fs = std::filesystem;
using testing::build_pdf;
using testing::build_zip;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using testing::ZipFixtureEntry;

// Written out and not computed, so that the digest of empty text is checked against something that
// does not come from sha256_hex.
const std::string kEmptySha = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
const char* const kNul = "检测到二进制 NUL 字节";
const char* const kBadEncoding = "文本编码无法可靠解码";
const char* const kNotWhitelisted = "文件类型未在正文白名单中";
const char* const kNotRegular = "不是普通文件";
const char* const kTruncationNotice = "正文超过 2,000,000 字符，已按固定规则截断";

class Extract : public ::testing::Test {
protected:
    // The stream is a temporary that closes at the end of its statement, so the bytes are in the
    // file before the path is returned. Binary mode keeps them unchanged, and a second write under
    // the same name replaces the first.
    fs::path write(const std::string& name, const std::string& bytes) {
        const fs::path path = dir_ / name;
        std::ofstream(path, std::ios::binary) << bytes;
        return path;
    }
    // The name matters as much as the bytes, because its extension decides how they are read.
    ExtractedText extract(const std::string& name, const std::string& bytes) {
        return extract_document_text(write(name, bytes));
    }
    testing::TempDir dir_;
};

void expect_ready(const ExtractedText& result, const std::string& text) {
    EXPECT_EQ(result.status, ExtractStatus::ready) << (result.warnings.empty() ? "" : result.warnings[0]);
    EXPECT_EQ(result.text, text);
    // Digest and count belong to the decoded text, not to the bytes of the file: a file with a
    // byte order mark has the same digest as one without.
    EXPECT_EQ(result.sha256, sha256_hex(text));
    EXPECT_EQ(result.char_count, char_count(text));
    EXPECT_THAT(result.warnings, IsEmpty());
    EXPECT_FALSE(result.truncated);
}

// Every failure has the same shape: one message and nothing else.
void expect_failure(const ExtractedText& result, ExtractStatus status, const ::testing::Matcher<std::string>& message) {
    EXPECT_EQ(extract_status_text(result.status), extract_status_text(status));
    // Stops this helper before warnings[0] is read from an empty list; the calling test goes on.
    ASSERT_EQ(result.warnings.size(), 1u);
    EXPECT_THAT(result.warnings[0], message);
    EXPECT_EQ(result.text, "");
    // A failure has no digest at all, while an empty file that was read has kEmptySha.
    EXPECT_EQ(result.sha256, "");
    EXPECT_EQ(result.char_count, 0u);
    EXPECT_FALSE(result.truncated);
}

TEST(ExtractStatusText, StoredWords) {
    // The words are spelled out here, so a changed word shows up even if the enumerator keeps its
    // name.
    const std::pair<ExtractStatus, const char*> words[] = {
        {ExtractStatus::ready, "ready"},
        {ExtractStatus::unsupported, "unsupported"},
        {ExtractStatus::too_large, "too_large"},
        {ExtractStatus::needs_ocr, "needs_ocr"},
        {ExtractStatus::failed_parse, "failed_parse"},
        {ExtractStatus::failed_encoding, "failed_encoding"},
    };
    for (const auto& [status, word] : words) EXPECT_EQ(extract_status_text(status), word);
}

// ---- metadata, size and type

TEST_F(Extract, EmptyTextFileIsReadyWithTheEmptyDigest) {
    const ExtractedText result = extract("empty.txt", "");
    expect_ready(result, "");
    EXPECT_EQ(result.sha256, kEmptySha);
}

TEST_F(Extract, BranchFollowsTheExtension) {
    const std::string pdf = build_pdf({{"Quarterly report"}});
    // Only the part after the last dot counts, in either case: page.pdf.bak is a bak and
    // ..hidden.TXT a txt. Names without an extension, such as README and .gitignore, are read as
    // text, and so is the one whose extension is not valid UTF-8. A dot at the very end is
    // different: it gives an empty extension, which is refused.
    const struct {
        const char* name;
        std::string bytes;
        bool ready;
    } cases[] = {
        {"REPORT.PDF", pdf, true},       {"Notes.Markdown", "notes", true}, {"data.JSONL", "{}", true},
        {"App.Svelte", "<p/>", true},    {".gitignore", "build/", true},    {"README", "read me", true},
        {"odd.\xFF\xFE", "bytes", true}, {"..hidden.TXT", "dots", true},    {"archive.zip", "PK", false},
        {"photo.jpg", "jpeg", false},    {"ends with dot.", "x", false},    {"a.tar.gz", "x", false},
        {"page.pdf.bak", "x", false},    {"script.sh", "echo", false},
    };
    for (const auto& c : cases) {
        const ExtractedText result = extract(c.name, c.bytes);
        if (c.ready) {
            EXPECT_EQ(result.status, ExtractStatus::ready) << c.name;
        } else {
            expect_failure(result, ExtractStatus::unsupported, kNotWhitelisted);
        }
    }
}

TEST_F(Extract, SizeLimits) {
    // A name without an extension has to stay below 1 MiB: 1,048,575 bytes are read, 1,048,576 are
    // refused as not on the list. For txt and pdf the limit is 50 MiB and inclusive: 52,428,800
    // bytes still pass, one more is too large.
    const struct {
        const char* name;
        std::uintmax_t size;
        ExtractStatus status;
        const char* message;
    } cases[] = {
        {"README", 1'048'575, ExtractStatus::ready, nullptr},
        {"README", 1'048'576, ExtractStatus::unsupported, kNotWhitelisted},
        // Sparse files of zeros: a NUL verdict proves the content was read, too_large that it was not.
        {"big.txt", 52'428'800, ExtractStatus::unsupported, kNul},
        {"big.txt", 52'428'801, ExtractStatus::too_large, "文件超过 50 MiB 上限"},
        {"big.pdf", 52'428'801, ExtractStatus::too_large, "文件超过 50 MiB 上限"},
    };
    for (const auto& c : cases) {
        const fs::path path = dir_ / c.name;
        if (c.status == ExtractStatus::ready) {
            // The ready case needs real letters, since a file of zeros would end with the NUL
            // message.
            write(c.name, std::string(c.size, 'a'));
        } else {
            // The README of 1,048,576 bytes consists of zeros as well and still gets the whitelist
            // message, so its size is judged before its content.
            write(c.name, "");
            fs::resize_file(path, c.size);
        }
        const ExtractedText result = extract_document_text(path);
        if (c.message == nullptr) {
            EXPECT_EQ(result.status, ExtractStatus::ready) << c.size;
        } else {
            expect_failure(result, c.status, c.message);
        }
        fs::remove(path);
    }
}

TEST_F(Extract, OnlyRegularFilesAreRead) {
    const fs::path target = write("target.txt", "linked text");
    fs::create_symlink(target, dir_ / "link.txt");
    fs::create_directory(dir_ / "folder.txt");
    // Opening a pipe for reading normally blocks until a writer appears, and there is none here.
    // The test would hang if the file were opened that way before its type is known.
    ASSERT_EQ(::mkfifo((dir_ / "pipe.txt").c_str(), 0600), 0);
    for (const char* name : {"link.txt", "folder.txt", "pipe.txt"}) {
        expect_failure(extract_document_text(dir_ / name), ExtractStatus::unsupported, kNotRegular);
    }
    // The link itself is judged, not its target: a link to nothing is still no regular file, while
    // a name that does not exist at all gives the system error.
    fs::create_symlink(dir_ / "missing.txt", dir_ / "dangling.txt");
    expect_failure(extract_document_text(dir_ / "dangling.txt"), ExtractStatus::unsupported, kNotRegular);
    expect_failure(extract_document_text(dir_ / "missing.txt"), ExtractStatus::failed_parse,
                   "No such file or directory (os error 2)");
}

TEST_F(Extract, UnreadableFileGivesTheSystemText) {
    if (::geteuid() == 0) GTEST_SKIP() << "root reads every file";
    const fs::path path = write("locked.txt", "secret");
    fs::permissions(path, fs::perms::none);
    // Only the number is matched, which is EACCES on Linux; the wording in front of it is left
    // open.
    expect_failure(extract_document_text(path), ExtractStatus::failed_parse, HasSubstr("(os error 13)"));
}

// ---- text files

TEST_F(Extract, TextDecoding) {
    // Bytes that include zeros need the constructor with a length, as a bare literal would end at
    // the first zero. For the surrogate pair, 3D D8 01 DE is read low byte first as D83D DE01,
    // which makes U+1F601. In the GB18030 case the four bytes 81 30 81 30 are U+0080, whereas a
    // single 80 is the euro sign.
    const struct {
        const char* label;
        std::string bytes;
        std::string text;  // empty: a failure with `message`
        const char* message;
    } cases[] = {
        {"utf-8", "plain 中文 text\n", "plain 中文 text\n", nullptr},
        {"utf-8 bom", "\xEF\xBB\xBFhello", "hello", nullptr},
        {"utf-16le without zero bytes", "\xFF\xFE\x2D\x4E\x87\x65", "中文", nullptr},
        {"utf-16be without zero bytes", "\xFE\xFF\x4E\x2D\x65\x87", "中文", nullptr},
        {"utf-16le surrogate pair", "\xFF\xFE\x3D\xD8\x01\xDE", "😁", nullptr},
        {"gbk", "\xD6\xD0\xCE\xC4\xA3\xAC\xB2\xE2\xCA\xD4", "中文，测试", nullptr},
        {"gb18030 four bytes and euro", "\x81\x30\x81\x30\x80\xD6\xD0", "\u0080€中", nullptr},
        // The mark decides before the zero bytes every ASCII character has in UTF-16.
        {"utf-16le with ascii", std::string("\xFF\xFE" "a\0b\0\n\0", 8), "ab\n", nullptr},
        {"utf-16be with ascii and chinese", std::string("\xFE\xFF" "\0a\x4E\x2D", 6), "a中", nullptr},
        {"utf-16 holding a nul character", std::string("\xFF\xFE" "a\0\0\0", 6), "", kNul},
        // Without a mark, zero bytes all on one side of their code units are UTF-16.
        {"utf-16le without a mark", std::string("R\0e\0a\0d\0 \0\x2D\x4E\n\0", 14), "Read 中\n", nullptr},
        {"utf-16be without a mark", std::string("\0R\0e\0a\0d\0 \x4E\x2D\0\n", 14), "Read 中\n", nullptr},
        {"zero bytes on both sides", std::string("\x89PNG\r\n\x1A\n\0\0\0\rIHDR", 16), "", kNul},
        {"zero bytes beside control characters", std::string("\x01\0\x02\0", 4), "", kNul},
        {"zero bytes in an odd length", std::string("a\0b", 3), "", kNul},
        {"nul before bom",
         std::string("\xEF\xBB\xBF"
                     "a\0",
                     5),
         "", kNul},
        {"utf-16 odd final byte", "\xFF\xFE\x2D\x4E\x87", "", kBadEncoding},
        {"utf-16 lone high surrogate", "\xFF\xFE\x3D\xD8\x2D\x4E", "", kBadEncoding},
        {"utf-16 lone low surrogate", "\xFE\xFF\xDE\x01", "", kBadEncoding},
        {"gbk invalid pair", "\xD6\xD0\x81\x20", "", kBadEncoding},
        {"gbk truncated pair", "\xD6\xD0\xCE", "", kBadEncoding},
        {"neither utf-8 nor gbk", "\xFF\xFF\xFF\xFF", "", kBadEncoding},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        const ExtractedText result = extract("file.txt", c.bytes);
        if (c.message == nullptr) {
            expect_ready(result, c.text);
        } else {
            // This compares pointers and not words: the table has to name the constant kNul
            // itself, as a literal with the same text could select the other status.
            expect_failure(result, c.message == kNul ? ExtractStatus::unsupported : ExtractStatus::failed_encoding,
                           c.message);
        }
    }
}

// A page that is not UTF-8 is read in the charset it declares; without one, as GBK.
TEST_F(Extract, HtmlInItsDeclaredCharset) {
    // The same byte means different things here: 93 is an opening quote in windows-1252 but the
    // first half of a character in Shift_JIS, and A4 is the euro sign only in ISO-8859-15, not in
    // ISO-8859-1. The last case shows that valid UTF-8 wins over the declaration.
    const struct {
        const char* label;
        std::string bytes;
        std::string text;
    } cases[] = {
        {"meta charset latin-1", "<meta charset=\"ISO-8859-1\"><p>caf\xE9 cr\xE8me</p>", "café crème"},
        {"http-equiv, windows-1252 quotes",
         "<META HTTP-EQUIV=\"Content-Type\" CONTENT=\"text/html; charset=windows-1252\"><p>\x93quoted\x94 \x80</p>",
         "\u201Cquoted\u201D €"},
        {"xml declaration", "<?xml version=\"1.0\" encoding=\"iso-8859-15\"?><html><p>\xA4</p></html>", "€"},
        {"shift_jis", "<meta charset=\"shift_jis\"><p>\x93\xFA\x96\x7B</p>", "日本"},
        {"none declared: gbk", "<p>\xD6\xD0\xCE\xC4</p>", "中文"},
        {"utf-8 whatever is declared", "<meta charset=\"iso-8859-1\"><p>中文 café</p>", "中文 café"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        expect_ready(extract("page.html", c.bytes), c.text);
    }
    // 85 40 is a valid pair in GBK but not assigned in Shift_JIS. The failure shows that a
    // declared charset which does not fit is not replaced by the GBK fallback.
    expect_failure(extract("page.html", "<meta charset=\"shift_jis\"><p>\x85\x40</p>"), ExtractStatus::failed_encoding,
                   kBadEncoding);
}

TEST_F(Extract, ReplacementCharactersUpToOnePercent) {
    const std::string fffd = "\xEF\xBF\xBD";
    // The share is counted in characters and exactly one percent still passes: 1 of 100 and 2 of
    // 200 are ready, 2 of 100 are not. In the cases with a mark, the mark keeps the bytes UTF-8,
    // since invalid UTF-8 without one would be tried as GBK. Were the cut sequence E4 B8 counted
    // by bytes, it would make 2 of 101 and fail.
    const struct {
        const char* label;
        std::string bytes;
        bool ready;
    } cases[] = {
        {"one in 100", std::string(99, 'a') + fffd, true},
        {"two in 100", std::string(98, 'a') + fffd + fffd, false},
        {"two in 200", std::string(198, 'a') + fffd + fffd, true},
        {"alone", fffd, false},
        // A cut sequence is one replacement, not one per byte.
        {"bom, 99 + one cut sequence", "\xEF\xBB\xBF" + std::string(99, 'a') + "\xE4\xB8", true},
        {"bom, 98 + two bad bytes", "\xEF\xBB\xBF" + std::string(98, 'a') + "\xFF\xFF", false},
    };
    for (const auto& c : cases) {
        const ExtractedText result = extract("notes.md", c.bytes);
        if (c.ready) {
            EXPECT_EQ(result.status, ExtractStatus::ready) << c.label;
        } else {
            expect_failure(result, ExtractStatus::failed_encoding, kBadEncoding);
        }
    }
    // The status alone would not show that the mark is dropped and that the two bytes became a
    // single U+FFFD.
    EXPECT_EQ(extract("cut.md", "\xEF\xBB\xBF" + std::string(99, 'a') + "\xE4\xB8").text, std::string(99, 'a') + fffd);
}

// ---- truncation

TEST(FinalizeExtractedText, TruncatesBeyondTwoMillionCharacters) {
    const std::string marker = "\n...[truncated]...\n";
    // Three-byte characters, so a cut by bytes would show.
    const auto text_of = [](std::size_t chars) {
        // One character in front, chars - 2 in the middle and one at the end give exactly the
        // number asked for. The middle alternates between one and three bytes, so byte and
        // character positions drift apart, and the distinct ends show whether head and tail
        // survive.
        std::string text = "头";
        for (std::size_t i = 2; i < chars; ++i) text += i % 2 ? "中" : "b";
        return text + "尾";
    };
    // Exactly two million characters are within the limit and stay untouched.
    const ExtractedText whole = finalize_extracted_text(text_of(2'000'000), {});
    EXPECT_FALSE(whole.truncated);
    EXPECT_EQ(whole.char_count, 2'000'000u);
    EXPECT_THAT(whole.warnings, IsEmpty());

    const std::string longer = text_of(2'000'001);
    const ExtractedText cut = finalize_extracted_text(longer, {});
    EXPECT_TRUE(cut.truncated);
    // The cut text is 1,500,000 characters of head, 19 of marker and 500,000 of tail. With an
    // input of 2,000,001 only one character is lost, so the result is longer than both the input
    // and the limit: the limit decides when to cut, not how long the result may be.
    EXPECT_EQ(cut.char_count, 2'000'019u);
    EXPECT_EQ(char_count(cut.text), 2'000'019u);
    EXPECT_EQ(cut.text, std::string(take_chars(longer, 1'500'000)) + marker +
                            std::string(char_slice(longer, 1'500'001, 2'000'001)));
    // The digest is taken after the cut, so it fits the text that is returned and not the full
    // document.
    EXPECT_EQ(cut.sha256, sha256_hex(cut.text));
    EXPECT_THAT(cut.warnings, ::testing::ElementsAre(kTruncationNotice));
    // A cut is reported as a warning, but the text still counts as ready.
    EXPECT_EQ(cut.status, ExtractStatus::ready);
}

TEST_F(Extract, LongTextFileIsTruncated) {
    const ExtractedText result = extract("long.log", std::string(3'000'000, 'x'));
    EXPECT_EQ(result.status, ExtractStatus::ready);
    EXPECT_TRUE(result.truncated);
    // Head, marker and tail have fixed sizes, so three million characters end at the same count as
    // two million and one.
    EXPECT_EQ(result.char_count, 2'000'019u);
}

// ---- DOCX

std::string document(const std::string& body) {
    // The body goes in without escaping, so a case can pass raw markup, references or invalid
    // bytes.
    return R"(<?xml version="1.0" encoding="UTF-8" standalone="yes"?>)"
           R"(<w:document xmlns:w="http://schemas.openxmlformats.org/wordprocessingml/2006/main"><w:body>)" +
           body + "</w:body></w:document>";
}

std::string paragraph(const std::string& runs) {
    // The properties block holds no text and has to leave no trace in the result.
    return "<w:p><w:pPr><w:jc w:val=\"left\"/></w:pPr>" + runs + "</w:p>";
}
// The preserve attribute keeps the blanks at both ends of a run; a w:t without it is trimmed, so "
// A " becomes "A".
std::string run(const std::string& text) { return "<w:r><w:t xml:space=\"preserve\">" + text + "</w:t></w:r>"; }

TEST_F(Extract, DocxParagraphsRunsAndTabs) {
    // A paragraph puts a line break in front of its text, which is why even a single one starts
    // with \n. The written form of an element matters: <w:p/> adds no line and <w:tab></w:tab> no
    // tab, although XML itself treats an empty pair of tags and the short form alike. A reader
    // that folds the two together would change the text of existing documents. CDATA is left out,
    // while character references are resolved.
    const struct {
        const char* label;
        std::string body;
        std::string text;
    } cases[] = {
        {"two paragraphs", paragraph(run("A")) + paragraph(run("B")), "\nA\nB"},
        {"blanks kept where preserved", paragraph(run("A ") + run("B")), "\nA B"},
        {"blanks trimmed where not", paragraph("<w:r><w:t> A </w:t></w:r>" + run("B")), "\nAB"},
        {"a run of one blank", paragraph(run("A") + run(" ") + run("B")), "\nA B"},
        {"tab between runs", paragraph(run("A") + "<w:r><w:tab/></w:r>" + run("B")), "\nA\tB"},
        {"ptab and inner spaces", paragraph(run("  two  words ") + "<w:r><w:ptab w:alignment=\"right\"/></w:r>"),
         "\n  two  words \t"},
        {"tab stops are layout", "<w:p><w:pPr><w:tabs><w:tab w:val=\"left\" w:pos=\"720\"/></w:tabs></w:pPr>" + run("T") + "</w:p>",
         "\nT"},
        {"line breaks", paragraph(run("a") + "<w:r><w:br/></w:r>" + run("b") + "<w:r><w:cr/></w:r>" + run("c")),
         "\na\nb\nc"},
        {"references resolved", paragraph(run("a &amp; b &lt;&#20013;&#x6587;&gt;")), "\na & b <中文>"},
        {"cdata, comments, instructions",
         paragraph(run("x") + "<!-- note --><?pi data?><w:r><w:t><![CDATA[hidden]]></w:t></w:r>"), "\nx"},
        {"empty paragraph element", "<w:p/>" + paragraph(run("C")), "\nC"},
        {"tab with content is no tab", paragraph("<w:tab></w:tab>" + run("D")), "\nD"},
        {"any name ending in p", "<w:sdt><w:sdtContent><o:p xmlns:o=\"urn:o\">E</o:p></w:sdtContent></w:sdt>", "\nE"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        expect_ready(extract("doc.docx", build_zip({{"word/document.xml", document(c.body)}})), c.text);
    }
}

TEST_F(Extract, DocxPartsInFixedOrder) {
    // These parts use a different namespace from the one in document() and are read all the same,
    // so it is the element names that count.
    const auto part = [](const std::string& root, const std::string& text) {
        return "<w:" + root + " xmlns:w=\"urn:w\">" + paragraph(run(text)) + "</w:" + root + ">";
    };
    // Archive order differs from reading order; header2, comments and wrong case are never read.
    const std::string docx = build_zip({
        {"word/endnotes.xml", part("endnotes", "end"), 12},
        {"word/header2.xml", part("hdr", "second header")},
        {"word/footnotes.xml", part("footnotes", "foot\tnote"), 93},
        {"word/comments.xml", part("comments", "comment")},
        {"word/footer1.xml", part("ftr", "footer"), 0},
        {"Word/Header1.xml", part("hdr", "wrong case")},
        {"word/header1.xml", part("hdr", "header"), 95},
        {"word/document.xml", document(paragraph(run("body")))},
    });
    // The text follows a fixed sequence of document, header1, footer1, footnotes and endnotes,
    // each beginning with the line break of its paragraph. The tab inside the footnote text is
    // kept.
    expect_ready(extract("parts.docx", docx), "\nbody\nheader\nfooter\nfoot\tnote\nend");

    expect_ready(extract("header-only.docx",
                         build_zip({{"word/document.xml", document("")}, {"word/header1.xml", part("hdr", "H")}})),
                 "\nH");
    // An archive with none of the expected parts is no failure: it is ready, with empty text.
    expect_ready(extract("none.docx", build_zip({{"content.xml", "<x/>"}})), "");
}

TEST_F(Extract, DocxPartThatCannotBeOpenedIsSkipped) {
    const std::string docx = build_zip({
        {"word/document.xml", document(paragraph(run("kept")))},
        {"word/header1.xml", "x", 14, 0, std::nullopt, std::nullopt, std::string("x")},
        {"word/footer1.xml", "<w:ftr/>", 0, 0x0001},
    });
    // The parts are dropped without a warning, since expect_ready wants an empty list. That
    // differs from a part which opens and then turns out to be damaged: it fails the whole
    // document, as the next test shows.
    expect_ready(extract("skip.docx", docx), "\nkept");
}

TEST_F(Extract, DocxFailures) {
    std::string bomb_xml = "<w:document xmlns:w=\"urn:w\"><w:body>";
    // 16 MiB of blanks shrink to a tiny fraction when packed. The XML is well formed, so it is the
    // ratio that has to stop the document, not the parser.
    bomb_xml += std::string(16u << 20, ' ');
    bomb_xml += "</w:body></w:document>";
    const struct {
        const char* label;
        std::string bytes;
        const char* message;
    } cases[] = {
        {"not a zip", "plain text, not an archive", "不是 ZIP 压缩包"},
        {"mismatched tags", build_zip({{"word/document.xml", "<w:p xmlns:w=\"urn:w\"><w:r></w:p></w:r>"}}),
         "word/document.xml"},
        {"malformed footnotes", build_zip({{"word/document.xml", document("")}, {"word/footnotes.xml", "<a><b></a>"}}),
         "word/footnotes.xml"},
        {"undefined entity", build_zip({{"word/document.xml", document(paragraph(run("&nbsp;")))}}), "nbsp"},
        {"not utf-8", build_zip({{"word/document.xml", document(paragraph(run("\xD6\xD0")))}}), "word/document.xml"},
        {"damaged part", build_zip({{"word/document.xml", document(""), 8, 0, 0xDEADBEEF}}), "CRC-32"},
        // It claims a small size: the bound must hold for what actually inflates.
        {"zip bomb", build_zip({{"word/document.xml", bomb_xml, 8, 0, std::nullopt, 4096}}), "压缩比超过"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        // The message has to lead to the cause: it names the broken part, the unknown entity or
        // the check that failed.
        expect_failure(extract("bad.docx", c.bytes), ExtractStatus::failed_parse, HasSubstr(c.message));
    }
}

TEST_F(Extract, DocxEntitiesAreNeverExpanded) {
    // The entity points at a file that exists and can be read, so an expansion would really bring
    // its content into the text.
    const fs::path secret = write("secret.txt", "TOP-SECRET-CONTENT");
    const std::string external = "<?xml version=\"1.0\"?><!DOCTYPE w:document [<!ENTITY xxe SYSTEM \"file://" +
                                 secret.string() + "\">]>" + document(paragraph(run("&xxe;")));
    std::string laughs = "<?xml version=\"1.0\"?><!DOCTYPE w:document [<!ENTITY lol0 \"lol\">";
    // Each level repeats the one below ten times. lol9 would therefore expand to 10^9 copies of
    // "lol", three billion characters, from a document of a few hundred bytes of declarations per
    // level at most.
    for (int i = 1; i <= 9; ++i) {
        laughs += "<!ENTITY lol" + std::to_string(i) + " \"";
        for (int k = 0; k < 10; ++k) laughs += "&lol" + std::to_string(i - 1) + ";";
        laughs += "\">";
    }
    laughs += "]>";
    // The nested entity is used once in the text and once in an attribute, because a reader may
    // expand attribute values even when it never outputs them.
    for (const std::string& xml : {external, laughs + document(paragraph(run("&lol9;"))),
                                   laughs + document("<w:p w:rsid=\"&lol9;\">" + run("x") + "</w:p>")}) {
        const ExtractedText result = extract("entity.docx", build_zip({{"word/document.xml", xml}}));
        EXPECT_EQ(result.status, ExtractStatus::failed_parse);
        EXPECT_THAT(result.text, ::testing::Not(HasSubstr("TOP-SECRET")));
        EXPECT_THAT(result.text, ::testing::Not(HasSubstr("lollol")));
    }
}

TEST_F(Extract, DocxLongTextNodeIsOneNode) {
    // A text node far larger than the reader's input chunks must not be split and trimmed in pieces.
    std::string words;
    // Each round adds 11 bytes of XML, so the node is about 220,000 bytes long. Each one also
    // holds a reference with a blank on either side, and those blanks are what would be lost if
    // the pieces around it were trimmed.
    for (int i = 0; i < 20000; ++i) words += "word &amp; ";
    words += "end";
    std::string expected = "\n";
    for (int i = 0; i < 20000; ++i) expected += "word & ";
    expected += "end";
    expect_ready(extract("long.docx", build_zip({{"word/document.xml", document(paragraph(run(words)))}})), expected);
}

// ---- PDF

TEST_F(Extract, PdfTextLayer) {
    // The empty second page must neither turn the document into a scan nor stop the pages after it
    // from being read.
    const ExtractedText result =
        extract("report.pdf", build_pdf({{"Hello PDF world", "second line"}, {}, {"Third page (last)"}}));
    ASSERT_EQ(result.status, ExtractStatus::ready) << result.warnings.at(0);
    // The lines are searched for and not compared as a whole, so this test leaves the spacing
    // between lines and pages open and fixes only the page order.
    EXPECT_THAT(result.text, HasSubstr("Hello PDF world"));
    EXPECT_THAT(result.text, HasSubstr("second line"));
    EXPECT_THAT(result.text, HasSubstr("Third page (last)"));
    EXPECT_LT(result.text.find("Hello"), result.text.find("Third"));
    EXPECT_EQ(result.sha256, sha256_hex(result.text));
    EXPECT_EQ(result.char_count, char_count(result.text));
    // The same file always gives the same result.
    EXPECT_EQ(extract("again.pdf", build_pdf({{"Hello PDF world", "second line"}, {}, {"Third page (last)"}})).sha256,
              result.sha256);
}

TEST_F(Extract, PdfWithoutTextNeedsOcr) {
    // One file has two pages with nothing on them, the other a page with blanks only. Both count
    // as having no text, so white space alone does not make a text layer.
    expect_failure(extract("scan.pdf", build_pdf({{}, {}})), ExtractStatus::needs_ocr, "PDF 没有文字层，需 OCR");
    expect_failure(extract("blank.pdf", build_pdf({{"   "}})), ExtractStatus::needs_ocr, "PDF 没有文字层，需 OCR");
}

TEST_F(Extract, DamagedPdfIsAParseFailure) {
    const std::string pdf = build_pdf({{"Hello"}});
    // The three inputs are plain words, the first third of a valid file, and no bytes at all. An
    // empty .pdf is thus a parse failure, whereas an empty .txt is ready.
    for (const std::string& bytes :
         {std::string("this is no PDF at all"), pdf.substr(0, pdf.size() / 3), std::string("")}) {
        expect_failure(extract("damaged.pdf", bytes), ExtractStatus::failed_parse, HasSubstr("PDF"));
    }
}

}  // namespace
}  // namespace qalo
