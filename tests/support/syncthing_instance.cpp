/*
 * Runs a real syncthing process for a test and drives it over its REST API. The constructor
 * generates keys with a short-lived process, reads the device id back from the generated
 * configuration and reserves two ports. Starting an instance writes a configuration that names the
 * peer's id and listening port, so both instances must be constructed before either is started.
 * Callers then wait until the API serves; the queries after that are blocking requests that throw
 * on a status other than 200. The destructor kills the process and reaps it.
 */
#include "support/syncthing_instance.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <mutex>
#include <regex>
#include <set>
#include <sstream>
#include <stdexcept>

#include "support/eventually.hpp"
#include "support/ipc_client.hpp"
#include "support/running_program.hpp"

namespace qalo::testing {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Syncthing matches shared folders by id, so both sides must write the same one; the REST queries
// name the folder by it too.
constexpr const char* kFolder = "qalo";

// A file that cannot be opened reads as an empty string, not as an error.
std::string slurp_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// A port nothing listens on now; never the same one twice in this process.
std::uint16_t free_loopback_port() {
    // The probe socket is closed before the port is used, so the kernel may offer the same port
    // again; this set turns such a repeat into another attempt.
    static std::mutex mutex;
    static std::set<std::uint16_t> handed_out;
    std::lock_guard lock(mutex);
    for (int attempt = 0; attempt < 100; ++attempt) {
        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t size = sizeof address;
        std::uint16_t port = 0;
        // The address still has port 0, which lets the kernel choose a free port; getsockname then
        // reads the choice back. A failure leaves `port` at 0 and uses up one attempt.
        if (::bind(fd, reinterpret_cast<sockaddr*>(&address), size) == 0 &&
            ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) == 0) {
            port = ntohs(address.sin_port);
        }
        ::close(fd);
        if (port != 0 && handed_out.insert(port).second) return port;
    }
    throw std::runtime_error("no free loopback port");
}

// spawn_process passes exactly this list, so nothing of the test's own environment reaches
// syncthing.
std::vector<std::string> environment_for(const fs::path& home) {
    // STMONITORED: no monitor process, whose child would outlive a kill of the one started.
    // STTRACE=model: the log tells why a pull failed.
    return {"HOME=" + home.string(), "PATH=/usr/bin:/bin", "STMONITORED=yes", "STNOUPGRADE=1", "STNORESTART=1",
            "STNODEFAULTFOLDER=1", "STTRACE=model"};
}

HttpReply api_request(std::uint16_t port, const std::string& key, const std::string& method, const std::string& target) {
    HttpRequestOptions options;
    options.method = method;
    options.headers = {{"X-API-Key", key}};
    return http_request(port, target, options);
}

// Throws with the reply's body, so that get never parses an error text as JSON and post does not
// drop a failure.
std::string checked(const HttpReply& reply, const std::string& what) {
    if (reply.status != 200) throw std::runtime_error("syncthing " + what + ": " + std::to_string(reply.status) + " " + reply.body);
    return reply.body;
}

}  // namespace

SyncthingInstance::SyncthingInstance(fs::path home) : home_(std::move(home)) {
    if (!fs::exists(syncthing_program)) {
        throw std::runtime_error(std::string(syncthing_program) + " is missing: scripts/install-deps installs syncthing");
    }
    fs::create_directories(home_);
    const pid_t generate =
        spawn_process({syncthing_program, "generate", "--home=" + home_.string(), "--no-default-folder"},
                      environment_for(home_), home_ / "generate.txt", -1, true);
    if (RunningProgram::wait_exit(generate, std::chrono::seconds(60)) != 0) {
        ::kill(generate, SIGKILL);
        RunningProgram::wait_exit(generate, std::chrono::seconds(5));
        // generate.txt received both output streams, so the message carries what syncthing itself
        // said.
        throw std::runtime_error("syncthing generate failed: " + slurp_file(home_ / "generate.txt"));
    }
    const std::string config = slurp_file(home_ / "config.xml");
    std::smatch match;
    // No peer is configured yet, so the first device element carries this instance's own id.
    if (!std::regex_search(config, match, std::regex(R"re(<device id="([A-Z0-9-]+)")re"))) {
        throw std::runtime_error("no device id in the generated configuration");
    }
    device_id_ = match[1];
    // An id beginning ABCDEFG- gives qalo-test-ABCDEFG. The key takes effect when start rewrites
    // config.xml.
    api_key_ = "qalo-test-" + device_id_.substr(0, 7);
    // Chosen here and not in start, because the peer's configuration needs listen_port_ even if
    // the peer starts first.
    gui_port_ = free_loopback_port();
    listen_port_ = free_loopback_port();
}

SyncthingInstance::~SyncthingInstance() {
    // pid_ is -1 until start, and kill with -1 would signal all processes the user may signal.
    if (pid_ > 0) {
        ::kill(pid_, SIGKILL);
        RunningProgram::wait_exit(pid_, std::chrono::seconds(10));
    }
}

