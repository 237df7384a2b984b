/*
 * Runs the message channel of a bound account: the QR login, a thread that polls for messages and
 * a thread that sends the replies. A login goes from begin_login through repeated poll_login calls
 * to confirm_login, which stores the token and the row and then calls start. receive_loop hands
 * each batch to handle_inbound_batch, starts the admitted jobs and queues the replies for
 * send_loop. mutex_ guards the shared state; generation_ rises with every stop, so work that let
 * go of the lock can tell that it is outdated. attach has to come before the calls that use host_.
 */
#include "weixin/runtime.hpp"

#include <atomic>
#include <deque>
#include <stop_token>
#include <thread>

#include <nlohmann/json.hpp>

#include "db/shared_connection.hpp"
#include "jobs/runner.hpp"
#include "platform/credentials.hpp"
#include "util/coded_error.hpp"
#include "util/ids.hpp"
#include "util/isolated_mode.hpp"
#include "util/json_reader.hpp"
#include "util/service.hpp"
#include "util/time.hpp"
#include "weixin/inbound.hpp"

namespace qalo::weixin {
namespace {

constexpr const char* isolated_refusal = "隔离测试环境不会连接真实微信账号";
constexpr const char* credential_unavailable = "微信凭据不可用，请重新扫码绑定";
constexpr const char* login_cancelled = "扫码已取消，请重新开始";
constexpr const char* no_pending_login = "请先获取二维码";
constexpr const char* bad_job_args = "后台任务参数无效，请从菜单重新提交。";
// Counted from the moment begin_login has its image ready, not from the last poll.
constexpr auto login_lifetime = std::chrono::seconds(300);
constexpr std::size_t reply_queue_capacity = 32;

void reject_isolated_test_mode() {
    if (isolated_test_mode()) throw WeixinError(isolated_refusal);
}

// A database step of the channel with its own two texts; the database's own stays out.
template <typename F>
auto with_weixin_db(SharedConnection& db, F&& closure) -> std::invoke_result_t<F, Connection&> {
    try {
        return db.with_db(std::forward<F>(closure));
    } catch (const WeixinError&) {
        // An error the closure raised itself already has its fixed text.
        throw;
    } catch (const DbNotInitialized&) {
        throw WeixinError("本地数据库尚未就绪");
    } catch (const DbError&) {
        throw WeixinError("微信入口的本地记录未能保存，请稍后重试");
    } catch (const Refusal&) {
        throw WeixinError("微信入口的本地记录未能保存，请稍后重试");
    }
}

// Keeps two cases apart: an empty result is returned for the caller to test, while a store that
// throws becomes a WeixinError.
std::optional<std::string> read_token(CredentialStore& store, const std::string& account) {
    reject_isolated_test_mode();
    try {
        return store.read(credential_service, account);
    } catch (const std::exception&) {
        throw WeixinError(credential_unavailable);
    }
}

void write_token(CredentialStore& store, const std::string& account, const std::string& token) {
    reject_isolated_test_mode();
    // Checked before the store is touched, so a token that is too long leaves the earlier entry as
    // it was.
    if (!token_fits_credential_store(token)) throw WeixinError(credential_unavailable);
    try {
        store.write(credential_service, account, token);
    } catch (const std::exception&) {
        throw WeixinError(credential_unavailable);
    }
}

void delete_credential(CredentialStore& store, const std::string& account) {
    reject_isolated_test_mode();
    try {
        store.remove(credential_service, account);
    } catch (const std::exception&) {
        throw WeixinError(credential_unavailable);
    }
}

Json status_json(const std::optional<WeixinBinding>& binding, const std::optional<BindingStatus>& status) {
    if (!binding || !status) {
        return Json{{"bound", false}, {"enabled", false}, {"connection_state", "unbound"}, {"last_received_at", nullptr}};
    }
    return Json{{"bound", true},
                {"enabled", binding->enabled},
                {"connection_state", status->connection_state},
                {"last_received_at", json_or_null(status->last_received_at)}};
}

// Doubles with each failure: 1 gives 2 s, 3 give 8 s, 5 give 32 s, and from 6 on 64 is cut to 60
// s. Capping the exponent first keeps the shift within 32 bits for a large count.
std::chrono::milliseconds backoff(std::uint32_t failures) {
    const std::uint32_t exponent = std::min<std::uint32_t>(failures, 6);
    return std::chrono::seconds(std::min<std::uint32_t>(1u << exponent, 60));
}

bool valid_verify_code(const std::string& code) {
    if (code.size() < 4 || code.size() > 12) return false;
    for (const char c : code) {
        if (c < '0' || c > '9') return false;
    }
    return true;
}

// qr_image is null unless given; only begin_login gives one.
Json login_view(std::string_view state, std::optional<std::string> qr_image = std::nullopt) {
    return Json{{"state", state}, {"qr_image", json_or_null(qr_image)}};
}

}  // namespace

// Counts UTF-16 units without converting, and expects valid UTF-8: continuation bytes add nothing,
// so a Latin letter, a Chinese character and an emoji make 1 + 1 + 2 = 4 units.
bool token_fits_credential_store(std::string_view token) {
    std::size_t units = 0;
    for (const char c : token) {
        const auto byte = static_cast<unsigned char>(c);
        if ((byte & 0xC0) != 0x80) units += byte >= 0xF0 ? 2 : 1;  // four-byte sequences are surrogate pairs
    }
    return units <= 1'280;
}

// One loop thread with the means to end it. The thread's own function holds a shared_ptr to its
// Task, so cancel and done stay valid while the loop runs. The loops set done as their last step.
struct WeixinRuntime::Task {
    std::jthread thread;
    HttpCancel cancel;
    std::atomic<bool> done{false};

