#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <functional>
#include <memory>

namespace quorvane {

// Number of live threads in this process (for the debug log).
int active_thread_count();

// A peer that goes away mid-write is an error to handle, not a reason to die.
void ignore_broken_pipe_signal();

// Adds the signal a closing terminal sends, where there is one: ending the
// agent then is ending it cleanly, with the port freed and avrdude reaped.
void add_hangup(boost::asio::signal_set& signals);

// Calls `on_stop` on the io_context's thread when whoever started us asks us
// to end by other means than a signal: on Windows, where a windowless
// program gets none, the event named in STOP_EVENT_VARIABLE (the launcher
// sets it before it kills). Nothing elsewhere. Watches while it lives.
class StopRequestWatch {
  public:
    StopRequestWatch(boost::asio::io_context& io, std::function<void()> on_stop);
    ~StopRequestWatch();
    StopRequestWatch(const StopRequestWatch&) = delete;
    StopRequestWatch& operator=(const StopRequestWatch&) = delete;

  private:
    struct Watch;
    std::unique_ptr<Watch> watch_;
};

}  // namespace quorvane
