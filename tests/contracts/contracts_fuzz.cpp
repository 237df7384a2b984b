// libFuzzer target: clang++ with -fsanitize=fuzzer,address (configure with -DQALO_FUZZ=ON).
#include "contracts/fuzz_entry.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    qalo::testing::fuzz_contracts_once(data, size);
    return 0;
}
