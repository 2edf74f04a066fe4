/*
 * Ends the run with bind_skylight's message when it reports one, so a returned table means no
 * failure was reported.
 */
#include "cli/skylight_binding.h"

#include "base/failure.h"

SkyLightCalls bind_skylight_calls() {
    SkyLightCalls calls{};
    const char *failure = bind_skylight(&calls);
    if (failure != nullptr) fail_with(failure);
    return calls;
}
