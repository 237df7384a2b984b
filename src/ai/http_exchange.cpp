/*
 * Runs one HTTP request through a libcurl multi handle driven by a loop on the calling thread.
 * Callbacks collect the answer in a local Exchange and stop the transfer early on a refused status
 * or a body over the cap. Another thread can end the wait through HttpCancel, which holds the
 * multi handle only while the loop runs. Afterwards the cancel, the size cap, the status and the
 * curl code are judged in that order, because an early stop by a callback also shows up as a curl
 * error.
 */
#include "ai/http_exchange.hpp"

#include <cstdlib>
#include <memory>
#include <optional>

#include <curl/curl.h>

#include "ai/url.hpp"

namespace qalo {
namespace {

// State shared between the callbacks and perform_http_exchange. It lives on that function's stack,
// so its address is valid only until the function returns.
struct Exchange {
    CURL* curl = nullptr;
    std::size_t cap = 0;
    std::string body;
    bool oversize = false;
    bool headers_done = false;
};

long status_of(CURL* curl) {
    long status = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    return status;
}

// libcurl delivers one header line per call, and a blank line ends a header block. An interim 1xx
// block leaves headers_done false, so the final answer is still awaited. Returning 0 makes libcurl
// abort the transfer.
std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
    auto& ex = *static_cast<Exchange*>(user);
    const std::string_view line(data, size * count);
    if (line == "\r\n" || line == "\n") {
        const long status = status_of(ex.curl);
        if (status >= 200) ex.headers_done = true;
        if (status >= 300) return 0;  // a refused status: its body is never read
    }
    return size * count;
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
    auto& ex = *static_cast<Exchange*>(user);
    const std::size_t n = size * count;
    // A body of exactly cap bytes passes; the chunk that would exceed it is not stored, so memory
    // use stays bounded.
    if (ex.body.size() + n > ex.cap) {
        ex.oversize = true;
        return 0;
    }
    ex.body.append(data, n);
    return n;
}

// A variable set to an empty string counts as unset, so the search goes on to the next name.
std::optional<std::string> env(const char* lower, const char* upper) {
    for (const char* name : {lower, upper}) {
        if (const char* v = std::getenv(name); v && *v) return std::string(v);
    }
    return std::nullopt;
}

struct CurlDeleter { void operator()(CURL* c) const { curl_easy_cleanup(c); } };
struct MultiDeleter { void operator()(CURLM* m) const { curl_multi_cleanup(m); } };
struct SlistDeleter { void operator()(curl_slist* s) const { curl_slist_free_all(s); } };

}  // namespace

// The flag is set before the wake-up, so the woken loop sees it. The mutex keeps the multi handle
// alive during the call, since perform_http_exchange clears the pointer under the same lock before
// destroying it.
void HttpCancel::cancel() {
    std::lock_guard lock(mutex_);
    cancelled_.store(true);
    if (multi_) curl_multi_wakeup(static_cast<CURLM*>(multi_));
}

void use_environment_proxy(void* handle, bool https, bool local) {
    CURL* h = static_cast<CURL*>(handle);
    if (local) {
        // An empty proxy string, unlike an unset option, stops libcurl from looking up the proxy
        // variables itself.
        curl_easy_setopt(h, CURLOPT_PROXY, "");
        curl_easy_setopt(h, CURLOPT_NOPROXY, "*");
        return;
    }
    auto chosen = https ? env("https_proxy", "HTTPS_PROXY") : env("http_proxy", "HTTP_PROXY");
    if (!chosen) chosen = env("all_proxy", "ALL_PROXY");
    // Set even when nothing was found, so the choice made here stands. libcurl copies string
    // options, so the temporary may die after the call.
    curl_easy_setopt(h, CURLOPT_PROXY, chosen.value_or("").c_str());
    if (const auto no_proxy = env("no_proxy", "NO_PROXY")) curl_easy_setopt(h, CURLOPT_NOPROXY, no_proxy->c_str());
}

