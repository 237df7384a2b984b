/*
 * Appends record texts to a temporary file as they arrive and later hands them back sorted, by
 * sorting the entries in memory and not the bytes. add and add_head note each text's offset,
 * know_uid gathers uids, and finish sorts the entries and turns waiting references into the tail
 * that follows each head. After finish, rewind must come before the first next or append_next,
 * since reading goes past the stdio buffer straight to the file. clear empties everything for
 * another filling.
 */
#include "sync/record_spool.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>
#include <thread>
#include <iterator>

#include "db/capture_triggers.hpp"
#include "sync/references.hpp"
#include "sync/registry.hpp"
#include "sync/sync_error.hpp"
#include "util/batch_preparer.hpp"
#include "util/os_error.hpp"

namespace qalo {
namespace {

constexpr std::size_t buffer_size = 1 << 20;
// Eight windows of 1 MiB keep at most 8 MiB of the file in memory while reading back.
constexpr std::size_t window_size = 1 << 20;
constexpr std::size_t window_count = 8;

// pread may return less than asked, so it is repeated from where it stopped; an interrupted call
// is retried and an early end of file is an error. It leaves the file position alone, so reading
// does not disturb where the next write goes.
void pread_all(std::FILE* file, std::uint64_t offset, char* out, std::size_t size) {
    for (std::size_t done = 0; done < size;) {
        const ssize_t n = ::pread(fileno(file), out + done, size - done, static_cast<off_t>(offset + done));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) throw SyncError(sync_code::state_write, "temporary record file cut short");
        done += static_cast<std::size_t>(n);
    }
}

}  // namespace

RecordSpool::RecordSpool() : file_(std::tmpfile()), buffer_(std::make_unique<char[]>(buffer_size)) {
    if (!file_) throw SyncError(sync_code::state_write, os_error_text(errno));
    // Records pass through in megabytes, not in the default few kilobytes per call.
    std::setvbuf(file_, buffer_.get(), _IOFBF, buffer_size);
}

// The body runs before the members are destroyed, so buffer_ still exists when fclose flushes into
// the file. Closing also deletes a tmpfile.
RecordSpool::~RecordSpool() { std::fclose(file_); }

// written_ is the offset at which the next text will start, so it moves on only after a full
// write.
void RecordSpool::write(std::string_view text) {
    if (std::fwrite(text.data(), 1, text.size(), file_) != text.size()) {
        throw SyncError(sync_code::state_write, os_error_text(errno));
    }
    written_ += text.size();
}

void RecordSpool::add(std::string_view table, std::string_view key, std::string_view text) {
    const SyncTableSpec* spec = find_table_spec(table);
    if (!spec) throw_sync(sync_code::table_unsupported, "同步状态包含未知数据类型");
    // The entry takes written_ before the text is written: after a first record of 100 bytes the
    // second gets offset 100. The table name is the registry's view, which does not depend on the
    // caller's string.
    entries_.push_back({spec->table, std::string(key), written_, text.size(), false, 0, 0, {}});
    write(text);
}

std::vector<RecordSpool::WaitingRef> RecordSpool::waiting_refs(const SyncTableSpec& spec, const Json& row) {
    // Each reference stands for its target until finish().
    std::vector<std::pair<std::string_view, std::string>> targets;
    // collect_row_refs expects a uid, so it is given the target's index as text: the second target
    // gets "1", and targets[1] is fetched again below. A table outside the registry yields nothing
    // and its reference is dropped.
    const RecordRefs refs = collect_row_refs(spec, row, [&](std::string_view table, std::string_view target) {
        const SyncTableSpec* target_spec = find_table_spec(table);
        if (!target_spec) return std::optional<std::string>();
        targets.emplace_back(target_spec->table, std::string(target));
        return std::optional<std::string>(std::to_string(targets.size() - 1));
    });
    std::vector<WaitingRef> out;
    out.reserve(refs.size());
    for (const auto& [name, index] : refs) {
        // Each index was handed out once, so its key can be moved out.
        auto& [table, target] = targets[std::stoul(index)];
        out.push_back({name, table, std::move(target)});
    }
    return out;
}

void RecordSpool::add_head(const SyncTableSpec& spec, std::string_view key, std::string_view head,
                           std::vector<WaitingRef>&& refs) {
    // The range is taken before the references are appended: with 5 in refs_ and 2 new ones it is
    // [5, 7). Being indexes, it survives both growth of refs_ and the sorting of entries_.
    Entry entry{spec.table, std::string(key), written_, head.size(), true, refs_.size(), refs_.size() + refs.size(), {}};
    std::move(refs.begin(), refs.end(), std::back_inserter(refs_));
    entries_.push_back(std::move(entry));
    write(head);
}

// Duplicates are not checked. If a row is given two uids, the sort in finish puts the smaller
// first and the lookup finds that one.
void RecordSpool::know_uid(std::string_view table, std::string_view key, std::string_view uid) {
    uids_.emplace_back(sync_row_id(table, key), std::string(uid));
}

