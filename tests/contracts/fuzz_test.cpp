/*
 * Each round copies a seed from the corpus, applies a few random edits and hands the bytes to the
 * shared fuzz entry; the unedited seeds follow at the end. No result is compared, so a crash or an
 * escaped exception is what fails the test.
 */
#include <gtest/gtest.h>

#include <random>

#include "contracts/fuzz_entry.hpp"

namespace qalo::testing {
namespace {

// A fixed budget of seeded mutations over the corpus, through the same entry as the
// libFuzzer target (contracts_fuzz), so every test run repeats the same inputs.
TEST(ContractsFuzz, SeededMutationsNeverCrash) {
    const auto corpus = read_fuzz_corpus(QALO_FUZZ_CORPUS);
    // An empty corpus would make the modulo below divide by zero.
    ASSERT_FALSE(corpus.empty());
    const std::string tokens[] = {"{", "}", "[", "]", ",", ":", "\"", "null", "1e999", "9223372036854775808",
                                  "\"type\"", "```", "\n", "\xff", "\\ud800", "[[[[[[[[", "\u3000"};
    std::mt19937_64 random(20261215);
    for (int round = 0; round < 4000; ++round) {
        std::string input = corpus[random() % corpus.size()];
        // One to four edits per input, as the remainder is 0 to 3.
        for (int edits = 1 + static_cast<int>(random() % 4); edits > 0; --edits) {
            // The extra one lets the position equal the size, so inserts can append; erase and
            // overwrite skip that position.
            const std::size_t at = input.empty() ? 0 : random() % (input.size() + 1);
            switch (random() % 4) {
                case 0: input.insert(at, tokens[random() % std::size(tokens)]); break;
                case 1: if (at < input.size()) input.erase(at, 1 + random() % 8); break;
                case 2: if (at < input.size()) input[at] = static_cast<char>(random()); break;
                default: input.insert(at, input.substr(0, std::min<std::size_t>(input.size(), random() % 64))); break;
            }
        }
        fuzz_contracts_once(reinterpret_cast<const std::uint8_t*>(input.data()), input.size());
    }
    for (const std::string& seed : corpus) {
        fuzz_contracts_once(reinterpret_cast<const std::uint8_t*>(seed.data()), seed.size());
    }
}

}  // namespace
}  // namespace qalo::testing
