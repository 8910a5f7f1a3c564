#pragma once

namespace kavori {

// Raises the soft open-file limit to the hard limit (a thousand phones need about three thousand
// descriptors). Does nothing where the platform has no such limit. Returns the soft limit now in
// force, or -1 when it cannot be read.
long raiseOpenFileLimit();

}  // namespace kavori
