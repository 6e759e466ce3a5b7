#include "process.hpp"

#include "run_limits.hpp"

namespace quorvane {

ProcessResult run_process(const std::string& program, const std::vector<std::string>& args,
                          const RunOptions& options) {
    using Clock = ChildProcess::Clock;
    RunLimits limits(options, Clock::now());
    ChildOptions child_options;
    child_options.keep_out = MAX_CAPTURED_BYTES;
    child_options.keep_err = MAX_CAPTURED_BYTES;
    // Anything the child left behind would hold the pipes open.
    child_options.end_leftovers_on_exit = true;
    // Runs under the lock that the wait below reads the limits under.
    child_options.on_output = [&](OutputStream stream, std::string_view chunk) {
        if (!options.counts_as_progress || options.counts_as_progress(chunk)) {
            limits.output_seen(Clock::now());
        }
        if (options.on_output) options.on_output(stream, chunk);
    };
    ChildProcess child(program, args, std::move(child_options));

    const bool finished = child.wait_finished([&] { return limits.deadline(); }, options.cancel);
    const bool cancelled = !finished && options.cancel && options.cancel->is_raised();
    const auto failure = finished ? nullptr : child.output_failure();
    // A child that ended just as the time ran out has finished in time.
    const bool timed_out = !finished && !cancelled && !failure && !child.has_exited();
    const ChildExit ended = child.stop(std::chrono::milliseconds(0));
    if (cancelled) throw ProcessCancelled(program + " was stopped");
    if (failure) std::rethrow_exception(failure);
    if (timed_out) throw limits.timeout_error(program);

    ProcessResult result;
    result.exit_status = ended.status();
    result.out = child.output(OutputStream::out);
    result.err = child.output(OutputStream::err);
    return result;
}

}  // namespace quorvane
