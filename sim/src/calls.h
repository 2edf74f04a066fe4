// Every platform call the simulator serves, by the platform's own name, with the
// kind of result a fault can make it return.
#pragma once

#include <string>

namespace sim {

enum class CallKind {
    code,        // returns an error code: a fault returns the given integer
    answer,      // returns a number or a truth value: a fault answers the given one
    object,      // returns an object: a fault returns none (null)
    rect,        // returns a rectangle: a fault returns the given [x, y, width, height]
    unfaultable  // releases: cannot fail
};

// Null for a name the simulator does not serve.
const CallKind *call_kind(const std::string &name);

}  // namespace sim
