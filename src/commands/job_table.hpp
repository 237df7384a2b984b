#pragma once
#include <span>

#include "jobs/runner.hpp"

namespace qalo::commands {

// Every job kind with its body, or with what it still waits for.
std::span<const JobSpec> job_table();

}  // namespace qalo::commands
