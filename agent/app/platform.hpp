#pragma once

#include <boost/asio/signal_set.hpp>

namespace quorvane {

// Number of live threads in this process (for the debug log).
int active_thread_count();

// A peer that goes away mid-write is an error to handle, not a reason to die.
void ignore_broken_pipe_signal();

// Adds the signal a closing terminal sends, where there is one: ending the
// agent then is ending it cleanly, with the port freed and avrdude reaped.
void add_hangup(boost::asio::signal_set& signals);

}  // namespace quorvane
