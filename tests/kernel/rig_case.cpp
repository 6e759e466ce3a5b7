/*
 * Drives one test case against an agent running in the guest machine. Shell commands through
 * machine_ start the agent, look at its devices and clean up, while ws_ is the frontend's
 * connection to it. start_agent must come before the calls that talk to the agent, and
 * end_guest_programs drops the connection before it ends the guest's programs.
 */
#include "rig_case.hpp"

#include <gtest/gtest.h>

#include "wait.hpp"
#include "wire_texts.hpp"

#ifndef RIG_AGENT_EXE
#error "RIG_AGENT_EXE must name the built agent"
#endif

namespace quorvane::testing {

namespace {

using namespace std::chrono_literals;

// The agent listens on the guest's loopback port 8765 (0x223D), where the relay joins it.
const char* const AGENT_LISTENS = "grep -q ' 0100007F:223D 00000000:0000 0A ' /proc/net/tcp";

}  // namespace

// Cleans up even when a case stopped early; the outcome is dropped here.
RigCase::~RigCase() {
    ws_.reset();
    std::string left;
    end_guest_programs(left);
}

std::string RigCase::port(int number) const {
    return (adapter_ == Adapter::ftdi ? "/dev/ttyUSB" : "/dev/ttyACM") + std::to_string(number);
}

std::string RigCase::by_id() const {
    return adapter_ == Adapter::ftdi
               ? "/dev/serial/by-id/usb-QEMU_QEMU_USB_SERIAL_RIGFTDI01-if00-port0"
               : "/dev/serial/by-id/usb-Arduino__www.arduino.cc__0043_RIGACM0001-if00";
}

// A failed ASSERT returns from this function only, so a caller has to check for a fatal failure
// itself. For other users the prefix stays empty.
void RigCase::start_agent(GuestUser user) {
    // nobody, with no group but its own, or with the device's group added.
    std::string as;
    if (user == GuestUser::outsider) as = "setpriv --reuid=65534 --regid=65534 --clear-groups ";
    if (user == GuestUser::member) {
        as = "setpriv --reuid=65534 --regid=65534 --groups=$(getent group dialout | cut -d: -f3) ";
    }
    // An agent left from an earlier case would answer in this one's place.
    ASSERT_NE(machine_.guest(AGENT_LISTENS).status, 0) << "an agent already listens";
    const GuestResult started =
        machine_.guest("start agent " + as + "env HOME=/tmp " + shell_quoted(RIG_AGENT_EXE) +
                       " --port 8765 --debug");
    ASSERT_EQ(started.status, 0) << started.output;
    ASSERT_TRUE(eventually([&] { return machine_.guest(AGENT_LISTENS).status == 0; }, 60s))
        << "the agent does not listen in the guest:\n"
        << agent_log();
    ws_ = std::make_unique<WsClient>(machine_.websocket_port());
    // Taking the greeting here lets a case's first next() see the answer to its own request.
    ASSERT_EQ(next(), greeting);
}

bool RigCase::end_guest_programs(std::string& left) {
    ws_.reset();
    const GuestResult ended = machine_.guest("case_end");
    left = ended.output;
    // Success needs both a zero status and no "left:" in the output, which the caller gets whole.
    return ended.status == 0 && ended.output.find("left:") == std::string::npos;
}

std::string RigCase::next(std::chrono::milliseconds timeout) {
    if (!ws_) return "(no frontend)";
    // The bracketed texts make a missing message fail a comparison readably.
    return ws_->receive(timeout).value_or("(nothing)");
}

bool RigCase::await_tty(int number, std::chrono::milliseconds timeout) {
    const std::string test = "test -c " + port(number);
    return eventually([&] { return machine_.guest(test).status == 0; }, timeout);
}

bool RigCase::restore_adapter() {
    // The stable link must lead to port 0. An adapter that came back as number 1, or has no link,
    // fails this and is plugged anew.
    const std::string home = "[ \"$(readlink -f " + by_id() + ")\" = " + port(0) + " ]";
    if (machine_.guest(home).status == 0) return true;
    machine_.unplug(adapter_);
    machine_.plug(adapter_);
    return eventually([&] { return machine_.guest(home).status == 0; }, 30s);
}

void RigCase::check_board(const std::string& name) {
    send(R"({"type": "check", "content": {"firmware": "tm1638"}, "serial_port": ")" + name +
         R"("})");
    // The agent must report the port under the name it was asked for, even if that is a link.
    ASSERT_EQ(next(), connected_on(name));
    ASSERT_EQ(next(), status("flashed"));
}

}  // namespace quorvane::testing
