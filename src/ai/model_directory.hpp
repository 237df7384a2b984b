#pragma once
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "ai/provider.hpp"
#include "ai/url.hpp"

// A vendor's remote model directory: address checks, paged fetching and validation of
// every entry. Nothing here touches the database: the caller applies the complete list
// or nothing. Every failure is a CommandError whose text is shown as it is.
namespace qalo {

inline constexpr std::size_t directory_page_cap = 4 * 1024 * 1024;
inline constexpr std::size_t directory_page_limit = 50;

struct RemoteModelEntry {
    std::string model_id;
    std::optional<std::string> protocol;
    std::optional<std::string> endpoint_path;
    std::optional<std::string> model_type;
};

// The connection's models_endpoint, else the default address of a workspace-specific
// Aliyun host, else none.
std::optional<std::string> resolve_models_directory_url(const ProviderConnection& connection);

// The address resolved against the base URL; same origin, no credentials or fragment,
// a local host in isolated test mode.
ParsedUrl check_directory_url(const ParsedUrl& base, std::string_view address);

struct DirectoryPage {
    long status = 0;
    bool oversize = false;
    std::string body;
};

struct DirectoryFetchOptions {
    std::chrono::milliseconds timeout{30'000};
};

// Every page of the directory in order, or the first failure. Blocking; hold no lock.
std::vector<RemoteModelEntry> fetch_remote_model_directory(const ProviderConnection& connection,
                                                           std::string_view api_key,
                                                           const DirectoryFetchOptions& options = {});

// The validation of fetched pages, apart from the wire: `get` answers one page address.
class DirectoryReader {
public:
    DirectoryReader(const ProviderConnection& connection, ParsedUrl base);
    // Reads one page; returns the next page address or none at the end.
    std::optional<ParsedUrl> read_page(const ParsedUrl& address, const DirectoryPage& page);
    std::vector<RemoteModelEntry> take() { return std::move(entries_); }

private:
    std::optional<ParsedUrl> standard_paging(const Json& root, const ParsedUrl& address);
    std::optional<ParsedUrl> aliyun_paging(const Json& root, const ParsedUrl& address, std::size_t page_size_read);
    void check_total_at_end() const;

    const ProviderConnection& connection_;
    ParsedUrl base_;
    std::vector<RemoteModelEntry> entries_;
    std::unordered_set<std::string> seen_;
    std::optional<std::uint64_t> total_;
};

}  // namespace qalo
