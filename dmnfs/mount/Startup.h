#pragma once

struct fuse_session;

namespace dmnfs_mount::startup {

// The mounter's start is bounded as a whole: within the bound its caller learns either that the folder
// is served (exit 0) or, on stderr with exit 1, in which step it was given up. The bound stays below
// the caller's own time limit, so the caller hears why instead of killing a mounter that says nothing.
constexpr int kDefaultBoundSeconds = 20;

// Arms the bound, in seconds (DMNFS_MOUNT_START_SECONDS overrides the default, for tests and diagnosis).
void begin();
// The step now under way, as the message names it ("connecting to the export"): a string that lives as
// long as the process.
void step(const char* what);

// Leaves the caller: forks; the parent waits, within what is left of the bound, for the child to call
// ready() and exits 0. If the child ends first, or the bound runs out, the parent ends the child, takes
// the folder off and exits 1 with why. Returns in the child only.
void detach(fuse_session* mounted);
// The child serves: the parent may go. Standard input and output go to /dev/null from here on.
void ready();

} // namespace dmnfs_mount::startup
