/*
 * Runs each service on its own thread and ends them last-started first, each one joined before the
 * next is asked to stop.
 */
#include "app/supervisor.hpp"

#include <string>

#include "util/log.hpp"

namespace qalo {

void ServiceSupervisor::start(std::unique_ptr<Service> service) {
    // Moving the pointer leaves the service where it is, so the thread's reference stays valid
    // until running_ is cleared.
    Service& runs = *service;
    running_.push_back(Running{std::move(service), std::jthread([&runs](std::stop_token stop) {
                                   // An exception that left the thread function would end the
                                   // whole process.
                                   try {
                                       runs.run(stop);
                                   } catch (const std::exception& e) {
                                       log_line("[" + std::string(runs.name()) + "] stopped: " + e.what());
                                   } catch (...) {
                                       log_line("[" + std::string(runs.name()) + "] stopped");
                                   }
                               })});
}

void ServiceSupervisor::stop() {
    for (auto it = running_.rbegin(); it != running_.rend(); ++it) {
        it->thread.request_stop();
        if (it->thread.joinable()) it->thread.join();
    }
    running_.clear();
}

}  // namespace qalo
