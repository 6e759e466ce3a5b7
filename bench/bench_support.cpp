#include "bench_support.hpp"

#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <boost/beast/core/buffers_to_string.hpp>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace quorvane::bench {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;

BlockingClient::BlockingClient(int port) : ws_(io_) {
    const tcp::endpoint endpoint(asio::ip::address_v4::loopback(),
                                 static_cast<unsigned short>(port));
    for (int attempt = 0;; ++attempt) {
        beast::error_code ec;
        ws_.next_layer().connect(endpoint, ec);
        if (!ec) break;
        ws_.next_layer().close(ec);
        if (attempt > 1000) throw std::runtime_error("cannot connect to the agent");
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ws_.next_layer().set_option(tcp::no_delay(true));
    ws_.handshake("127.0.0.1", "/");
}

void BlockingClient::send(const std::string& text) {
    ws_.text(true);
    ws_.write(asio::buffer(text));
}

std::string BlockingClient::receive() {
    buffer_.clear();
    ws_.read(buffer_);
    return beast::buffers_to_string(buffer_.data());
}

AttachedAgent::AttachedAgent()
    : client((agent.wait_for_log("Quorvane Agent started on"), agent.port())) {
    const std::string version("v\x01\x01\x00\x00", 5);
    if (client.receive().find("agent_status") == std::string::npos)
        throw std::runtime_error("no greeting");
    client.send(R"({"type": "check", "content": {"firmware": "tm1638"}, "serial_port": ")" +
                board.path() + R"("})");
    if (board.read_until("v\n").empty()) throw std::runtime_error("no version request");
    board.write(version);
    for (std::string m; (m = client.receive()).find("flashed") == std::string::npos;) {
        if (m.find("wrong_firmware") != std::string::npos)
            throw std::runtime_error("board not accepted");
    }
}

std::int64_t input_id(const std::string& message) {
    static const std::string key = R"("id": )";
    const auto at = message.find(key);
    if (message.find(R"("type": "input")") == std::string::npos || at == std::string::npos)
        return -1;
    return std::strtoll(message.c_str() + at + key.size(), nullptr, 10);
}

ProcessTimes process_times(pid_t pid) {
    ProcessTimes times{0, 0, 0};
    const double tick = static_cast<double>(::sysconf(_SC_CLK_TCK));
    const std::string base = "/proc/" + std::to_string(pid);
    std::ifstream stat(base + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    std::istringstream fields(text.substr(text.rfind(')') + 2));
    std::string field;
    // After the command: state is field 3; utime and stime are 14 and 15.
    for (int i = 3; i <= 15 && fields >> field; ++i) {
        if (i == 14 || i == 15) times.cpu_seconds += std::stod(field) / tick;
    }
    for (const auto& task : std::filesystem::directory_iterator(base + "/task")) {
        std::ifstream schedstat(task.path() / "schedstat");
        double run_ns = 0;
        if (schedstat >> run_ns) times.run_seconds += run_ns / 1e9;
        std::ifstream status(task.path() / "status");
        for (std::string line; std::getline(status, line);) {
            if (line.rfind("voluntary_ctxt_switches:", 0) == 0 ||
                line.rfind("nonvoluntary_ctxt_switches:", 0) == 0) {
                times.context_switches += std::stoull(line.substr(line.find(':') + 1));
            }
        }
    }
    return times;
}

double percentile(std::vector<double> values, double q) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    const auto rank = static_cast<std::size_t>(std::ceil(q * static_cast<double>(values.size())));
    return values[std::clamp<std::size_t>(rank, 1, values.size()) - 1];
}

long option(int argc, char** argv, const std::string& name, long fallback) {
    for (int i = 1; i < argc; ++i) {
        if (argv[i] == "--" + name && i + 1 < argc) return std::stol(argv[i + 1]);
    }
    for (int i = 1; i < argc; i += 2) {
        if (std::string(argv[i]).rfind("--", 0) != 0) {
            std::cerr << "usage: " << argv[0] << " [--option value]...\n";
            std::exit(2);
        }
    }
    return fallback;
}

std::string machine_summary() {
    utsname u{};
    ::uname(&u);
    std::string cpu = "unknown CPU";
    std::ifstream info("/proc/cpuinfo");
    for (std::string line; std::getline(info, line);) {
        if (line.rfind("model name", 0) == 0) {
            cpu = line.substr(line.find(':') + 2);
            break;
        }
    }
    return cpu + ", " + std::to_string(std::thread::hardware_concurrency()) + " cores, " +
           u.sysname + " " + u.release;
}

}  // namespace quorvane::bench