HttpExchangeResult perform_http_exchange(const HttpExchangeRequest& request, HttpCancel* cancel) {
    using Failure = HttpExchangeResult::Failure;
    HttpExchangeResult result;
    std::unique_ptr<CURL, CurlDeleter> curl(curl_easy_init());
    std::unique_ptr<CURLM, MultiDeleter> multi(curl_multi_init());
    if (!curl || !multi) return {Failure::Network, 0, {}};
    std::unique_ptr<curl_slist, SlistDeleter> list;
    for (const auto& [name, value] : request.headers) {
        // libcurl sends a header without a value only in the form "Name;", while "Name:" would
        // remove the header.
        const std::string line = value.empty() ? name + ";" : name + ": " + value;
        curl_slist* next = curl_slist_append(list.get(), line.c_str());
        if (!next) return {Failure::Network, 0, {}};
        (void)list.release();
        // curl_slist_append returns the list head, which is normally the pointer already owned. It
        // is released first, because reset would otherwise free the list it is about to own. On
        // failure the old list stays owned and is freed on return.
        list.reset(next);
    }
    // An entry with no value removes the "Expect: 100-continue" header that libcurl may add to
    // larger POSTs.
    if (curl_slist* next = curl_slist_append(list.get(), "Expect:")) {
        (void)list.release();
        list.reset(next);
    }
    Exchange ex;
    ex.curl = curl.get();
    ex.cap = request.body_cap;
    CURL* h = curl.get();
    curl_easy_setopt(h, CURLOPT_URL, request.url.c_str());
    if (request.method == "POST") {
        curl_easy_setopt(h, CURLOPT_POST, 1L);
        // libcurl does not copy this buffer, so request.body must stay unchanged until the
        // exchange ends. The explicit size lets it contain NUL bytes.
        curl_easy_setopt(h, CURLOPT_POSTFIELDS, request.body.data());
        curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
    } else {
        curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
    }
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, list.get());
    curl_easy_setopt(h, CURLOPT_USERAGENT, nullptr);
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
    // Keeps libcurl from using signals for timeouts, which matters when requests run on several
    // threads.
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(request.connect_timeout.count()));
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(request.total_timeout.count()));
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &ex);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &ex);
    const auto parsed = parse_url(request.url);
    use_environment_proxy(h, parsed && parsed->scheme == "https", parsed && is_local_endpoint(*parsed));

    curl_multi_add_handle(multi.get(), h);
    // A cancel that came before this registration found no handle to wake, but the loop tests the
    // flag before its first perform call.
    if (cancel) {
        std::lock_guard lock(cancel->mutex_);
        cancel->multi_ = multi.get();
    }
    CURLcode code = CURLE_OK;
    bool cancelled = false;
    for (;;) {
        if (cancel && cancel->cancelled()) {
            cancelled = true;
            break;
        }
        int running = 0;
        if (curl_multi_perform(multi.get(), &running) != CURLM_OK) {
            code = CURLE_FAILED_INIT;
            break;
        }
        if (running == 0) {
            int left = 0;
            // The transfer's own result arrives only as a message; curl_multi_perform reports just
            // the state of the multi handle.
            while (CURLMsg* message = curl_multi_info_read(multi.get(), &left)) {
                if (message->msg == CURLMSG_DONE) code = message->data.result;
            }
            break;
        }
        // Waits for socket activity for at most a second. A wake-up sent between the flag test and
        // this call still ends the wait at once.
        curl_multi_poll(multi.get(), nullptr, 0, 1000, nullptr);
    }
    // Must happen before the multi handle is destroyed, or a late cancel would wake a freed
    // handle.
    if (cancel) {
        std::lock_guard lock(cancel->mutex_);
        cancel->multi_ = nullptr;
    }
    curl_multi_remove_handle(multi.get(), h);
    if (cancelled) return {Failure::Cancelled, 0, {}};
    result.status = status_of(h);
    if (ex.oversize) return {Failure::Oversize, result.status, {}};
    const bool refused = ex.headers_done && (result.status < 200 || result.status > 299);
    // Failure stays None here, so callers must check the status as well: a 404 returns with status
    // 404 and an empty body.
    if (refused) return result;  // judged by its status alone, however its body ended
    // A 200 answer that breaks off midway is reported as Network with status 200, and the partial
    // body is dropped.
    if (code != CURLE_OK || !ex.headers_done) return {Failure::Network, result.status, {}};
    result.body = std::move(ex.body);
    return result;
}

}  // namespace qalo
