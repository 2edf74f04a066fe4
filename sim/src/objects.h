// CoreFoundation objects of the simulated platform, with the ownership rules of the
// real ones: what a Copy or Create call returns belongs to the tool until it releases
// it; what a Get call returns is borrowed from its container. Misuse that is undefined
// on a Mac (a null, foreign or released object, a wrong type) ends the process.
#pragma once

#include "world_schema.h"

#include <CoreFoundation/CoreFoundation.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace sim {

enum class ObjectKind { string, number, boolean, array, dictionary, mode, run_loop, run_loop_source, file_descriptor };

struct Object {
    ObjectKind kind;
    bool immortal = false;
    bool dead = false;
    long owned = 0;      // references the tool holds
    long contained = 0;  // references its containers hold
    std::string text;
    bool is_real = false;
    int64_t integer = 0;
    double real = 0;
    bool truth = false;
    std::vector<Object *> items;
    std::vector<std::pair<Object *, Object *>> entries;
    uint32_t mode_display = 0;
    // A file descriptor's callout and its context's info; a run-loop source's
    // descriptor is its one item.
    CFFileDescriptorCallBack callout = nullptr;
    void *info = nullptr;
    bool valid = true;
};

// Room for an object that the platform names by a global constant (kCFBooleanTrue,
// kCGWindowNumber, ...). The constant holds the room's address, fixed at link time, so
// that the tool may name it before anything of the simulator exists and a process
// that makes no platform call starts nothing of it; the object is built in its room
// when the object table is first used, and lives as long as the process.
struct ConstantRoom {
    alignas(Object) unsigned char bytes[sizeof(Object)];
};

Object *new_object(ObjectKind kind);
Object *constant_string(const char *text);
// The two objects behind kCFBooleanTrue and kCFBooleanFalse.
Object *boolean_object(bool truth);
Object *number_object(int64_t value);
Object *real_object(double value);
Object *string_object(const std::string &text);

// The JSON-to-CoreFoundation mapping of world files; nothing of it is owned yet.
// A null value stands for nothing: null here, and left out of its container.
Object *object_from_json(const json &value);

void add_item(Object *array, Object *item);
void add_entry(Object *dictionary, Object *key, Object *value);
const Object *dictionary_value(const Object *dictionary, const std::string &key);

// The object behind a reference the tool passed to `call`; ends the process unless
// it is a live object (and, when `kind` is given, one of that kind).
Object *checked_object(const void *reference, std::string_view call);
Object *checked_object(const void *reference, std::string_view call, ObjectKind kind);

// Hands a new reference to the tool and returns it as the platform's type.
void take_reference(Object *object);
template <typename Reference>
Reference hand_to_tool(Object *object) {
    take_reference(object);
    return reinterpret_cast<Reference>(object);
}

void release_by_tool(Object *object, std::string_view call);

// A reference that the platform itself holds (a run loop holds its sources): the
// object lives while any is held, whatever the tool releases.
void hold_by_platform(Object *object);
void let_go_by_platform(Object *object);

CFTypeID type_id_of(ObjectKind kind);
bool objects_equal(const Object *a, const Object *b);

// How the trace names a result object: "array(2)", "dictionary", "null", ...
std::string object_text(const Object *object);

}  // namespace sim

// What the platform's constant references point to in this build.
struct __CFBoolean {
    sim::ConstantRoom room;
};
struct __CFString {
    sim::ConstantRoom room;
};
