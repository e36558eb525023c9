#pragma once
// How many cores this process may use.

namespace halvoren::platform {

// The cores this process may run on (its affinity: a process pinned to
// four has four, whatever the machine's count), at least one.
unsigned usable_cores();

}  // namespace halvoren::platform
