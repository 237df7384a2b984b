#pragma once
#include <exception>
#include <string>
#include <type_traits>

#include "db/error.hpp"
#include "db/shared_connection.hpp"
#include "util/coded_error.hpp"
#include "util/command_error.hpp"
#include "util/log.hpp"

namespace qalo::commands {

// Runs a blocking body of a command or job: its refusals and database errors reach
// the caller with their codes and texts; anything else means the task itself was lost,
// which the caller names with its fixed message.
template <typename F>
auto run_blocking_task(std::string_view lost_message, F&& work) -> std::invoke_result_t<F> {
    try {
        return std::forward<F>(work)();
    } catch (const CommandError&) {
        throw;
    } catch (const Refusal&) {
        throw;
    } catch (const DbError& e) {
        throw CommandError(e);
    } catch (const DbNotInitialized& e) {
        throw CommandError(e.what());
    } catch (const std::exception& e) {
        log_line(std::string("[materials] task lost: ") + e.what());
        throw CommandError(std::string(lost_message));
    }
}

}  // namespace qalo::commands
