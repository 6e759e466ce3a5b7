#pragma once

#include <string>

#include "port_names.hpp"

namespace quorvane {

// Judges the device open on `fd` (see port_names.hpp) by looking only:
// nothing is written to it and none of its settings or lines change.
PortNameCheck check_port_device(int fd);

// A system error as the log and the frontend read it: "[Errno 2] No such
// file or directory".
std::string os_error(int err);

// The reason a port could not be opened, as the log and the frontend read it;
// a permission error adds how to get access.
std::string port_open_error(const std::string& name, int err);

}  // namespace quorvane
