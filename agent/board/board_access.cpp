/*
 * Turns the facts about a refused device into advice, long in one function and short in the other.
 * Both test the same conditions in the same order, so a change to one has to be made in the other
 * or the two texts will disagree.
 */
#include "board_access.hpp"

namespace quorvane {

std::string board_access_advice(const BoardAccessFacts& facts) {
    // Short enough for the launcher's window, where it is read first.
    std::string text = "Cannot open the board on " + facts.device +
                       ": no permission. Unplug it and plug it in again. If that does not help, ";
    // A session that already has the group and was still refused gains nothing from joining or a
    // new login. This test also guards the dereference of device_group below.
    if (!facts.device_group || facts.session_in_group) {
        return text + "your user needs to be given access to it.";
    }
    const std::string& group = *facts.device_group;
    if (facts.user_in_group) {
        return text + "log out and back in: your user joined the '" + group +
               "' group after this session began.";
    }
    return text + "join the '" + group + "' group with: sudo usermod -aG " + group + " " +
           facts.user + " and then log out and back in for it to count.";
}

std::string board_access_hint(const BoardAccessFacts& facts) {
    if (!facts.device_group || facts.session_in_group) {
        return "your user needs to be given access to " + facts.device;
    }
    // Shared by both endings, for example "'dialout' group, which owns /dev/ttyUSB0".
    const std::string owns = "'" + *facts.device_group + "' group, which owns " + facts.device;
    if (facts.user_in_group) {
        return "your user joined the " + owns + ", after this session began: log out and back in";
    }
    return "add your user to the " + owns + ", then log out and back in";
}

}  // namespace quorvane
