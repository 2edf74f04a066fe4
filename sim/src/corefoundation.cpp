// The CoreFoundation calls of the simulated platform.
#include <CoreFoundation/CoreFoundation.h>

#include "calls.h"
#include "fatal.h"
#include "objects.h"

#include <cmath>
#include <cstring>
#include <limits>

using sim::Call;
using sim::CallName;
using sim::Object;
using sim::ObjectKind;

namespace {

template <typename Integer>
bool store_integer(const Object *number, void *out) {
    Integer value{};
    bool exact = false;
    if (number->is_real) {
        const double real = number->real;
        // NaN and the infinities skip the conversion, since casting them to an integer is
        // undefined; they store 0 and count as inexact.
        if (std::isfinite(real)) {
            const double low = static_cast<double>(std::numeric_limits<Integer>::min());
            const double high = static_cast<double>(std::numeric_limits<Integer>::max());
            const double kept = std::trunc(std::fmin(std::fmax(real, low), high));
            // For int64_t the maximum rounds up to 2^63 as a double, one more than the type holds,
            // so casting it back would be undefined. Anything that reaches high therefore takes
            // the integer maximum directly.
            value = kept >= high ? std::numeric_limits<Integer>::max() : static_cast<Integer>(kept);
            exact = static_cast<double>(value) == real;
        }
    } else {
        // Integers are narrowed, not clamped as reals are: 300 as int8_t keeps its low byte, 44,
        // and the comparison below reports it as inexact.
        value = static_cast<Integer>(number->integer);
        exact = static_cast<int64_t>(value) == number->integer;
    }
    // The destination is untyped, so the bytes are copied rather than assigned; exactly
    // sizeof(Integer) bytes are written, and the caller's buffer must have that room.
    std::memcpy(out, &value, sizeof value);
    return exact;
}

// Converts first and then casts back to see whether anything was lost: the integer 16777217 as a
// float becomes 16777216, so it is stored but reported as inexact.
template <typename Real>
bool store_real(const Object *number, void *out) {
    const Real value = number->is_real ? static_cast<Real>(number->real) : static_cast<Real>(number->integer);
    std::memcpy(out, &value, sizeof value);
    // NaN never equals itself, so without the isnan test a NaN that was carried over would be
    // reported as a loss.
    return number->is_real ? static_cast<double>(value) == number->real || std::isnan(number->real)
                           : static_cast<int64_t>(static_cast<double>(value)) == number->integer;
}

// Picks the storage width for each type constant, with the long, CFIndex and NSInteger types as 64
// bits and CGFloat as a double. The caller's variable must match, because the width alone decides
// how many bytes are written.
bool store_number(const Object *number, CFNumberType type, void *out, const Call &call) {
    switch (type) {
        case kCFNumberSInt8Type:
        case kCFNumberCharType: return store_integer<int8_t>(number, out);
        case kCFNumberSInt16Type:
        case kCFNumberShortType: return store_integer<int16_t>(number, out);
        case kCFNumberSInt32Type:
        case kCFNumberIntType: return store_integer<int32_t>(number, out);
        case kCFNumberSInt64Type:
        case kCFNumberLongType:
        case kCFNumberLongLongType:
        case kCFNumberCFIndexType:
        case kCFNumberNSIntegerType: return store_integer<int64_t>(number, out);
        case kCFNumberFloat32Type:
        case kCFNumberFloatType: return store_real<float>(number, out);
        case kCFNumberFloat64Type:
        case kCFNumberDoubleType:
        case kCFNumberCGFloatType: return store_real<double>(number, out);
    }
    // Reached by a type value outside the cases above. No return follows, so this relies on misuse
    // not coming back.
    sim::misuse(std::string(call.name()) + " was given an unknown number type " +
                std::to_string(static_cast<long>(type)));
}

// Shared body of the CF...GetTypeID calls. The name arrives as a CallName, so each literal passed
// below is looked up in the table at compile time; a fault replaces the id before it is traced, so
// trace and answer agree.
CFTypeID type_id_call(CallName name, ObjectKind kind) {
    const Call call(name);
    CFTypeID id = sim::type_id_of(kind);
    if (call.fails()) id = static_cast<CFTypeID>(call.failure());
    call.trace({}, std::to_string(id));
    return id;
}

// The rooms of kCFBooleanTrue and kCFBooleanFalse (see sim::ConstantRoom).
__CFBoolean true_room;
__CFBoolean false_room;
// The room of kCFRunLoopDefaultMode.
__CFString default_mode_room;

}  // namespace

