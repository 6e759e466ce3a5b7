#pragma once

#include <ctime>

namespace quorvane_gui {

// `time` in the local time zone, from any thread.
std::tm local_time(std::time_t time);

}  // namespace quorvane_gui
