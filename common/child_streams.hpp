#pragma once

// Where a child's standard streams go, decided once for both systems. The
// system part supplies the few primitives that differ, as the static members
// of `Primitives`:
//   Handle                      an owned descriptor or handle, empty by default
//   Handle null_output()        the null device, open for writing
//   Handle create_file(path)    a file created or truncated, for writing
//   Handle own_output(stream)   a copy of our own stream; empty when we have none
//   EndPair pipe_into_child()   a pipe the child reads
//   EndPair pipe_out_of_child() a pipe the child writes
//   intptr_t release(Handle&)   the raw value for the owner; -1 when empty
// The start then hands the child its three ends and no other handle of ours.

#include <cstdint>
#include <filesystem>
#include <utility>

#include "child_process.hpp"

namespace quorvane {

template <class Handle>
struct EndPair {
    Handle child;
    Handle ours;
};

template <class Primitives>
struct ChildStreams {
    using Handle = typename Primitives::Handle;

    // The child's stdin, stdout and stderr; an empty stdin is the null
    // device. Closed by us once the child has its copies.
    Handle child[3];
    // Our ends of the pipes read in the background: out, err.
    Handle drained[2];
    // Our ends of the pipes the owner takes: in, out, err.
    Handle handed[3];
    int drained_count = 0;

    // Throws what the primitives throw; whatever was opened is closed.
    void wire(const ChildOptions& options) {
        if (options.input_pipe) {
            EndPair<Handle> pipe = Primitives::pipe_into_child();
            child[0] = std::move(pipe.child);
            handed[0] = std::move(pipe.ours);
        }
        wire_output(options.out, options.out_file, OutputStream::out);
        wire_output(options.err, options.err_file, OutputStream::err);
    }

    // Once the child has its copies.
    void close_child_ends() {
        for (Handle& end : child) end = Handle();
    }

    // Our end of a handed-over pipe, once; -1 after that or when there is
    // none.
    std::intptr_t hand_over(int index) { return Primitives::release(handed[index]); }

  private:
    void wire_output(ChildOptions::Output mode, const std::filesystem::path& file,
                     OutputStream stream) {
        const int index = stream == OutputStream::out ? 0 : 1;
        Handle& end = child[index + 1];
        switch (mode) {
            case ChildOptions::Output::discard:
                end = Primitives::null_output();
                break;
            case ChildOptions::Output::file:
                end = Primitives::create_file(file);
                break;
            case ChildOptions::Output::inherit:
                // A program without that stream (a window program on
                // Windows, a daemon) gives the child the null device.
                end = Primitives::own_output(stream);
                if (!end) end = Primitives::null_output();
                break;
            case ChildOptions::Output::drain:
            case ChildOptions::Output::handover: {
                EndPair<Handle> pipe = Primitives::pipe_out_of_child();
                end = std::move(pipe.child);
                if (mode == ChildOptions::Output::drain) {
                    drained[index] = std::move(pipe.ours);
                    ++drained_count;
                } else {
                    handed[index + 1] = std::move(pipe.ours);
                }
                break;
            }
        }
    }
};

}  // namespace quorvane
