#pragma once

// What a user who may not open the board can do about it, in plain words.

#include <optional>
#include <string>

namespace quorvane {

// What the system says about the user and the board's device.
struct BoardAccessFacts {
    std::string device;                       // as the agent opened it
    std::string user;                         // the login name
    std::optional<std::string> device_group;  // the group owning it, when one to join
    bool user_in_group = false;               // in the group database
    bool session_in_group = false;            // among this process's groups
};

// Replugging comes first: the system's rules give the logged-in user access
// to a USB serial board plugged in after they were installed. Then, for a
// user the group database already lists in the device's group while this
// session does not have it yet, a new login; for one it does not list, the
// command that joins the group, and the new login after it.
std::string board_access_advice(const BoardAccessFacts& facts);

// The same choice in the few words a refused open's reason ends with:
// joining the group, or only the new login for a user who already joined.
std::string board_access_hint(const BoardAccessFacts& facts);

// The facts for `device` as this process sees them (POSIX only: Windows
// has no device groups to join).
BoardAccessFacts board_access_facts(const std::string& device);

}  // namespace quorvane