    // Only asks and does not wait. The stop request ends the loop and its pauses; cancel is the
    // handle given to the running HTTP request, which does not see the stop token.
    void abort() {
        thread.request_stop();
        cancel.cancel();
    }
};

// Links the two loops under a mutex of its own, so send_loop never needs mutex_. The flags are
// named after the ends of the queue, not after the loops: sender_alive stands for receive_loop,
// which fills it, and receiver_alive for send_loop, which empties it.
struct WeixinRuntime::ReplyQueue {
    struct Item {
        std::string text;
        std::string context_token;
    };
    std::mutex mutex;
    std::deque<Item> items;
    bool sender_alive = true;
    bool receiver_alive = true;

    // receive_loop calls this with mutex_ held, so waiting for room would hold up the other calls
    // of the runtime. With 32 replies queued, the next one is lost.
    void offer(Item item) {
        std::lock_guard lock(mutex);
        if (!receiver_alive || items.size() >= reply_queue_capacity) return;  // dropped, never waited for
        items.push_back(std::move(item));
    }
};

WeixinRuntime::~WeixinRuntime() { shutdown(); }

void WeixinRuntime::attach(WeixinHost host) {
    std::lock_guard lock(mutex_);
    // The first host stays and later ones are ignored, because receive_loop reads host_ without
    // the lock.
    if (attached_) return;
    host_ = std::move(host);
    attached_ = true;
}

bool WeixinRuntime::attached() {
    std::lock_guard lock(mutex_);
    return attached_;
}

// Clients that exist already keep the transport they were built with; the change reaches only
// those built later.
void WeixinRuntime::use_transport(std::shared_ptr<WeixinTransport> transport) {
    std::lock_guard lock(mutex_);
    transport_ = std::move(transport);
}

void WeixinRuntime::use_steady_clock(std::function<std::chrono::steady_clock::time_point()> now) {
    std::lock_guard lock(mutex_);
    steady_now_ = std::move(now);
}

// Call with mutex_ held: the first use creates the transport and stores it.
std::shared_ptr<WeixinTransport> WeixinRuntime::transport() {
    if (!transport_) transport_ = make_curl_transport();
    return transport_;
}

// Call with mutex_ held, since use_steady_clock replaces the function under it.
std::chrono::steady_clock::time_point WeixinRuntime::steady_now() {
    return steady_now_ ? steady_now_() : std::chrono::steady_clock::now();
}

// Counts the tasks started since the last stop. A loop that ended by itself still counts, while a
// stopped one does not, even if its thread is still finishing.
std::size_t WeixinRuntime::running_tasks() {
    std::lock_guard lock(mutex_);
    return tasks_.size();
}

std::uint64_t WeixinRuntime::generation() {
    std::lock_guard lock(mutex_);
    return generation_;
}

// Call with mutex_ held. Raising generation_ makes outdated any request that is under way without
// the lock, and a pending login is dropped. Threads still at work are only told to end and parked
// in stopped_, for a later stop or shutdown to join.
void WeixinRuntime::stop_locked() {
    ++generation_;
    pending_login_.reset();
    for (auto& task : tasks_) {
        task->abort();
        stopped_.push_back(std::move(task));
    }
    tasks_.clear();
    // Tasks that have ended are joined at once; the rest end at their next step.
    std::erase_if(stopped_, [](const std::shared_ptr<Task>& task) {
        // A finished task is past its last step, so the join is short. The thread test is there
        // because receive_loop calls this on its own thread after an expired login, and a thread
        // cannot join itself.
        if (!task->done.load() || task->thread.get_id() == std::this_thread::get_id()) return false;
        task->thread.join();
        return true;
    });
}

void WeixinRuntime::stop() {
    std::lock_guard lock(mutex_);
    stop_locked();
}

// Joins after releasing mutex_: receive_loop may be waiting for that lock on its way out, and
// joining it with the lock held would block both for good. Swapping stopped_ out first leaves each
// thread with a single caller to join it.
void WeixinRuntime::shutdown() {
    std::vector<std::shared_ptr<Task>> stopped;
    {
        std::lock_guard lock(mutex_);
        stop_locked();
        stopped.swap(stopped_);
    }
    for (auto& task : stopped) {
        if (task->thread.joinable() && task->thread.get_id() != std::this_thread::get_id()) task->thread.join();
    }
}

// A caller that released the lock passes the generation it saw. If a stop or another start came in
// between, this call does nothing instead of undoing it. Without a value it restarts the channel.
void WeixinRuntime::start(std::optional<std::uint64_t> expected_generation) {
    if (isolated_test_mode()) return;  // never connects there
    std::unique_lock lock(mutex_);
    if (!attached_) return;
    if (expected_generation && *expected_generation != generation_) return;
    start_locked(lock);
}

// The unnamed parameter only shows that the caller holds mutex_.
void WeixinRuntime::start_locked(std::unique_lock<std::mutex>&) {
    // Ends the previous pair of loops and raises generation_, so the value captured further down
    // belongs to this start alone.
    stop_locked();
    SharedConnection& db = *host_.db;
    const auto binding = with_weixin_db(db, [](Connection& c) { return get_weixin_binding(c); });
    if (!binding || !binding->enabled) return;
    std::optional<WeixinClient> client;
    try {
        const auto token = read_token(*host_.credentials, binding->credential_ref);
        if (!token) {
            with_weixin_db(db, [](Connection& c) { mark_weixin_needs_login(c); });
            throw WeixinError(credential_unavailable);
        }
        client.emplace(binding->base_url, *token, transport());
        with_weixin_db(db, [](Connection& c) { update_weixin_connection_state(c, "connecting"); });
    } catch (const WeixinError& error) {
        // Nothing runs: the row must not go on saying it is connecting.
        if (error.what() != std::string_view(credential_unavailable)) {
            // A second failure is swallowed so that the caller gets the first one.
            try {
                db.with_db([](Connection& c) { disable_weixin_binding(c); });
            } catch (const std::exception&) {
            }
        }
        throw;
    }
    const std::uint64_t generation = generation_;
    auto queue = std::make_shared<ReplyQueue>();
    auto sender = std::make_shared<Task>();
    auto receiver = std::make_shared<Task>();
    // This loop gets copies and shared pointers but not the runtime itself, so it touches none of
    // the state under mutex_.
    sender->thread = std::jthread([sender, client = *client, owner = binding->owner_id, queue](std::stop_token stop) {
        send_loop(stop, sender, client, owner, queue);
    });
    tasks_.push_back(sender);
    // This loop does use the runtime, which is why the destructor joins it through shutdown.
    // mutex_ is still held here, so the loop cannot reach stop_locked before its Task is in
    // tasks_.
    receiver->thread = std::jthread([this, receiver, binding = *binding, client = *client, generation,
                                     queue](std::stop_token stop) {
        receive_loop(stop, receiver, binding, client, generation, queue);
    });
    tasks_.push_back(receiver);
}

// Sends one reply at a time until a stop is requested, or until the queue is empty and
// receive_loop has ended.
void WeixinRuntime::send_loop(std::stop_token stop, std::shared_ptr<Task> task, WeixinClient client, std::string owner_id,
                              std::shared_ptr<ReplyQueue> queue) {
    while (!stop.stop_requested()) {
        std::optional<ReplyQueue::Item> item;
        bool sender_alive = true;
        {
            // Item and flag are read under one lock, and the flag counts only when there was no
            // item. Replies queued before receive_loop ended are therefore still sent, unless a
            // stop is requested.
            std::lock_guard lock(queue->mutex);
            if (!queue->items.empty()) {
                item = std::move(queue->items.front());
                queue->items.pop_front();
            }
            sender_alive = queue->sender_alive;
        }
        if (item) {
            Json msg{{"from_user_id", ""},
                     {"to_user_id", owner_id},
                     {"client_id", "qalo-" + new_uuid_v4()},
                     {"message_type", 2},
                     {"message_state", 2},
                     {"context_token", item->context_token},
                     {"item_list", Json::array({Json{{"type", 1}, {"text_item", Json{{"text", item->text}}}}})}};
            // Sent once: whatever the outcome, the reply is finished.
            (void)client.request("ilink/bot/sendmessage", Json{{"msg", std::move(msg)}}, true, &task->cancel);
            continue;
        }
        if (!sender_alive) break;
        if (wait_or_stop(stop, std::chrono::milliseconds(150))) break;
    }
    {
        // Nothing empties the queue from here on, so offer discards what still comes.
        std::lock_guard lock(queue->mutex);
        queue->receiver_alive = false;
    }
    task->done.store(true);
}

// Each round sends its request without the lock, then takes mutex_ and compares the generation
// before it acts on the answer. After a stop the answer is thrown away: no batch is written and no
// job starts. The binding is a private copy whose cursor moves on with each stored batch.
void WeixinRuntime::receive_loop(std::stop_token stop, std::shared_ptr<Task> task, WeixinBinding binding, WeixinClient client,
                                 std::uint64_t generation, std::shared_ptr<ReplyQueue> queue) {
    std::uint32_t failures = 0;
    SharedConnection& db = *host_.db;
    // Showing the state is best effort: a database failure must not leave the loop, where it would
    // end the process.
    const auto set_state = [&db](std::string_view state) {
        try {
            db.with_db([state](Connection& c) { update_weixin_connection_state(c, state); });
        } catch (const std::exception&) {
        }
    };
    while (!stop.stop_requested() && !(host_.quit_requested && host_.quit_requested())) {
        const WeixinReply reply =
            client.request("ilink/bot/getupdates", Json{{"get_updates_buf", binding.cursor}}, true, &task->cancel);
        if (stop.stop_requested()) break;
        std::chrono::milliseconds delay{500};
        {
            std::lock_guard lock(mutex_);
            if (generation_ != generation) break;
            // Polling again cannot help until the user scans again, so the channel ends. Each step
            // has its own try, so a failed row update does not keep the token from being removed.
            if (reply.error == RequestError::LoginExpired) {
                try {
                    db.with_db([](Connection& c) { mark_weixin_needs_login(c); });
                } catch (const std::exception&) {
                }
                try {
                    delete_credential(*host_.credentials, binding.credential_ref);
                } catch (const std::exception&) {
                }
                if (host_.received) host_.received();
                // Also stops send_loop; replies still queued are not sent.
                stop_locked();
                break;
            }
            std::optional<std::vector<InboundReply>> replies;
            std::string cursor;
            if (reply.ok()) {
                const Json& body = reply.value;
                const auto msgs = body.find("msgs");
                const auto buf = body.find("get_updates_buf");
                // An absent or null member is a quiet poll and passes as an empty list or cursor.
                // A wrong type leaves replies unset and counts as a failure.
                const bool msgs_ok = msgs == body.end() || msgs->is_null() || msgs->is_array();
                const bool buf_ok = buf == body.end() || buf->is_null() || buf->is_string();
                if (msgs_ok && buf_ok) {
                    if (buf != body.end() && buf->is_string()) cursor = buf->get<std::string>();
                    const Json empty = Json::array();
                    const Json& list = msgs != body.end() && msgs->is_array() ? *msgs : empty;
                    try {
                        // If this throws, nothing of the batch is written and binding.cursor
                        // stays, so the next request asks from the same position again.
                        replies = db.with_db([&](Connection& c) {
                            return handle_inbound_batch(c, binding, list, cursor, unix_now());
                        });
                    } catch (const std::exception&) {
                    }
                }
            }
            if (!replies) {
                // Stops at the maximum, because wrapping to 0 would start the backoff afresh.
                if (failures < UINT32_MAX) ++failures;
                set_state("reconnecting");
                delay = backoff(failures);
            } else {
                // An empty cursor means the service sent none; overwriting would lose the
                // position.
                if (!cursor.empty()) binding.cursor = cursor;
                failures = 0;
                set_state("connected");
                for (InboundReply& r : *replies) {
                    // The job row was written by the batch above. A message without a context
                    // token still gets its job started, just no reply.
                    if (r.job) start_admitted_job(*r.job);
                    if (!r.context_token.empty()) queue->offer({r.text, r.context_token});
                }
                // Called with mutex_ held, so the callback must not call back into the methods
                // here that lock it.
                if (!replies->empty() && host_.received) host_.received();
            }
        }
        if (wait_or_stop(stop, delay)) break;
    }
    {
        std::lock_guard lock(queue->mutex);
        // Lets send_loop finish once the queue is empty.
        queue->sender_alive = false;
    }
    task->done.store(true);
}

// The job's row exists already. If its arguments cannot be parsed or spawning fails, the row is
// finished with an error, so it does not stay open with nothing working on it.
void WeixinRuntime::start_admitted_job(const AiJob& job) {
    try {
        Json args = parse_outside_json(job.args_json);
        host_.jobs->spawn(parse_job_request(Json{{"command", job.command}, {"args", std::move(args)}}), job.id);
    } catch (const std::exception&) {
        try {
            host_.db->with_db([&](Connection& c) { finish_ai_job(c, job.id, UserFailure{{}, {}, bad_job_args}, unix_now()); });
        } catch (const std::exception&) {
        }
    }
}

Json WeixinRuntime::status() {
    SharedConnection* db = nullptr;
    {
        std::lock_guard lock(mutex_);
        db = host_.db;
    }
    // Runs after mutex_ is released, so a slow query does not hold up the loops. The connection
    // state is read only when there is a binding.
    return with_weixin_db(*db, [](Connection& c) {
        const auto binding = get_weixin_binding(c);
        return status_json(binding, binding ? get_weixin_status(c) : std::nullopt);
    });
}

Json WeixinRuntime::set_enabled(bool enabled) {
    std::uint64_t generation = 0;
    {
        std::lock_guard lock(mutex_);
        // Comes first in both directions, so the channel stays stopped even if a later step
        // throws.
        stop_locked();
        SharedConnection& db = *host_.db;
        const auto binding = with_weixin_db(db, [](Connection& c) { return get_weixin_binding(c); });
        if (!binding) throw WeixinError("请先扫码绑定微信");
        if (enabled) {
            reject_isolated_test_mode();
            // Enabling needs a stored token; without one the row is left unchanged.
            if (!read_token(*host_.credentials, binding->credential_ref)) throw WeixinError(credential_unavailable);
        }
        with_weixin_db(db, [enabled](Connection& c) { update_weixin_enabled(c, enabled); });
        generation = generation_;
    }
    // start locks mutex_ itself, so it is called after the block. The generation turns it into
    // nothing if another stop got in between.
    if (enabled) start(generation);
    return status();
}

Json WeixinRuntime::unlink() {
    {
        std::lock_guard lock(mutex_);
        stop_locked();
        SharedConnection& db = *host_.db;
        const auto binding = with_weixin_db(db, [](Connection& c) { return get_weixin_binding(c); });
        if (binding) {
            // The row names the credential, so it goes last: if removing the credential throws,
            // the reference is still there for another try.
            with_weixin_db(db, [](Connection& c) { disable_weixin_binding(c); });
            delete_credential(*host_.credentials, binding->credential_ref);
            // Repeatable: a second unlink finds the credential gone and deletes the row.
            with_weixin_db(db, [](Connection& c) { delete_weixin_binding(c); });
        }
    }
    return status();
}

// Ends the running channel and disables the existing binding before the service is asked, so a
// login that fails or is given up leaves the channel off.
Json WeixinRuntime::begin_login() {
    reject_isolated_test_mode();
    std::uint64_t generation = 0;
    std::shared_ptr<WeixinTransport> via;
    {
        std::lock_guard lock(mutex_);
        stop_locked();
        with_weixin_db(*host_.db, [](Connection& c) { disable_weixin_binding(c); });
        generation = generation_;
        via = transport();
    }
    // The request runs without the lock, so stop and status need not wait for it. No token exists
    // yet, hence the empty one.
    const WeixinClient client(default_origin, std::nullopt, via);
    const WeixinReply reply =
        client.request("ilink/bot/get_bot_qrcode?bot_type=3", Json{{"local_token_list", Json::array()}}, false);
    if (!reply.ok()) throw WeixinError("微信扫码服务暂时不可用，请稍后重试");
    const auto ticket = reply.value.find("qrcode");
    const auto content = reply.value.find("qrcode_img_content");
    if (ticket == reply.value.end() || !ticket->is_string() || ticket->get_ref<const std::string&>().empty() ||
        ticket->get_ref<const std::string&>().size() > 4'096 || content == reply.value.end() || !content->is_string()) {
        throw WeixinError("微信未返回有效二维码，请重试");
    }
    // Throws before pending_login_ is set, so a ticket whose code cannot be drawn leaves no login
    // behind.
    std::string image = render_qr_data_url(content->get_ref<const std::string&>());
    std::lock_guard lock(mutex_);
    // A stop or a newer begin_login during the request raised the generation; storing this ticket
    // would revive a cancelled login or replace the newer one.
    if (generation_ != generation) throw WeixinError(login_cancelled);
    pending_login_ = PendingLogin{ticket->get<std::string>(), std::string(default_origin), std::nullopt, steady_now(), false};
    return login_view("wait", std::move(image));
}

// Copies the pending login under the lock, asks the service without it, then locks again and
// checks that the login is still the same before it applies the answer.
Json WeixinRuntime::poll_login() {
    reject_isolated_test_mode();
    std::uint64_t generation = 0;
    PendingLogin copy;
    std::shared_ptr<WeixinTransport> via;
    {
        std::lock_guard lock(mutex_);
        if (!pending_login_) throw WeixinError(no_pending_login);
        if (steady_now() - pending_login_->started > login_lifetime) {
            pending_login_.reset();
            return login_view("expired");
        }
        // A poll that overlaps another answers "wait" at once and sends no second request.
        if (pending_login_->polling) return login_view("wait");
        pending_login_->polling = true;
        generation = generation_;
        copy = *pending_login_;
        via = transport();
    }
    std::optional<WeixinReply> reply;
    try {
        const WeixinClient client(copy.base_url, std::nullopt, via);
        reply = client.query_qr_status(copy.qrcode, copy.verify_code);
    } catch (const WeixinError&) {
        std::lock_guard lock(mutex_);
        // With the flag left set, later calls would answer "wait" until the login expires. The
        // generation test keeps this from touching a login begun in the meantime.
        if (pending_login_ && generation_ == generation) pending_login_->polling = false;
        throw;
    }
    std::unique_lock lock(mutex_);
    if (generation_ != generation) throw WeixinError(login_cancelled);
    if (!pending_login_) throw WeixinError("扫码已取消");
    PendingLogin& pending = *pending_login_;
    pending.polling = false;
    // Tested again because the time may have run out during the request.
    if (steady_now() - pending.started > login_lifetime) {
        pending_login_.reset();
        return login_view("expired");
    }
    // A failed query does not end the login; the next poll asks again.
    if (!reply->ok()) return login_view("wait");
    const Json& body = reply->value;
    const auto status_it = body.find("status");
    // A missing or non-text status becomes empty and ends at the throw below.
    const std::string status =
        status_it != body.end() && status_it->is_string() ? status_it->get<std::string>() : std::string();
    if (status == "wait") return login_view("wait");
    if (status == "scaned") {
        pending.verify_code.reset();
        return login_view("scaned");
    }
    if (status == "scaned_but_redirect") {
        const auto host = body.find("redirect_host");
        if (host == body.end() || !host->is_string()) throw WeixinError("微信返回的连接地址无效");
        // The host passes the same check as any other address, and if it is refused the old one
        // stays. Later polls go to the new address with the same ticket and the same start time.
        pending.base_url = check_weixin_base_url("https://" + host->get<std::string>());
        return login_view("scaned");
    }
    if (status == "need_verifycode") {
        // Drops only the code this request carried. If 1234 was sent and submit_verify_code stored
        // 5678 meanwhile, 5678 stays for the next poll.
        if (pending.verify_code == copy.verify_code) pending.verify_code.reset();
        return login_view("need_verifycode");
    }
    if (status == "verify_code_blocked" || status == "binded_redirect" || status == "expired") {
        pending_login_.reset();
        return login_view(status);
    }
    if (status == "confirmed") return confirm_login(lock, body, generation);
    throw WeixinError("微信返回了未支持的扫码状态，请重新扫码");
}

// Entered with the lock held and the generation just compared. The reply is parsed before anything
// is written, so an incomplete one changes neither the store nor the row.
Json WeixinRuntime::confirm_login(std::unique_lock<std::mutex>& lock, const Json& reply, std::uint64_t generation) {
    const ConfirmedLogin login = parse_confirmed_login(reply, pending_login_->base_url);
    SharedConnection& db = *host_.db;
    CredentialStore& store = *host_.credentials;
    const auto existing = with_weixin_db(db, [](Connection& c) { return get_weixin_binding(c); });
    // Reusing the account of an existing binding overwrites its old token instead of leaving it
    // behind under another name.
    const std::string account = existing ? existing->credential_ref : "weixin-" + new_uuid_v4();
    // Has to be read before the write, since the way back below needs it.
    const std::optional<std::string> old_token = read_token(store, account);
    // The token goes in before the row, so a saved row does not name a token that failed to be
    // stored.
    write_token(store, account, login.bot_token);
    try {
        with_weixin_db(db, [&](Connection& c) {
            save_weixin_binding(c, {login.bot_id, login.owner_id, login.base_url, account, unix_now()});
        });
    } catch (const WeixinError&) {
        // The row still names the old token: put it back.
        try {
            // Without an old token, the entry just written is removed again. A failure here is
            // swallowed, and the caller gets the database error.
            if (old_token) {
                store.write(credential_service, account, *old_token);
            } else {
                store.remove(credential_service, account);
            }
        } catch (const std::exception&) {
        }
        throw;
    }
    pending_login_.reset();
    // start takes mutex_ itself, so the lock has to go first; a stop that slips in now changes the
    // generation, and start then does nothing.
    lock.unlock();
    start(generation);
    return login_view("confirmed");
}

void WeixinRuntime::submit_verify_code(const std::string& code) {
    if (!valid_verify_code(code)) throw WeixinError("请输入手机显示的数字验证码");
    std::lock_guard lock(mutex_);
    if (!pending_login_) throw WeixinError(no_pending_login);
    // Only stores the code; the next poll_login sends it.
    pending_login_->verify_code = code;
}

}  // namespace qalo::weixin
