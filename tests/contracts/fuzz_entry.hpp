#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace qalo::testing {

// Every reader and contract parser over one input; none may crash or throw anything
// but its own refusal.
void fuzz_contracts_once(const std::uint8_t* data, std::size_t size);

// The seed inputs kept in tests/contracts/fuzz_corpus.
std::vector<std::string> read_fuzz_corpus(const std::string& directory);

}  // namespace qalo::testing
