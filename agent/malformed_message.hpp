#pragma once

#include <stdexcept>

namespace quorvane {

// A frontend message that cannot be handled; its connection is closed.
class MalformedMessage : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

}  // namespace quorvane
