#pragma once
#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sync/formats.hpp"

namespace qalo {

struct SyncTableSpec;

// The record texts of one export in a temporary file, their places in memory: a state of
// 128 MiB is written and read back in order, never held whole. Records arrive in the order
// the fold meets them and are read back in (table, key) byte order.
class RecordSpool {
public:
    RecordSpool();
    RecordSpool(const RecordSpool&) = delete;
    RecordSpool& operator=(const RecordSpool&) = delete;
    ~RecordSpool();

    // A whole record of a registered table.
    void add(std::string_view table, std::string_view key, std::string_view text);
    // A reference of a row that waits for its target's uid: the member and the target row.
    struct WaitingRef {
        std::string name;
        std::string_view table;  // the registry's name
        std::string key;
    };
    // The references of a row, to be resolved at finish().
    static std::vector<WaitingRef> waiting_refs(const SyncTableSpec& spec, const Json& row);
    // A record whose references wait for every uid the fold makes: its text before them
    // (record_head) and the references (waiting_refs of its row).
    void add_head(const SyncTableSpec& spec, std::string_view key, std::string_view head, std::vector<WaitingRef>&& refs);
    // The uid of a row, as the fold learns it.
    void know_uid(std::string_view table, std::string_view key, std::string_view uid);
    // Every record added: sorted into (table, key) order, the waiting references resolved
    // through the uids learnt or else `find_uid`; a target with no uid is left out.
    void finish(const std::function<std::optional<std::string>(std::string_view, std::string_view)>& find_uid);
    void clear();

    std::size_t size() const { return entries_.size(); }
    std::size_t length(std::size_t i) const { return entries_[i].size + entries_[i].tail.size(); }
    // The records joined by "," as a state file or chunk lists them.
    std::uint64_t joined_size() const;

    // Reading back from the first record on.
    void rewind();
    std::string next();
    void append_next(std::string& out);

private:
    struct Entry {
        std::string_view table;  // the registry's name
        std::string key;
        std::uint64_t offset = 0;
        std::size_t size = 0;
        bool head = false;                         // the references follow at finish()
        std::size_t refs_begin = 0, refs_end = 0;  // waiting references
        std::string tail;                          // what follows the text in the file
    };
    void write(std::string_view text);
    // The spool's bytes at [offset, offset + size), read through the windows below.
    void read_at(std::uint64_t offset, std::size_t size, std::string& out);

    // Records come back in key order, not in the order they were written, but the places
    // they are read from advance in a few runs at once (keys as text visit the integers of
    // each length in order). A few windows of the file serve them with one read each
    // instead of one read per record.
    struct Window {
        std::uint64_t offset = 0;
        std::string bytes;
        std::uint64_t used = 0;
    };
    std::vector<Window> windows_;
    std::uint64_t reads_ = 0;

    std::FILE* file_;
    std::unique_ptr<char[]> buffer_;
    std::uint64_t written_ = 0;
    std::vector<Entry> entries_;
    std::vector<WaitingRef> refs_;
    std::vector<std::pair<std::string, std::string>> uids_;  // (table and key, uid), sorted at finish
    std::size_t next_ = 0;
};

}  // namespace qalo
