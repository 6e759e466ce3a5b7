#pragma once

#include <stdexcept>

namespace quorvane {

// A frontend message that cannot be handled; its connection is closed.
class MalformedMessage : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// A message larger than its type may be; its connection is closed too.
class MessageTooBig : public MalformedMessage {
  public:
    using MalformedMessage::MalformedMessage;
};

}  // namespace quorvane