std::string SyncthingInstance::config_for(const fs::path& folder, const SyncthingInstance& peer) const {
    // Temporary folders never need escaping; refuse the odd one that would.
    if (folder.string().find_first_of("&<>\"") != std::string::npos) throw std::runtime_error("folder path needs XML escaping");
    // The peer gets a fixed address because discovery is switched off below. Both device ids stand
    // inside the folder element, which is what shares it. The short rescan and reconnection
    // intervals keep a test from waiting long for a change or a connection.
    std::ostringstream config;
    config << "<configuration version=\"36\">\n"
           << "<folder id=\"" << kFolder << "\" label=\"" << kFolder << "\" path=\"" << folder.string()
           << "\" type=\"sendreceive\" rescanIntervalS=\"2\" fsWatcherEnabled=\"true\" fsWatcherDelayS=\"1\">"
           << "<device id=\"" << device_id_ << "\"></device><device id=\"" << peer.device_id_ << "\"></device></folder>\n"
           << "<device id=\"" << device_id_ << "\" name=\"self\"><address>dynamic</address></device>\n"
           << "<device id=\"" << peer.device_id_ << "\" name=\"peer\"><address>tcp://127.0.0.1:" << peer.listen_port_
           << "</address></device>\n"
           << "<gui enabled=\"true\" tls=\"false\"><address>127.0.0.1:" << gui_port_ << "</address><apikey>" << api_key_
           << "</apikey></gui>\n"
           << "<options><listenAddress>tcp://127.0.0.1:" << listen_port_ << "</listenAddress>"
           << "<globalAnnounceEnabled>false</globalAnnounceEnabled><localAnnounceEnabled>false</localAnnounceEnabled>"
           << "<relaysEnabled>false</relaysEnabled><natEnabled>false</natEnabled>"
           << "<urAccepted>-1</urAccepted><crashReportingEnabled>false</crashReportingEnabled>"
           << "<autoUpgradeIntervalH>0</autoUpgradeIntervalH><startBrowser>false</startBrowser>"
           << "<reconnectionIntervalS>1</reconnectionIntervalS><setLowPriority>false</setLowPriority></options>\n"
           << "</configuration>\n";
    return config.str();
}

void SyncthingInstance::start(const fs::path& folder, const SyncthingInstance& peer) {
    // The folder marker syncthing looks for before it touches a folder.
    fs::create_directories(folder / ".stfolder");
    // The temporary stream closes at the end of this statement, so the whole configuration is on
    // disk before syncthing is started and reads it.
    std::ofstream(home_ / "config.xml", std::ios::trunc) << config_for(folder, peer);
    // setpriv ends syncthing with the test process, should the test itself be killed.
    pid_ = spawn_process({"/usr/bin/setpriv", "--pdeathsig", "KILL", "--", syncthing_program, "serve",
                          "--home=" + home_.string(), "--no-browser", "--no-restart", "--no-upgrade", "--logflags=3"},
                         environment_for(home_), home_ / "syncthing.log", -1, true);
}

void SyncthingInstance::wait_until_serving() const {
    const bool serving =
        eventually([&] { return api_request(gui_port_, api_key_, "GET", "/rest/system/ping").status == 200; },
                   std::chrono::seconds(60));
    if (!serving) throw std::runtime_error("syncthing does not serve its API: " + log());
}

json SyncthingInstance::get(const std::string& target) const {
    return json::parse(checked(api_request(gui_port_, api_key_, "GET", target), "GET " + target));
}

void SyncthingInstance::post(const std::string& target) const {
    checked(api_request(gui_port_, api_key_, "POST", target), "POST " + target);
}

bool SyncthingInstance::connected_to(const SyncthingInstance& peer) const {
    // Syncthing also lists configured devices that are not connected, so presence alone proves
    // nothing and the flag decides.
    const json connections = get("/rest/system/connections")["connections"];
    // contains must come first: operator[] on a const json is undefined for a missing key.
    return connections.contains(peer.device_id_) && connections[peer.device_id_].value("connected", false);
}

void SyncthingInstance::scan() const { post(std::string("/rest/db/scan?folder=") + kFolder); }

bool SyncthingInstance::in_sync_with(const SyncthingInstance& peer) const {
    const std::string folder = std::string("?folder=") + kFolder;
    const json status = get("/rest/db/status" + folder);
    const json peer_status = peer.get("/rest/db/status" + folder);
    // Completion is this side's view of the peer, and its sequence is the last one received from
    // there. If the peer stands at 12 and this side has seen 11, the answer is false even with
    // needItems at 0.
    const json peer_needs = get("/rest/db/completion" + folder + "&device=" + peer.device_id_);
    // Without the peer's latest index, what this side thinks the peer needs is out of date.
    return status["state"] == "idle" && status["needTotalItems"] == 0 && peer_needs["sequence"] == peer_status["sequence"] &&
           peer_needs["needItems"] == 0 && peer_needs["needDeletes"] == 0;
}

json SyncthingInstance::folder_errors() const {
    const json errors = get(std::string("/rest/folder/errors?folder=") + kFolder)["errors"];
    // Without errors the API may give null; callers get an empty array they can count and loop
    // over.
    return errors.is_array() ? errors : json::array();
}

std::string SyncthingInstance::log() const { return slurp_file(home_ / "syncthing.log"); }

}  // namespace qalo::testing
