/*
 * Tests how a vendor's model directory is read page by page and which addresses it may be fetched
 * from. read_pages feeds prepared bodies to a DirectoryReader, follows the address each page
 * yields and reduces the run to an empty string or an error text. No request is sent, so the rules
 * on entries, totals and paging are tested apart from transport. The address tests call the URL
 * check directly. Isolated mode changes which hosts are accepted, so each test sets or clears it
 * first.
 */
#include <gtest/gtest.h>

#include "ai/model_directory.hpp"
#include "support/temp_dir.hpp"
#include "util/command_error.hpp"

namespace qalo {
namespace {

// The kind selects the paging format tried first; the base URL fixes the origin that later pages
// must share.
ProviderConnection connection(const std::string& kind = "custom") {
    ProviderConnection c;
    c.base_url = "https://vendor.example/v1";
    c.template_kind = kind;
    c.auth_mode = "bearer";
    return c;
}

// Reads the pages in order as one fetch would; "" when every page passed.
std::string read_pages(const ProviderConnection& conn, const std::vector<std::string>& bodies,
                       std::size_t* entries = nullptr) {
    // The addresses are literals known to parse; a base URL that does not would make this
    // dereference invalid.
    const ParsedUrl base = *parse_url(conn.base_url);
    DirectoryReader reader(conn, base);
    // The aliyun address carries the page size and number that the bodies are compared with, so
    // both must agree with what the page helper below writes.
    ParsedUrl address = *parse_url(conn.template_kind == "aliyun" ? "https://vendor.example/m?page_size=2&page_no=1"
                                                                  : "https://vendor.example/v1/models");
    try {
        for (std::size_t i = 0; i < bodies.size(); ++i) {
            // An empty result means the reader regards the directory as complete; otherwise it is
            // the address of the next page. Entries pile up in the reader across calls.
            auto next = reader.read_page(address, {200, false, bodies[i]});
            if (!next) {
                // Stopping before the last prepared body is a failure of its own, as the remaining
                // pages would go unread.
                if (i + 1 != bodies.size()) return "ended early";
                if (entries) *entries = reader.take().size();
                return "";
            }
            address = *next;
        }
        // All bodies are used up but the reader asks for more. The address is included to show in
        // a failed test what it wanted.
        return "wants another page: " + address.serialize();
    } catch (const CommandError& e) {
        return e.what();
    }
}

TEST(ModelDirectory, PagesAreValidatedWhole) {
    testing::EnvGuard env;
    env.set("QALO_ISOLATED_TEST", std::nullopt);  // the pages name a vendor host
    struct Case {
        const char* what;
        std::vector<std::string> pages;
        std::string error;
    };
    // In the first row two entries and then one make up the announced total of 3. In the second,
    // false, an empty cursor and page 0 all count as "no further page". Signs of more data without
    // a usable link are errors, so that a partial list is not taken for the whole. The total must
    // be written as an integer: 1.0 is refused although it is whole.
    const std::vector<Case> cases = {
        {"two pages by next_url", {R"({"data":[{"id":"a"},{"id":"b"}],"total":3,"next_url":"/v1/models?p=2"})",
                                   R"({"data":[{"id":"c"}],"total":3})"}, ""},
        {"links.next wins, relative to the page", {R"({"data":[{"id":"a"}],"links":{"next":"models?p=2"}})",
                                                   R"({"data":[],"has_more":false,"next_cursor":"","next_page":0})"}, ""},
        {"empty directory", {R"({"data":[]})"}, ""},
        {"id with a blank", {R"({"data":[{"id":" a"}]})"}, "模型目录包含无效模型 ID，未修改已有目录"},
        {"id not a string", {R"({"data":[{"id":7}]})"}, "模型目录包含无效模型 ID，未修改已有目录"},
        {"id with a C1 control", {"{\"data\":[{\"id\":\"a\\u0085\"}]}"}, "模型目录包含无效模型 ID，未修改已有目录"},
        {"repeated across pages", {R"({"data":[{"id":"a"}],"next":"/v1/models?p=2"})", R"({"data":[{"id":"a"}]})"},
         "模型目录包含重复模型 ID"},
        {"blank protocol", {R"({"data":[{"id":"a","protocol":""}]})"}, "模型目录的 protocol 字段格式无效"},
        {"type not a string", {R"({"data":[{"id":"a","type":3}]})"}, "模型目录的 type 字段格式无效"},
        {"endpoint with a query", {R"({"data":[{"id":"a","endpoint_path":"/x?y"}]})"},
         "模型 endpoint 必须是以单个 / 开头的路径，不得包含查询、片段或路径跳转"},
        {"no data array", {R"({"models":[]})"}, "模型目录缺少 data 数组"},
        {"not JSON", {"<html>"}, "模型目录响应格式无效"},
        {"more announced, empty link", {R"({"data":[],"has_more":true,"next_url":""})"},
         "模型目录还有后续分页，但未提供可验证的下一页 URL，未修改已有目录"},
        {"open cursor", {R"({"data":[],"next_cursor":"abc"})"},
         "模型目录还有后续分页，但未提供可验证的下一页 URL，未修改已有目录"},
        {"has_more not boolean", {R"({"data":[],"has_more":"no"})"}, "模型目录分页标记无效"},
        {"next link a number", {R"({"data":[],"next":5})"}, "模型目录下一页格式无效"},
        {"next on another host", {R"({"data":[],"next":"https://evil.example/v1/models"})"},
         "模型目录与分页 URL 必须和 Base URL 同源，且不得包含凭据或片段"},
        {"next with credentials", {R"({"data":[],"next":"https://u:p@vendor.example/v1/models"})"},
         "模型目录与分页 URL 必须和 Base URL 同源，且不得包含凭据或片段"},
        {"total null", {R"({"data":[],"total":null})"}, "模型目录 total 无效"},
        {"total with a fraction", {R"({"data":[],"total":1.0})"}, "模型目录 total 无效"},
        {"total changes", {R"({"data":[{"id":"a"}],"total":3,"next":"/v1/models?p=2"})", R"({"data":[],"total":4})"},
         "分页模型总数发生变化"},
        {"count differs from total", {R"({"data":[{"id":"a"}],"pagination":{"total":2}})"},
         "模型目录条数与 total 不一致，未修改已有目录"},
    };
    // Each case gets a new reader, so ids and totals from one do not affect the next.
    for (const Case& c : cases) EXPECT_EQ(read_pages(connection(), c.pages), c.error) << c.what;
}

TEST(ModelDirectory, AliyunPagesByNumber) {
    testing::EnvGuard env;
    env.set("QALO_ISOLATED_TEST", std::nullopt);  // the pages name a vendor host
    // Builds a page of size 2 from ready-made entries. The total defaults to 5, which takes three
    // pages of 2, 2 and 1.
    const auto page = [](int no, const std::string& models, int total = 5) {
        return R"({"output":{"total":)" + std::to_string(total) + R"(,"page_no":)" + std::to_string(no) +
               R"(,"page_size":2,"models":[)" + models + "]}}";
    };
    struct Case {
        const char* what;
        std::vector<std::string> pages;
        std::string error;
    };
    // Only the last page may be short: with a total of 5, page 2 must hold two entries, and one is
    // refused. The page number must match the one asked for, and the total must stay at 5 from
    // page to page. In the last row two entries exceed a total of 1.
    const std::vector<Case> cases = {
        {"three pages", {page(1, R"({"model":"a"},{"model":"b"})"), page(2, R"({"model":"c"},{"model":"d"})"),
                         page(3, R"({"model":"e"})")}, ""},
        {"short middle page", {page(1, R"({"model":"a"},{"model":"b"})"), page(2, R"({"model":"c"})")},
         "阿里云模型目录分页不完整，未修改已有目录"},
        {"wrong page number", {page(2, R"({"model":"a"},{"model":"b"})")}, "阿里云模型目录分页状态不一致"},
        {"total moves", {page(1, R"({"model":"a"},{"model":"b"})"), page(2, R"({"model":"c"})", 3)},
         "阿里云模型目录分页状态不一致"},
        {"missing page size", {R"({"output":{"total":1,"page_no":1,"models":[]}})"}, "阿里云模型目录缺少有效 page_size"},
        {"more than the total", {page(1, R"({"model":"a"},{"model":"b"})", 1)},
         "模型目录条数与 total 不一致，未修改已有目录"},
    };
    for (const Case& c : cases) EXPECT_EQ(read_pages(connection("aliyun"), c.pages), c.error) << c.what;
    // Without "output" an aliyun connection's page is read in the standard format.
    std::size_t entries = 0;
    EXPECT_EQ(read_pages(connection("aliyun"), {R"({"data":[{"id":"x"}]})"}, &entries), "");
    EXPECT_EQ(entries, 1u);
}

TEST(ModelDirectory, AddressesStayOnTheBaseOrigin) {
    testing::EnvGuard env;
    env.set("QALO_ISOLATED_TEST", std::nullopt);
    const ParsedUrl https = *parse_url("https://vendor.example/v1");
    const ParsedUrl http = *parse_url("http://vendor.example:8080/v1");
    // Gives the accepted address in serialized form or the error text, so both outcomes can be
    // compared as strings.
    const auto check = [](const ParsedUrl& base, const std::string& address) -> std::string {
        try {
            return check_directory_url(base, address).serialize();
        } catch (const CommandError& e) {
            return e.what();
        }
    };
    const std::string origin = "模型目录与分页 URL 必须和 Base URL 同源，且不得包含凭据或片段";
    EXPECT_EQ(check(https, "/v2/models"), "https://vendor.example/v2/models");
    // Port 443 is the default for https, so naming it keeps the same origin and it disappears from
    // the serialized address.
    EXPECT_EQ(check(https, "https://vendor.example:443/v1/models?x=1"), "https://vendor.example/v1/models?x=1");
    EXPECT_EQ(check(https, "../models"), "https://vendor.example/models");
    EXPECT_EQ(check(http, "http://vendor.example:8080/models"), "http://vendor.example:8080/models");
    // Host and port match the base here, but the scheme does not; the next line differs in the
    // port alone.
    EXPECT_EQ(check(http, "https://vendor.example:8080/models"), origin);
    EXPECT_EQ(check(https, "https://vendor.example:8443/models"), origin);
    EXPECT_EQ(check(https, "/models#top"), origin);
    EXPECT_EQ(check(https, "ftp://vendor.example/models"), origin);
    // An address starting with two slashes names a host and takes the scheme from the base. It
    // passes because that host is the same.
    EXPECT_EQ(check(https, "//vendor.example/v3/models"), "https://vendor.example/v3/models");
    // The base path /v1 has no trailing slash, so a relative address replaces "v1" and is not
    // added below it.
    EXPECT_EQ(check(https, "models?page_no=2"), "https://vendor.example/models?page_no=2");
    // The literal holds one backslash. URL parsers differ on whether the host ends there or begins
    // after the @, and the address must be refused.
    EXPECT_EQ(check(https, "https://vendor.example\\@other.example/models"), origin);
    env.set("QALO_ISOLATED_TEST", "1");
    EXPECT_EQ(check(https, "/models"), "隔离测试只允许本地模拟模型目录");
    EXPECT_EQ(check(*parse_url("http://127.0.0.2:1/v1"), "/models"), "http://127.0.0.2:1/models");
    EXPECT_EQ(check(*parse_url("http://LOCALHOST:1"), "/models"), "http://localhost:1/models");

    ProviderConnection aliyun = connection("aliyun");
    // For a workspace host the directory address leaves the path of the base URL behind and starts
    // at page 1. The other host below yields no directory address.
    aliyun.base_url = "https://ws-1.maas-workspaces.aliyuncs.com/compatible-mode/v1";
    EXPECT_EQ(resolve_models_directory_url(aliyun),
              "https://ws-1.maas-workspaces.aliyuncs.com/api/v1/models?capabilities=TG&page_no=1&page_size=100");
    aliyun.base_url = "https://dashscope.aliyuncs.com/compatible-mode/v1";
    EXPECT_EQ(resolve_models_directory_url(aliyun), std::nullopt);
}

}  // namespace
}  // namespace qalo
