/*
 * Downloads a provider's remote model list page by page and checks each entry before the whole
 * list is handed back. fetch_remote_model_directory settles the first address and the headers,
 * then alternates between get_page, which loads one page, and DirectoryReader::read_page, which
 * collects its entries and returns the next address. The reader keeps entries, seen ids and the
 * announced total across pages, so one reader serves one run and needs the pages in order. A
 * failure leaves as an exception, and the partly collected list goes with it.
 */
#include "ai/model_directory.hpp"

#include <charconv>
#include <cstdlib>
#include <memory>

#include <curl/curl.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "ai/adapters.hpp"
#include "ai/api_keys.hpp"
#include "ai/error.hpp"
#include "db/error.hpp"
#include "util/coded_error.hpp"
#include "util/command_error.hpp"
#include "util/isolated_mode.hpp"
#include "util/json_reader.hpp"
#include "util/text_checks.hpp"

namespace qalo {
namespace {

constexpr std::string_view aliyun_workspace_suffix = ".maas-workspaces.aliyuncs.com";
constexpr std::string_view unchanged = "，未修改已有目录";

[[noreturn]] void fail(std::string_view text) { throw CommandError(std::string(text)); }
[[noreturn]] void fail_unchanged(std::string_view text) { throw CommandError(std::string(text) + std::string(unchanged)); }


// Works on UTF-8 bytes. C2 cannot be a continuation byte (80..BF), so in valid text C2 85 is the
// character U+0085 and is refused, while C2 A0, a no-break space, passes.
bool has_control(std::string_view text) {
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c < 0x20 || c == 0x7f) return true;
        // U+0080..U+009F are C2 80..C2 9F in UTF-8.
        if (c == 0xc2 && i + 1 < text.size()) {
            const auto next = static_cast<unsigned char>(text[i + 1]);
            if (next >= 0x80 && next <= 0x9f) return true;
        }
    }
    return false;
}

// A non-negative integer written without fraction or exponent.
std::optional<std::uint64_t> plain_count(const Json* value) {
    if (!value || !value->is_number_integer()) return std::nullopt;
    // Values above INT64_MAX exist only in the unsigned form; read as int64_t they would turn
    // negative.
    if (value->is_number_unsigned()) return value->get<std::uint64_t>();
    const auto n = value->get<std::int64_t>();
    if (n < 0) return std::nullopt;
    return static_cast<std::uint64_t>(n);
}

// Null for a missing key and also when root is no object, so lookups can be chained without type
// checks. The pointer looks into root and lives only as long as it does.
const Json* member(const Json& root, std::string_view key) {
    if (!root.is_object()) return nullptr;
    const auto it = root.find(std::string(key));
    return it == root.end() ? nullptr : &*it;
}

// The root member, or the same member under "pagination".
const Json* paging_member(const Json& root, std::string_view key) {
    if (const Json* v = member(root, key)) return v;
    if (const Json* p = member(root, "pagination")) return member(*p, key);
    return nullptr;
}

// Missing and null both mean none. Another type or a blank string fails the whole directory
// instead of being dropped; a good value is returned untrimmed.
std::optional<std::string> optional_field(const Json& entry, std::string_view name) {
    const Json* v = member(entry, name);
    if (!v || v->is_null()) return std::nullopt;
    if (!v->is_string() || trim_text(v->get_ref<const std::string&>()).empty()) {
        fail(fmt::format("模型目录的 {} 字段格式无效", name));
    }
    return v->get<std::string>();
}

// The first page_no pair decides. One leading '+' is dropped because from_chars does not take it,
// and the whole value must be a number: "+3" gives 3, "3x" and an empty value give none.
std::optional<std::uint64_t> query_page_no(const ParsedUrl& url) {
    std::string_view query = url.query;
    if (query.starts_with('?')) query.remove_prefix(1);
    while (!query.empty()) {
        const std::size_t amp = query.find('&');
        const std::string_view pair = query.substr(0, amp);
        const std::size_t eq = pair.find('=');
        if (pair.substr(0, eq) == "page_no") {
            std::string_view value = eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1);
            if (value.starts_with('+')) value.remove_prefix(1);
            std::uint64_t n = 0;
            const auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), n);
            if (value.empty() || error != std::errc() || end != value.data() + value.size()) return std::nullopt;
            return n;
        }
        if (amp == std::string_view::npos) break;
        query.remove_prefix(amp + 1);
    }
    return std::nullopt;
}

