// A unix socket between QEMU's COM2 and hostbridge-serve's that spoils the line: every
// `every`-th byte, counted each way on its own, is damaged (its bits inverted) or dropped.
#pragma once
#include <atomic>
#include <filesystem>
#include <thread>

namespace qemu_tests {

enum class line_fault { damage, drop };

class fault_proxy {
public:
    fault_proxy(const std::filesystem::path& listen, const std::filesystem::path& daemon, line_fault fault,
                unsigned every);
    ~fault_proxy();
    fault_proxy(const fault_proxy&) = delete;
    fault_proxy& operator=(const fault_proxy&) = delete;
    // The bytes spoiled so far, both ways.
    unsigned faults() const { return faults_; }

private:
    void run();
    std::filesystem::path daemon_;
    line_fault fault_;
    unsigned every_;
    int listen_ = -1, stop_[2] = {-1, -1};
    std::atomic<unsigned> faults_{0};
    std::thread thread_;
};

} // namespace qemu_tests
