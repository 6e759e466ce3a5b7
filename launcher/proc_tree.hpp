#pragma once

#include <vector>

namespace quorvane_gui {

// Every process descended from `pid`, at any depth, parents before children.
std::vector<int> list_descendants(int pid);

// Kills every descendant of `pid` forcefully and waits up to 5 s for them to
// end; with `including_parent`, then kills `pid` too and waits up to 5 s for
// it. Processes that are already gone are skipped and the waits' outcome is
// not reported: this is a best effort that never throws.
void kill_proc_tree(int pid, bool including_parent = false) noexcept;

}  // namespace quorvane_gui