// Drops old page_no pairs and empty pairs, then appends the new number:
// "?capabilities=TG&page_no=1&page_size=100" with 2 becomes
// "?capabilities=TG&page_size=100&page_no=2". The other parameters thus survive from page to page.
ParsedUrl with_page_no(ParsedUrl url, std::uint64_t page_no) {
    std::string_view query = url.query;
    if (query.starts_with('?')) query.remove_prefix(1);
    std::string rebuilt;
    while (!query.empty()) {
        const std::size_t amp = query.find('&');
        const std::string_view pair = query.substr(0, amp);
        if (pair.substr(0, pair.find('=')) != "page_no" && !pair.empty()) rebuilt += std::string(pair) + "&";
        if (amp == std::string_view::npos) break;
        query.remove_prefix(amp + 1);
    }
    url.query = "?" + rebuilt + "page_no=" + std::to_string(page_no);
    return url;
}

struct CurlDeleter { void operator()(CURL* c) const { curl_easy_cleanup(c); } };
struct SlistDeleter { void operator()(curl_slist* s) const { curl_slist_free_all(s); } };

struct Download {
    CURL* curl = nullptr;
    DirectoryPage page;
};

long status_of(CURL* curl) {
    long status = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    return status;
}

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
    auto& d = *static_cast<Download*>(user);
    const std::string_view line(data, size * count);
    const long status = status_of(d.curl);
    if (status < 200 || status > 299) return size * count;
    // "content-length:" has 15 characters, hence the length test and substr(15). The copy gives
    // strtoull the terminating zero that a header line lacks. Returning 0 aborts the transfer
    // before any body is read.
    if (line.size() > 15 && (line.starts_with("content-length:") || line.starts_with("Content-Length:"))) {
        const unsigned long long length = std::strtoull(std::string(line.substr(15)).c_str(), nullptr, 10);
        if (length > directory_page_cap) {
            d.page.oversize = true;
            return 0;
        }
    }
    return size * count;
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
    auto& d = *static_cast<Download*>(user);
    const long status = status_of(d.curl);
    if (status < 200 || status > 299) return 0;  // judged by the status alone
    // Counts the bytes received, so it also covers a response without Content-Length. The chunk is
    // tested before it is appended, which keeps the body within directory_page_cap.
    if (d.page.body.size() + size * count > directory_page_cap) {
        d.page.body.clear();
        d.page.status = -1;  // over the cap while reading
        return 0;
    }
    d.page.body.append(data, size * count);
    return size * count;
}

DirectoryPage get_page(const ParsedUrl& address, const HeaderList& headers, const DirectoryFetchOptions& options) {
    std::unique_ptr<CURL, CurlDeleter> curl(curl_easy_init());
    if (!curl) fail("无法创建模型目录客户端");
    std::unique_ptr<curl_slist, SlistDeleter> list;
    for (const auto& [name, value] : headers) {
        // curl_slist_append returns the head of the list, which from the second header on is the
        // pointer `list` already owns. Ownership is therefore released before reset, which would
        // otherwise free the very list it is to hold. If the append fails, `list` still owns the
        // old nodes and frees them.
        curl_slist* next = curl_slist_append(list.get(), (name + ": " + value).c_str());
        if (!next) fail("无法创建模型目录客户端");
        (void)list.release();
        list.reset(next);
    }
    Download d;
    d.curl = curl.get();
    CURL* h = curl.get();
    const std::string url = address.serialize();
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
    // libcurl keeps this pointer and does not copy the list, so `list` has to live until
    // curl_easy_perform returns.
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, list.get());
    // A redirect could leave the origin that check_directory_url accepted, so it is not followed;
    // the 3xx status then fails in read_page.
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(options.timeout.count()));
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &d);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &d);
    // NOPROXY "*" matches every host, so a local endpoint is reached directly even when the
    // environment names a proxy.
    if (is_local_endpoint(address)) {
        curl_easy_setopt(h, CURLOPT_PROXY, "");
        curl_easy_setopt(h, CURLOPT_NOPROXY, "*");
    }
    const CURLcode code = curl_easy_perform(h);
    // Tested ahead of the curl code, because the abort in on_header makes curl report an error
    // too. The page goes back with its 2xx status, and read_page refuses it by the flag.
    if (d.page.oversize) {
        d.page.status = status_of(h);
        return d.page;
    }
    if (d.page.status == -1) fail("模型目录响应过大");
    const long status = status_of(h);
    // The curl code counts only for a 2xx status. For others on_body itself stops the transfer,
    // and that error would hide the HTTP status. A status of 0 means that no response arrived.
    if (status >= 200 && status <= 299 && code != CURLE_OK) {
        fail(code == CURLE_OPERATION_TIMEDOUT || code == CURLE_RECV_ERROR || code == CURLE_PARTIAL_FILE
                 ? "模型目录读取失败"
                 : "模型目录请求失败，请检查网络和地址");
    }
    if (status == 0) fail("模型目录请求失败，请检查网络和地址");
    d.page.status = status;
    return d.page;
}

