#pragma once

// One case of the real-kernel rig: the agent started inside the guest as a
// chosen user, a frontend talking to it, and the adapter the case is about.
// What a case started in the guest ends with the case (guest.sh's case_end).
#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "rig_machine.hpp"
#include "ws_client.hpp"

namespace quorvane::testing {

// Who the agent runs as: root, a user without the device's group, or one in it.
enum class GuestUser { root, outsider, member };

class RigCase {
  public:
    RigCase(RigMachine& machine, Adapter adapter) : machine_(machine), adapter_(adapter) {}
    ~RigCase();

    RigMachine& machine() { return machine_; }
    Adapter adapter() const { return adapter_; }
    // The adapter's tty under its kernel name: /dev/ttyUSB<n> or /dev/ttyACM<n>.
    std::string port(int number = 0) const;
    // Its /dev/serial/by-id name.
    std::string by_id() const;

    // Starts the agent in the guest and connects a frontend (greeting checked).
    void start_agent(GuestUser user = GuestUser::root);
    // Ends the agent and whatever else the case started in the guest; false
    // with what was left when anything outlived its end.
    bool end_guest_programs(std::string& left);
    std::string agent_log() const { return machine_.guest_file("agent.err"); }

    void send(const std::string& message) { ws_->send(message); }
    // The next message; "(nothing)" after the time-out.
    std::string next(std::chrono::milliseconds timeout = std::chrono::seconds(30));
    // Waits for the adapter's tty `number` to exist (true) within `timeout`.
    bool await_tty(int number, std::chrono::milliseconds timeout = std::chrono::seconds(30));
    // Puts the adapter back as it was at boot: plugged in, under number 0.
    bool restore_adapter();
    // A check of the board on `port`, answered connected and flashed.
    void check_board(const std::string& port);

  private:
    RigMachine& machine_;
    Adapter adapter_;
    std::unique_ptr<WsClient> ws_;
};

}  // namespace quorvane::testing
