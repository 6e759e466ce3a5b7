// Where a child's standard streams go, over primitives that name what they
// made, so that each choice shows without starting a process.
#include "child_streams.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <utility>

namespace quorvane {
namespace {

// A handle that is just a description of its origin, so a test can compare text to see which end
// landed where.
struct FakeHandle {
    std::string what;  // empty: no handle
    explicit operator bool() const { return !what.empty(); }
};

// The operations `ChildStreams` is built on, given as a template argument. Each returns a labelled
// handle and opens nothing.
struct FakePrimitives {
    using Handle = FakeHandle;
    // Shared by all tests in the program, so a case that depends on it has to set it first.
    static inline bool have_own_output = true;

    static FakeHandle null_output() { return {"null"}; }
    static FakeHandle create_file(const std::filesystem::path& path) {
        return {"file " + path.string()};
    }
    static FakeHandle own_output(OutputStream stream) {
        // The empty handle stands for a process without such a stream. The last case below expects
        // "null" in its place.
        if (!have_own_output) return {};
        return {stream == OutputStream::out ? "our out" : "our err"};
    }
    // In both pipe functions the child's end comes first and ours second, whichever way the data
    // flows.
    static EndPair<FakeHandle> pipe_into_child() { return {{"in: child reads"}, {"in: we write"}}; }
    static EndPair<FakeHandle> pipe_out_of_child() {
        return {{"pipe: child writes"}, {"pipe: we read"}};
    }
    // Empties the handle as it reads it, so a first release gives 1 and a repeated one, or one of
    // a handle never made, gives -1.
    static std::intptr_t release(FakeHandle& handle) {
        return std::exchange(handle.what, "").empty() ? -1 : 1;
    }
};

using Output = ChildOptions::Output;

// One choice of options and the handle expected in each slot, where an empty string means that the
// slot must hold none.
struct Case {
    const char* name;
    bool input_pipe;
    Output out;
    Output err;
    bool have_own_output;
    // The child's stdin, stdout, stderr; ours drained (out, err); ours handed (in, out, err).
    std::string child[3];
    // Index 0 is stdout here, while in `child` and `handed` it is stdin and stdout is 1.
    std::string drained[2];
    std::string handed[3];
};

// Each output may end up drained, handed over or with no end on our side, and the table checks all
// the slots, so an end put in the wrong place shows as well as a missing one. Without an input
// pipe the child's stdin slot is expected to stay empty, not to hold "null".
TEST(ChildStreams, EachStreamGoesWhereItsOptionSays) {
    const Case cases[] = {
        {"drained by default, stdin the null device",
         false,
         Output::drain,
         Output::drain,
         true,
         {"", "pipe: child writes", "pipe: child writes"},
         {"pipe: we read", "pipe: we read"},
         {"", "", ""}},
        {"handed over, with an input pipe",
         true,
         Output::handover,
         Output::discard,
         true,
         {"in: child reads", "pipe: child writes", "null"},
         {"", ""},
         {"in: we write", "pipe: we read", ""}},
        {"a file and our own stream",
         false,
         Output::file,
         Output::inherit,
         true,
         {"", "file out.log", "our err"},
         {"", ""},
         {"", "", ""}},
        {"inheriting what we do not have gives the null device",
         false,
         Output::inherit,
         Output::file,
         false,
         {"", "null", "file err.log"},
         {"", ""},
         {"", "", ""}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakePrimitives::have_own_output = c.have_own_output;
        ChildOptions options;
        options.input_pipe = c.input_pipe;
        options.out = c.out;
        options.err = c.err;
        // Both names are set in every case, so a file appearing for an output that did not ask for
        // one would show.
        options.out_file = "out.log";
        options.err_file = "err.log";
        ChildStreams<FakePrimitives> streams;
        streams.wire(options);
        int drained = 0;
        for (int i = 0; i < 3; ++i) EXPECT_EQ(streams.child[i].what, c.child[i]) << i;
        for (int i = 0; i < 2; ++i) {
            EXPECT_EQ(streams.drained[i].what, c.drained[i]) << i;
            // The expected count follows from the table: 2 for the first case, 0 for the others.
            if (!c.drained[i].empty()) ++drained;
        }
        for (int i = 0; i < 3; ++i) EXPECT_EQ(streams.handed[i].what, c.handed[i]) << i;
        // What the owner waits for: every drained stream's end.
        EXPECT_EQ(streams.drained_count, drained);
    }
}

TEST(ChildStreams, AHandedEndIsTakenOnceAndTheChildsEndsClose) {
    ChildOptions options;
    options.input_pipe = true;
    options.out = Output::handover;
    ChildStreams<FakePrimitives> streams;
    streams.wire(options);
    // Slot 0 is our end of the input pipe. Taking it empties the slot, so the second call gets the
    // -1 of an empty handle.
    EXPECT_EQ(streams.hand_over(0), 1);
    EXPECT_EQ(streams.hand_over(0), -1);
    EXPECT_EQ(streams.hand_over(1), 1);
    EXPECT_EQ(streams.hand_over(2), -1);  // drained, not handed
    // Closing must clear all three child slots, which are all filled here: stdin and stdout by the
    // options above, stderr by the drain pipe.
    streams.close_child_ends();
    for (const FakeHandle& end : streams.child) EXPECT_FALSE(end);
}

}  // namespace
}  // namespace quorvane
