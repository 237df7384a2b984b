#pragma once
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "util/json.hpp"

namespace qalo {

class Connection;
class Statement;

// The tables whose row changes a confirmation records, in trigger order.
std::span<const std::string_view> captured_tables();

struct CapturedColumn {
    std::string name;
    bool key = false;
};

// The table's columns in declared order; a table outside the captured ones fails with
// "撤销记录的实体类型无效" before any SQL runs.
std::vector<CapturedColumn> captured_table_columns(Connection& connection, std::string_view table);

std::string quote_sql_identifier(std::string_view name);

enum class RowColumns { all, key };
// json_object(...) over the columns with the prefix ("NEW.", "OLD." or none). Reals are
// written with 17 significant digits so that they read back as the same number.
std::string capture_row_json_expr(std::span<const CapturedColumn> columns, std::string_view prefix, RowColumns which);

// Binds a JSON value the way a stored row state is written back.
void bind_json_to_sql_value(Statement& statement, int index, const Json& value);

// One changed row: its state before the confirmation (null: inserted) and at its end
// (null: deleted). Members of key, before and after are written in byte order.
struct Change {
    std::string table;
    Json key;
    Json before;
    Json after;
};

std::string changes_to_json_text(const std::vector<Change>& changes);

// The statement `head` + " WHERE " + one condition per key member (ascending names),
// its values bound.
Statement prepare_by_key(Connection& connection, std::string_view head, const Json& key);

// Which reading of a row it is: its state after a confirmation, or before an undo.
enum class RowReading { after_change, before_undo };

// The state of one row now, read with the same expression the capture uses; null when
// the row is absent. `key` holds the key columns and their values. A row that does not
// read is refused, worded by `reading`.
Json read_current_row(Connection& connection, std::string_view table, std::span<const CapturedColumn> columns,
                      const Json& key, RowReading reading);

// The capture of one confirmation: the temporary table and its triggers exist from the
// constructor to drain() or, on every other path, to the destructor. The transaction
// must be open before and stay open after.
class ChangeCapture {
public:
    explicit ChangeCapture(Connection& connection);
    ChangeCapture(const ChangeCapture&) = delete;
    ChangeCapture& operator=(const ChangeCapture&) = delete;
    ~ChangeCapture();

    // The coalesced changes in order of first touch; the capture objects are dropped.
    std::vector<Change> drain();

private:
    void drop_objects();

    Connection& connection_;
    bool installed_ = false;
};

}  // namespace qalo