void RecordSpool::finish(
    const std::function<std::optional<std::string>(std::string_view, std::string_view)>& find_uid) {
    // The two sorts run side by side; then the tails are made on helpers, in key order, and a
    // record naming a row the fold did not version looks its target up here.
    std::thread uid_sort;
    // Without a thread to spare the same sort runs here, just later.
    try {
        uid_sort = std::thread([this] { std::sort(uids_.begin(), uids_.end()); });
    } catch (const std::system_error&) {
        std::sort(uids_.begin(), uids_.end());
    }
    std::sort(entries_.begin(), entries_.end(), [](const Entry& a, const Entry& b) {
        return a.table != b.table ? a.table < b.table : a.key < b.key;
    });
    // known_uid searches uids_ by halves, so the sort must be over before the first lookup.
    if (uid_sort.joinable()) uid_sort.join();
    const auto known_uid = [&](std::string_view table, std::string_view key) -> const std::string* {
        const std::string id = sync_row_id(table, key);
        const auto it = std::lower_bound(uids_.begin(), uids_.end(), id,
                                         [](const auto& known, const std::string& wanted) { return known.first < wanted; });
        return it != uids_.end() && it->first == id ? &it->second : nullptr;
    };
    // One char per entry, not vector<bool>: helpers set neighbouring elements at the same time,
    // and packed bits would share a byte.
    std::vector<char> looked_up(entries_.size(), 0);
    // Makes the tail of one head; whole records have none. On a helper, the first unknown target
    // gives up the whole tail, and this thread makes it again from the start with find_uid
    // allowed.
    const auto tail_of = [&](std::size_t i, bool may_look_up) {
        Entry& entry = entries_[i];
        if (!entry.head) return;
        RecordRefs refs;
        for (std::size_t r = entry.refs_begin; r < entry.refs_end; ++r) {
            if (const std::string* uid = known_uid(refs_[r].table, refs_[r].key)) {
                refs.emplace(refs_[r].name, *uid);
            } else if (!may_look_up) {
                looked_up[i] = 1;  // on this thread, below
                return;
            } else if (auto found = find_uid(refs_[r].table, refs_[r].key)) {
                refs.emplace(refs_[r].name, std::move(*found));
            }
        }
        entry.tail = record_tail(refs);
    };
    {
        BatchPreparer preparer(spare_cores(3));
        const auto tails = preparer.start(entries_.size(), [&](std::size_t i, std::size_t) {
            try {
                tail_of(i, false);
            } catch (...) {
                looked_up[i] = 1;  // made again here, where a failure can be thrown
            }
        }, 1024);
        // looked_up[i] may be read only after the wait for i. find_uid is thus called on this
        // thread alone, one record after another.
        for (std::size_t i = 0; i < entries_.size(); ++i) {
            preparer.wait(i);
            if (looked_up[i]) tail_of(i, true);
        }
    }
    // The entries keep their ranges into refs_, so finish is to run once per filling, after the
    // last add_head and know_uid.
    refs_ = {};
    uids_ = {};
}

void RecordSpool::clear() {
    entries_.clear();
    refs_.clear();
    uids_.clear();
    // The flush comes first, or buffered bytes would reach the file after it was cut. The seek is
    // needed because truncating does not move the position, and the next write would leave a gap
    // of zeros before it.
    if (std::fflush(file_) != 0 || ::ftruncate(fileno(file_), 0) != 0 || std::fseek(file_, 0, SEEK_SET) != 0) {
        throw SyncError(sync_code::state_write, os_error_text(errno));
    }
    written_ = 0;
    windows_.clear();
}

std::uint64_t RecordSpool::joined_size() const {
    std::uint64_t bytes = 0;
    for (std::size_t i = 0; i < entries_.size(); ++i) bytes += length(i);
    // Lengths 10, 20 and 5 give 35 plus 2 commas, 37. The empty case is split off because size() -
    // 1 would wrap around. Tails count, so the sum is final only after finish.
    return bytes + (entries_.empty() ? 0 : entries_.size() - 1);
}

void RecordSpool::rewind() {
    // Text still in the stdio buffer is invisible to pread.
    if (std::fflush(file_) != 0) throw SyncError(sync_code::state_write, os_error_text(errno));
    windows_.clear();  // the file may have grown or been emptied since
    next_ = 0;
}

void RecordSpool::read_at(std::uint64_t offset, std::size_t size, std::string& out) {
    if (offset + size > written_) throw SyncError(sync_code::state_write, "temporary record file cut short");
    // A record larger than a window is read directly into `out`, leaving the windows as they are.
    if (size > window_size) {
        const std::size_t start = out.size();
        out.resize(start + size);
        pread_all(file_, offset, out.data() + start, size);
        return;
    }
    ++reads_;
    for (Window& window : windows_) {
        // The whole range must lie in one window. A record that runs over a window's end is read
        // again through a window that starts at it.
        if (offset >= window.offset && offset + size <= window.offset + window.bytes.size()) {
            window.used = reads_;
            out.append(window.bytes, static_cast<std::size_t>(offset - window.offset), size);
            return;
        }
    }
    // A new window has used = 0 while reads_ is at least 1 here, so the search below picks it.
    // Once all eight exist, it picks the one unused for longest.
    if (windows_.size() < window_count) windows_.emplace_back();
    Window& window = *std::min_element(windows_.begin(), windows_.end(),
                                       [](const Window& a, const Window& b) { return a.used < b.used; });
    window.offset = offset;
    // Near the end of the file the window is shorter: with 300 bytes left it holds 300. The checks
    // above ensure that the record still fits.
    window.bytes.resize(static_cast<std::size_t>(std::min<std::uint64_t>(window_size, written_ - offset)));
    pread_all(file_, offset, window.bytes.data(), window.bytes.size());
    window.used = reads_;
    out.append(window.bytes, 0, size);
}

std::string RecordSpool::next() {
    std::string text;
    if (next_ < entries_.size()) text.reserve(length(next_));
    append_next(text);
    return text;
}

// Appends without clearing `out`, so a caller can join records in one string. Past the last entry,
// at() throws.
void RecordSpool::append_next(std::string& out) {
    const Entry& entry = entries_.at(next_++);
    read_at(entry.offset, entry.size, out);
    out += entry.tail;
}

}  // namespace qalo
