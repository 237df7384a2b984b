#pragma once
#include <memory>
#include <thread>
#include <vector>

#include "util/service.hpp"

namespace qalo {

// Owns the background services: each runs on a thread of its own until stop(),
// which ends them in the reverse order of their start. A service that fails is
// logged and stays stopped.
class ServiceSupervisor {
public:
    ServiceSupervisor() = default;
    ServiceSupervisor(const ServiceSupervisor&) = delete;
    ServiceSupervisor& operator=(const ServiceSupervisor&) = delete;
    ~ServiceSupervisor() { stop(); }

    void start(std::unique_ptr<Service> service);
    void stop();

private:
    struct Running {
        std::unique_ptr<Service> service;
        std::jthread thread;
    };
    std::vector<Running> running_;
};

}  // namespace qalo
