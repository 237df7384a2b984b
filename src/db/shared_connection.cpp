#include "db/shared_connection.hpp"

#include <sqlite3.h>

#include "db/read_mapping.hpp"

namespace qalo {
namespace {

struct Reader {
    std::uint64_t owner = 0;  // the instance's number: a later one may reuse its address
    std::uint64_t generation = 0;
    std::optional<Connection> connection;
    bool active = false;  // inside as_reader
};

thread_local Reader reader;

// Guards path_ besides mutex_ (which writes it): a reader opening its connection reads
// the path while a long closure may hold the connection's lock.
std::mutex path_mutex;

}  // namespace

void SharedConnection::set_db(Connection connection) {
    std::filesystem::path path = connection.main_file().value_or(std::filesystem::path());
    std::lock_guard lock(mutex_);
    connection_.reset();
    connection_.emplace(std::move(connection));
    std::lock_guard path_lock(path_mutex);
    path_ = std::move(path);
    generation_.fetch_add(generation_.load() % 2 == 0 ? 1 : 2);
}

std::optional<Connection> SharedConnection::take_db() {
    std::lock_guard lock(mutex_);
    std::optional<Connection> out = std::move(connection_);
    connection_.reset();
    std::lock_guard path_lock(path_mutex);
    path_.clear();
    if (generation_.load() % 2 == 1) generation_.fetch_add(1);
    return out;
}

void SharedConnection::as_reader(const std::function<void()>& work) {
    struct Active {
        explicit Active(Reader& r) : r_(r) { r_.active = true; }
        ~Active() { r_.active = false; }
        Reader& r_;
    };
    const Active active(reader);
    const std::uint64_t generation = generation_.load();
    if (reader.owner != instance_ || reader.generation != generation) {
        reader.connection.reset();
        reader.owner = instance_;
        reader.generation = generation;
        std::filesystem::path path;
        {
            std::lock_guard lock(path_mutex);
            path = path_;
        }
        // An in-memory or temporary database has no file a second connection could share.
        if (!path.empty()) {
            try {
                Connection opened = open_database(path);
                opened.execute_batch("PRAGMA query_only = ON");
                opened.execute_batch(read_mapping_pragma);
                reader.connection.emplace(std::move(opened));
            } catch (const DbError&) {
            }
        }
    }
    // One snapshot for the whole call (every read command reads one state): a writer's
    // commit between two of its queries would otherwise answer a state that never existed.
    std::optional<ReadSnapshot> snapshot;
    if (reader.connection) snapshot.emplace(*reader.connection);
    work();
}

Connection* SharedConnection::thread_reader() {
    // A connection taken out or replaced since the reader opened: the shared path answers.
    if (!reader.active || reader.owner != instance_ || !reader.connection || generation_.load() != reader.generation) {
        return nullptr;
    }
    return &*reader.connection;
}

}  // namespace qalo
