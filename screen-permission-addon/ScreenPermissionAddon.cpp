// The host's script runtime loads this module to learn whether its own process may record the
// screen. On X11 there is no permission record and no prompt: the screen may be recorded exactly
// when the X display named by $DISPLAY can be opened and read, so both methods ask that.
//
// The Node-API functions are not linked from any library; the runtime that loads the module
// provides them, and only the two entry points below are exported.

#define NAPI_VERSION 8
#include "Platform/X11/XDisplayProbe.hpp"

#include <cstdint>
#include <iterator>

#include <node_api.h>

namespace {

constexpr int32_t builtForNodeApiVersion = 8;
static_assert(NAPI_VERSION == builtForNodeApiVersion);

napi_value booleanOrUndefined(napi_env env, bool answer) {
    // A null handle reaches the script as undefined, which is all that can be done when the
    // runtime cannot make a boolean.
    napi_value result = nullptr;
    napi_get_boolean(env, answer, &result);
    return result;
}

// Every call of the process, from any thread or worker, shares the probes: a display that
// accepts the connection and never answers then keeps one thread blocked, not one more a call.
wexi::BoundedProbes& displayProbes() {
    static wexi::BoundedProbes probes;
    return probes;
}

bool screenMayBeRecorded() noexcept {
    try {
        return wexi::canReadXDisplay(displayProbes());
    } catch (...) {
        return false; // nothing may leave a Node-API callback as a C++ exception
    }
}

// Arguments and the receiver are ignored, so neither method looks at the callback info.
napi_value preflight(napi_env env, napi_callback_info) {
    return booleanOrUndefined(env, screenMayBeRecorded());
}

// There is nothing to ask the user for: a request answers what a preflight answers.
napi_value request(napi_env env, napi_callback_info) {
    return booleanOrUndefined(env, screenMayBeRecorded());
}

// napi_default: the methods cannot be replaced, deleted or enumerated by the host's scripts.
constexpr napi_property_descriptor methodDescriptors[] = {
    {"preflight", nullptr, preflight, nullptr, nullptr, nullptr, napi_default, nullptr},
    {"request", nullptr, request, nullptr, nullptr, nullptr, napi_default, nullptr},
};

} // namespace

extern "C" {

NAPI_MODULE_EXPORT int32_t node_api_module_get_api_version_v1(void) {
    return builtForNodeApiVersion;
}

NAPI_MODULE_EXPORT napi_value napi_register_module_v1(napi_env env, napi_value exports) {
    // Without the methods the exports object is still the module; the host sees them missing.
    napi_define_properties(env, exports, std::size(methodDescriptors), methodDescriptors);
    return exports;
}

} // extern "C"
