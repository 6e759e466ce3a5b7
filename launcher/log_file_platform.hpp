#pragma once

#include <string>

namespace quorvane_gui {

// "2027-01-02 16:40:01", the local time now.
std::string local_time_text();

}  // namespace quorvane_gui
