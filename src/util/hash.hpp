#pragma once
#include <string>
#include <string_view>

namespace qalo {

// SHA-256 of the bytes as 64 lower-case hexadecimal digits.
std::string sha256_hex(std::string_view bytes);

// The same digest over bytes given piece by piece, for inputs too large to join.
class Sha256Stream {
public:
    Sha256Stream();
    ~Sha256Stream();
    Sha256Stream(const Sha256Stream&) = delete;
    Sha256Stream& operator=(const Sha256Stream&) = delete;

    void update(std::string_view bytes);
    std::string hex();

private:
    void* context_;
};

}  // namespace qalo