extern "C" {

// constinit makes the compiler prove that these constants are set before any dynamic initialiser
// runs, so code in static constructors can already read them.
constinit const CFAllocatorRef kCFAllocatorDefault = nullptr;
constinit const CFBooleanRef kCFBooleanTrue = &true_room;
constinit const CFBooleanRef kCFBooleanFalse = &false_room;
constinit const CFRunLoopMode kCFRunLoopDefaultMode = &default_mode_room;

// Holds only InsidePlatform, not a Call, so making a constant string asks for no fault and writes
// no trace line here.
CFStringRef LidgateSimConstantString(const char *cStr) {
    const sim::InsidePlatform inside;
    return reinterpret_cast<CFStringRef>(sim::constant_string(cStr));
}

// The line is traced before the pointer is checked and the reference given up, so it is on record
// whatever those steps make of the pointer. fails() is not asked, so no fault fires here.
void CFRelease(CFTypeRef cf) {
    const Call call("CFRelease");
    call.trace({}, "ok");
    sim::release_by_tool(sim::checked_object(cf, call.name()), call.name());
}

CFTypeRef CFRetain(CFTypeRef cf) {
    const Call call("CFRetain");
    call.trace({}, "ok");
    sim::take_reference(sim::checked_object(cf, call.name()));
    return cf;
}

// Both objects are checked and compared before the fault is asked for, so a faulted call still has
// its arguments checked.
Boolean CFEqual(CFTypeRef cf1, CFTypeRef cf2) {
    const Call call("CFEqual");
    const Object *a = sim::checked_object(cf1, call.name());
    const Object *b = sim::checked_object(cf2, call.name());
    Boolean equal = sim::objects_equal(a, b) ? 1 : 0;
    if (call.fails()) equal = static_cast<Boolean>(call.failure());
    call.trace({}, std::to_string(equal));
    return equal;
}

CFTypeID CFGetTypeID(CFTypeRef cf) {
    const Call call("CFGetTypeID");
    CFTypeID id = sim::type_id_of(sim::checked_object(cf, call.name())->kind);
    if (call.fails()) id = static_cast<CFTypeID>(call.failure());
    call.trace({}, std::to_string(id));
    return id;
}

CFTypeID CFStringGetTypeID(void) { return type_id_call("CFStringGetTypeID", ObjectKind::string); }
CFTypeID CFNumberGetTypeID(void) { return type_id_call("CFNumberGetTypeID", ObjectKind::number); }
CFTypeID CFBooleanGetTypeID(void) { return type_id_call("CFBooleanGetTypeID", ObjectKind::boolean); }
CFTypeID CFArrayGetTypeID(void) { return type_id_call("CFArrayGetTypeID", ObjectKind::array); }
CFTypeID CFDictionaryGetTypeID(void) { return type_id_call("CFDictionaryGetTypeID", ObjectKind::dictionary); }

CFIndex CFArrayGetCount(CFArrayRef theArray) {
    const Call call("CFArrayGetCount");
    const Object *array = sim::checked_object(theArray, call.name(), ObjectKind::array);
    CFIndex count = static_cast<CFIndex>(array->items.size());
    // The fault changes only the number returned. The array keeps its items, and
    // CFArrayGetValueAtIndex goes on checking against the real size.
    if (call.fails()) count = call.failure();
    call.trace({}, std::to_string(count));
    return count;
}

const void *CFArrayGetValueAtIndex(CFArrayRef theArray, CFIndex idx) {
    const Call call("CFArrayGetValueAtIndex");
    const Object *array = sim::checked_object(theArray, call.name(), ObjectKind::array);
    // Checked before the fault is asked for, so an index out of range is misuse even when the call
    // is due to fail. For two items, 0 and 1 pass, while -1 and 2 do not.
    if (idx < 0 || static_cast<size_t>(idx) >= array->items.size()) {
        sim::misuse(std::string(call.name()) + " was asked for index " + std::to_string(idx) +
                    " of an array of " + std::to_string(array->items.size()));
    }
    const Object *item = call.fails() ? nullptr : array->items[static_cast<size_t>(idx)];
    call.trace({}, sim::object_text(item));
    return item;
}

// Keys are matched by objects_equal, not by address, in a scan that stops at the first match. An
// absent key and a faulted call both give null, and no reference is taken for the caller.
const void *CFDictionaryGetValue(CFDictionaryRef theDict, const void *key) {
    const Call call("CFDictionaryGetValue");
    const Object *dictionary = sim::checked_object(theDict, call.name(), ObjectKind::dictionary);
    const Object *wanted = sim::checked_object(key, call.name());
    const Object *value = nullptr;
    for (const auto &[entry_key, entry_value] : dictionary->entries) {
        if (sim::objects_equal(entry_key, wanted)) {
            value = entry_value;
            break;
        }
    }
    if (call.fails()) value = nullptr;
    call.trace({}, sim::object_text(value));
    return value;
}

Boolean CFNumberGetValue(CFNumberRef number, CFNumberType theType, void *valuePtr) {
    const Call call("CFNumberGetValue");
    const Object *object = sim::checked_object(number, call.name(), ObjectKind::number);
    if (valuePtr == nullptr) sim::misuse(std::string(call.name()) + " was given no place for the value");
    Boolean exact = 0;
    // A faulted call leaves the caller's variable untouched and returns only the fault's result.
    if (call.fails()) {
        exact = static_cast<Boolean>(call.failure());
    } else {
        exact = store_number(object, theType, valuePtr, call) ? 1 : 0;
    }
    call.trace({static_cast<long>(theType)}, std::to_string(exact));
    return exact;
}

Boolean CFBooleanGetValue(CFBooleanRef boolean) {
    const Call call("CFBooleanGetValue");
    const Object *object = sim::checked_object(boolean, call.name(), ObjectKind::boolean);
    Boolean truth = object->truth ? 1 : 0;
    if (call.fails()) truth = static_cast<Boolean>(call.failure());
    call.trace({}, std::to_string(truth));
    return truth;
}

}  // extern "C"