// With "none" the key is neither checked nor sent. Otherwise it is checked before it enters a
// header, and an AiError becomes the CommandError that callers expect.
HeaderList directory_headers(std::string_view auth_mode, std::string_view api_key) {
    HeaderList headers{{"Accept", "application/json"}, {"User-Agent", std::string(model_user_agent)}};
    if (auth_mode == "none") return headers;
    try {
        check_header_value(auth_mode == "api_key" ? "x-api-key" : "Authorization", api_key);
    } catch (const AiError& e) {
        fail(e.message());
    }
    if (auth_mode == "api_key") headers.emplace_back("x-api-key", std::string(api_key));
    else if (auth_mode == "bearer") headers.emplace_back("Authorization", "Bearer " + std::string(api_key));
    else fail("不支持的模型目录认证方式");
    return headers;
}

}  // namespace

// A configured address is returned unchecked; check_directory_url judges it later. The derived one
// keeps scheme and host of the base URL but replaces path and query, and its page_no=1 is what
// aliyun_paging expects the first page to report.
std::optional<std::string> resolve_models_directory_url(const ProviderConnection& connection) {
    if (connection.models_endpoint) return connection.models_endpoint;
    if (connection.template_kind != "aliyun") return std::nullopt;
    const auto base = parse_url(connection.base_url);
    if (!base || base->scheme != "https" || !base->host.ends_with(aliyun_workspace_suffix)) return std::nullopt;
    ParsedUrl url = *base;
    url.path = "/api/v1/models";
    url.query = "?capabilities=TG&page_no=1&page_size=100";
    url.has_fragment = false;
    return url.serialize();
}

// Resolving first lets `address` be relative. The origin test then keeps the API key from going to
// another host, since the first address and each next link supplied by a page pass through here.
ParsedUrl check_directory_url(const ParsedUrl& base, std::string_view address) {
    const auto url = resolve_url(base, address);
    if (!url) fail("模型目录 URL 无效");
    if ((url->scheme != "https" && url->scheme != "http") || url->has_userinfo || url->has_fragment ||
        endpoint_origin(*url) != endpoint_origin(base)) {
        fail("模型目录与分页 URL 必须和 Base URL 同源，且不得包含凭据或片段");
    }
    if (isolated_test_mode() && !is_local_host(url->host)) fail("隔离测试只允许本地模拟模型目录");
    return *url;
}

// Keeps only a reference to the connection, so the caller's object must outlive the reader.
DirectoryReader::DirectoryReader(const ProviderConnection& connection, ParsedUrl base)
    : connection_(connection), base_(std::move(base)) {}

std::optional<ParsedUrl> DirectoryReader::read_page(const ParsedUrl& address, const DirectoryPage& page) {
    // The status comes first because a non-2xx page arrives without a body, and parsing that would
    // report a format error in place of the HTTP status.
    if (page.status < 200 || page.status > 299) fail_unchanged(fmt::format("模型目录 HTTP {}", page.status));
    if (page.oversize) fail_unchanged("模型目录响应过大");
    Json root;
    try {
        root = parse_outside_json(page.body);
    } catch (const std::exception&) {
        fail("模型目录响应格式无效");
    }
    // Both conditions are needed: an Aliyun response without "output" is read in the common
    // layout, with "data" and "id".
    const bool aliyun = connection_.template_kind == "aliyun" && member(root, "output") != nullptr;
    const Json* list = nullptr;
    if (aliyun) {
        if (const Json* output = member(root, "output")) list = member(*output, "models");
    } else {
        list = member(root, "data");
    }
    if (!list || !list->is_array()) fail("模型目录缺少 data 数组");
    const std::string_view id_member = aliyun ? "model" : "id";
    for (const Json& entry : *list) {
        const Json* id = member(entry, id_member);
        if (!id || !id->is_string()) fail_unchanged("模型目录包含无效模型 ID");
        const auto& text = id->get_ref<const std::string&>();
        if (text.empty() || trim_text(text) != text || has_control(text)) fail_unchanged("模型目录包含无效模型 ID");
        // seen_ spans the pages, so an id from page 1 that returns on page 3 fails too.
        if (!seen_.insert(text).second) fail("模型目录包含重复模型 ID");
        RemoteModelEntry e{text, optional_field(entry, "protocol"), optional_field(entry, "endpoint_path"),
                           optional_field(entry, "type")};
        if (e.endpoint_path) {
            try {
                check_model_endpoint_path(*e.endpoint_path);
            } catch (const Refusal& refused) {
                fail(refused.message());
            }
        }
        entries_.push_back(std::move(e));
    }
    return aliyun ? aliyun_paging(root, address, list->size()) : standard_paging(root, address);
}

std::optional<ParsedUrl> DirectoryReader::standard_paging(const Json& root, const ParsedUrl& address) {
    // The total is optional, but once given it must stay the same on later pages that repeat it.
    if (const Json* total = paging_member(root, "total")) {
        const auto count = plain_count(total);
        if (!count) fail("模型目录 total 无效");
        if (total_ && *total_ != *count) fail("分页模型总数发生变化");
        total_ = count;
    }
    bool more = false;
    if (const Json* flag = paging_member(root, "has_more")) {
        if (!flag->is_boolean()) fail("模型目录分页标记无效");
        more = flag->get<bool>();
    }
    const Json* next = nullptr;
    if (const Json* links = member(root, "links")) next = member(*links, "next");
    for (const std::string_view key : {"next_url", "next_page_url", "next"}) {
        if (!next) next = member(root, key);
    }
    if (next && !next->is_null() && !next->is_string()) fail("模型目录下一页格式无效");
    if (next && next->is_string() && !next->get_ref<const std::string&>().empty()) {
        const auto resolved = resolve_url(address, next->get_ref<const std::string&>());
        if (!resolved) fail("分页 URL 无效");
        // The link was resolved against the page it came from and is now checked against base_.
        // The "#" is put back so that check_directory_url still sees a fragment in the link and
        // refuses it.
        return check_directory_url(base_, resolved->serialize() + (resolved->has_fragment ? "#" : ""));
    }
    // Without a next URL, a sign of further pages is an error, not a reason to return a shortened
    // list. A next_page of 3 or a non-empty cursor fails; a next_page of 0, a null or an empty
    // cursor counts as the end.
    const Json* cursor = member(root, "next_cursor");
    const Json* next_page = member(root, "next_page");
    const bool cursor_open = cursor && !cursor->is_null() && !(cursor->is_string() && cursor->get_ref<const std::string&>().empty());
    const bool page_open = next_page && !next_page->is_null() && !(next_page->is_number_integer() && next_page->get<std::int64_t>() == 0);
    if (more || cursor_open || page_open) fail_unchanged("模型目录还有后续分页，但未提供可验证的下一页 URL");
    check_total_at_end();
    return std::nullopt;
}

std::optional<ParsedUrl> DirectoryReader::aliyun_paging(const Json& root, const ParsedUrl& address, std::size_t page_size_read) {
    const Json& output = *member(root, "output");
    std::uint64_t numbers[3] = {};
    const char* names[3] = {"total", "page_no", "page_size"};
    for (int i = 0; i < 3; ++i) {
        const auto n = plain_count(member(output, names[i]));
        if (!n) fail(fmt::format("阿里云模型目录缺少有效 {}", names[i]));
        numbers[i] = *n;
    }
    const auto [total, page_no, page_size] = numbers;
    const std::uint64_t requested = query_page_no(address).value_or(1);
    if (page_size == 0 || page_no != requested || (total_ && *total_ != total)) fail("阿里云模型目录分页状态不一致");
    total_ = total;
    // With total 250 and page_size 100, pages 1 and 2 leave 100 and 200 entries, and page 3
    // reaches 250 and ends although it holds only 50. The >= also stops when too many entries
    // came, which check_total_at_end then refuses.
    if (entries_.size() >= total) {
        check_total_at_end();
        return std::nullopt;
    }
    // Before the end each page must be full, so the entries read so far equal page_no * page_size.
    // Both factors come from the response, hence the overflow check.
    std::uint64_t product = 0;
    if (page_size_read != page_size || __builtin_mul_overflow(page_no, page_size, &product) || product != entries_.size()) {
        fail_unchanged("阿里云模型目录分页不完整");
    }
    return with_page_no(address, page_no + 1);
}

void DirectoryReader::check_total_at_end() const {
    if (total_ && *total_ != entries_.size()) fail_unchanged("模型目录条数与 total 不一致");
}

std::vector<RemoteModelEntry> fetch_remote_model_directory(const ProviderConnection& connection,
                                                           std::string_view api_key,
                                                           const DirectoryFetchOptions& options) {
    const auto base = parse_url(connection.base_url);
    if (!base) fail("Base URL 无效");
    const auto first = resolve_models_directory_url(connection);
    if (!first) fail("未配置经过确认的模型目录地址");
    ParsedUrl address = check_directory_url(*base, *first);
    const HeaderList headers = directory_headers(connection.auth_mode, api_key);
    DirectoryReader reader(connection, *base);
    std::unordered_set<std::string> requested;
    for (;;) {
        const std::string text = address.serialize();
        // An address is requested at most once and at most 50 pages are read: a 51st address, or a
        // link back to an earlier page, ends the run.
        if (requested.size() >= directory_page_limit || !requested.insert(text).second) {
            fail_unchanged("模型目录分页循环或超过安全上限");
        }
        const DirectoryPage page = get_page(address, headers, options);
        auto next = reader.read_page(address, page);
        if (!next) return reader.take();
        address = std::move(*next);
    }
}

}  // namespace qalo
