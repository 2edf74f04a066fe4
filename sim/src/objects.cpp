/*
 * Keeps the life of the CoreFoundation objects by two counts: references the tool owns, and holds
 * by containers or the platform. Objects are entered in one table by address, and checked_object
 * looks a reference up there before it is used. Taking and releasing a reference also moves the
 * session's count of owned objects. When both counts are zero after a release, the object is
 * marked dead, lets go of its contents and waits in a queue before its memory is freed. Immortal
 * objects stay outside all this.
 */
#include "objects.h"

#include "fatal.h"
#include "session.h"

#include <CoreGraphics/CoreGraphics.h>

#include <deque>
#include <map>
#include <new>
#include <unordered_map>

namespace sim {

namespace {

// Released objects stay known for a while, so that a second release of the same
// object is caught rather than mistaken for a new one at the same address.
constexpr size_t kQuarantine = 4096;

// Dead objects are in both members until they leave the queue, which runs from the oldest death to
// the newest.
struct ObjectTable {
    std::unordered_map<const void *, Object *> known;
    std::deque<Object *> released;
};

// The object built in the room behind a constant reference.
Object *object_in_room(const void *reference) {
    // The room was declared as something else and an Object was later built in it, so std::launder
    // is needed to reach that object through the old address.
    return std::launder(reinterpret_cast<Object *>(const_cast<void *>(reference)));
}

// Builds in place, so the address of the constant is also that of its object. Such an object must
// stay immortal: the queue of released objects ends in delete, which this memory did not come
// from.
void build_constant(ObjectTable &objects, const void *reference, ObjectKind kind, const char *text, bool truth) {
    Object *object = new (const_cast<void *>(reference)) Object{};
    object->kind = kind;
    object->immortal = true;
    object->text = text;
    object->truth = truth;
    objects.known[object] = object;
}

// The platform's constant objects are built with the table, so that every lookup of
// one finds it, whichever comes first.
ObjectTable &table() {
    // Lives as long as the process, so that the objects it knows stay reachable
    // through every exit handler.
    static ObjectTable *objects = [] {
        auto *made = new ObjectTable;
        // The new table is passed in because a call to table() from here would enter the
        // initialisation of its own static a second time.
        build_constant(*made, kCFBooleanTrue, ObjectKind::boolean, "", true);
        build_constant(*made, kCFBooleanFalse, ObjectKind::boolean, "", false);
        build_constant(*made, kCGWindowNumber, ObjectKind::string, "kCGWindowNumber", false);
        build_constant(*made, kCGWindowLayer, ObjectKind::string, "kCGWindowLayer", false);
        build_constant(*made, kCGWindowBounds, ObjectKind::string, "kCGWindowBounds", false);
        build_constant(*made, kCGWindowOwnerName, ObjectKind::string, "kCGWindowOwnerName", false);
        build_constant(*made, kCGWindowIsOnscreen, ObjectKind::string, "kCGWindowIsOnscreen", false);
        build_constant(*made, kCFRunLoopDefaultMode, ObjectKind::string, "kCFRunLoopDefaultMode", false);
        return made;
    }();
    return *objects;
}

// Called after a count has fallen. Either count above zero keeps the object, so an item the tool
// still owns outlives its array.
void destroy_if_unreferenced(Object *object) {
    if (object->immortal || object->dead || object->owned > 0 || object->contained > 0) return;
    // Marked before the contents are let go, so that a path leading back to this object stops at
    // the test above.
    object->dead = true;
    for (Object *item : object->items) {
        --item->contained;
        destroy_if_unreferenced(item);
    }
    // Keys are held like values, so each loses one hold. Both counts fall before either object is
    // looked at, which also suits a key and value that are the same object.
    for (auto &[key, value] : object->entries) {
        --key->contained;
        --value->contained;
        destroy_if_unreferenced(key);
        destroy_if_unreferenced(value);
    }
    object->items.clear();
    object->entries.clear();
    ObjectTable &objects = table();
    objects.released.push_back(object);
    // The 4097th object in the queue pushes out the oldest. From then on a stale reference to that
    // one is reported as no CoreFoundation object, not as already released.
    if (objects.released.size() > kQuarantine) {
        Object *oldest = objects.released.front();
        objects.released.pop_front();
        // Forgotten before it is deleted, so the table does not lead to freed memory.
        objects.known.erase(oldest);
        delete oldest;
    }
}

const char *kind_name(ObjectKind kind) {
    switch (kind) {
        case ObjectKind::string: return "string";
        case ObjectKind::number: return "number";
        case ObjectKind::boolean: return "boolean";
        case ObjectKind::array: return "array";
        case ObjectKind::dictionary: return "dictionary";
        case ObjectKind::mode: return "display mode";
        case ObjectKind::run_loop: return "run loop";
        case ObjectKind::run_loop_source: return "run loop source";
        case ObjectKind::file_descriptor: return "file descriptor";
    }
    return "object";
}

}  // namespace

// The address serves both as the table's key and as the reference the tool gets to see.
Object *new_object(ObjectKind kind) {
    auto *object = new Object{};
    object->kind = kind;
    table().known[object] = object;
    return object;
}

// The same text gives the same object each time, so callers may compare by address. The reference
// into the map lets one lookup both find and fill the entry.
Object *constant_string(const char *text) {
    static auto *interned = new std::map<std::string, Object *>;
    Object *&object = (*interned)[text];
    if (object == nullptr) {
        object = new_object(ObjectKind::string);
        object->text = text;
        object->immortal = true;
    }
    return object;
}

Object *boolean_object(bool truth) {
    // Called for its effect: the first call builds the constants, and before that there is no
    // object in their room.
    table();
    return object_in_room(truth ? kCFBooleanTrue : kCFBooleanFalse);
}

// Both forms are filled in, so that objects_equal can compare an integer with a real number.
Object *number_object(int64_t value) {
    Object *object = new_object(ObjectKind::number);
    object->integer = value;
    object->real = static_cast<double>(value);
    return object;
}

Object *real_object(double value) {
    Object *object = new_object(ObjectKind::number);
    object->is_real = true;
    object->real = value;
    return object;
}

Object *string_object(const std::string &text) {
    Object *object = new_object(ObjectKind::string);
    object->text = text;
    return object;
}

// The result is null for a JSON null, and containers leave such values out. The caller gets an
// object without an owner.
Object *object_from_json(const json &value) {
    switch (value.type()) {
        case json::value_t::boolean: return boolean_object(value.get<bool>());
        case json::value_t::number_integer: return number_object(value.get<int64_t>());
        case json::value_t::number_unsigned: {
            const uint64_t number = value.get<uint64_t>();
            // The JSON parser stores non-negative integers as unsigned, so a plain 5 comes this
            // way and becomes an integer. 9223372036854775808 is one too large for that and
            // becomes a real number.
            if (number <= static_cast<uint64_t>(INT64_MAX)) return number_object(static_cast<int64_t>(number));
            return real_object(static_cast<double>(number));
        }
        case json::value_t::number_float: return real_object(value.get<double>());
        case json::value_t::string: return string_object(value.get<std::string>());
        case json::value_t::array: {
            Object *array = new_object(ObjectKind::array);
            for (const json &item : value) {
                // A null item is dropped and the later ones move up: [1, null, 2] becomes an array
                // of two.
                if (Object *object = object_from_json(item)) add_item(array, object);
            }
            return array;
        }
        case json::value_t::object: {
            Object *dictionary = new_object(ObjectKind::dictionary);
            for (const auto &[key, item] : value.items()) {
                // A key whose value is null is left out, so looking it up gives the same answer as
                // for a key never present.
                if (Object *object = object_from_json(item)) add_entry(dictionary, string_object(key), object);
            }
            return dictionary;
        }
        case json::value_t::null:
        case json::value_t::binary:
        case json::value_t::discarded: break;
    }
    return nullptr;
}

void add_item(Object *array, Object *item) {
    ++item->contained;
    array->items.push_back(item);
}

// Does not look for an equal key. If one is added twice both entries stay, and dictionary_value
// finds the first.
void add_entry(Object *dictionary, Object *key, Object *value) {
    ++key->contained;
    ++value->contained;
    dictionary->entries.emplace_back(key, value);
}

// Compares texts, so the key need not be the same object. The value is borrowed: no count is
// raised for it.
const Object *dictionary_value(const Object *dictionary, const std::string &key) {
    for (const auto &[entry_key, value] : dictionary->entries) {
        if (entry_key->kind == ObjectKind::string && entry_key->text == key) return value;
    }
    return nullptr;
}

// The address is looked up before anything is read through it, so any pointer can be tested. A
// dead object is still recognised while it waits in the queue.
Object *checked_object(const void *reference, std::string_view call) {
    if (reference == nullptr) misuse(std::string(call) + " was given a null object");
    const auto found = table().known.find(reference);
    if (found == table().known.end()) {
        misuse(std::string(call) + " was given something that is not a CoreFoundation object");
    }
    if (found->second->dead) misuse(std::string(call) + " was given an object that was already released");
    return found->second;
}

Object *checked_object(const void *reference, std::string_view call, ObjectKind kind) {
    Object *object = checked_object(reference, call);
    if (object->kind != kind) {
        misuse(std::string(call) + " expects a " + kind_name(kind) + " but was given a " +
               kind_name(object->kind));
    }
    return object;
}

// Constants are left out of both counts, so taking or releasing them cannot unbalance the
// session's total.
void take_reference(Object *object) {
    if (object->immortal) return;
    ++object->owned;
    ++Session::instance().owned_objects;
}

void release_by_tool(Object *object, std::string_view call) {
    if (object->immortal) return;
    // An object with holds but no owner came from a container or the platform, as with a value
    // read out of a dictionary. Releasing it ends the process before any count goes below zero.
    if (object->owned == 0) {
        misuse(std::string(call) + " released a " + kind_name(object->kind) +
               " the tool does not own (borrowed from its container)");
    }
    --object->owned;
    --Session::instance().owned_objects;
    destroy_if_unreferenced(object);
}

void hold_by_platform(Object *object) { ++object->contained; }

// Must match one earlier hold_by_platform. The object may be dead afterwards.
void let_go_by_platform(Object *object) {
    --object->contained;
    destroy_if_unreferenced(object);
}

CFTypeID type_id_of(ObjectKind kind) {
    switch (kind) {
        case ObjectKind::string: return 7;
        case ObjectKind::number: return 22;
        case ObjectKind::boolean: return 21;
        case ObjectKind::array: return 19;
        case ObjectKind::dictionary: return 18;
        case ObjectKind::mode: return 271;
        case ObjectKind::run_loop: return 43;
        case ObjectKind::run_loop_source: return 44;
        case ObjectKind::file_descriptor: return 47;
    }
    return 0;
}

bool objects_equal(const Object *a, const Object *b) {
    if (a == b) return true;
    if (a->kind != b->kind) return false;
    switch (a->kind) {
        case ObjectKind::string: return a->text == b->text;
        case ObjectKind::number:
            // If either number is real, both are compared as real, so 1 equals 1.0. Two integers
            // are compared exactly, which keeps large ones apart that would round to the same
            // double.
            return a->is_real || b->is_real ? a->real == b->real : a->integer == b->integer;
        case ObjectKind::boolean: return a->truth == b->truth;
        case ObjectKind::mode: return a->mode_display == b->mode_display;
        case ObjectKind::run_loop:
        case ObjectKind::run_loop_source:
        case ObjectKind::file_descriptor: return false;  // equal only to themselves
        case ObjectKind::array:
            // Items are compared in order, each by its own kind, so nested arrays and dictionaries
            // are followed down.
            if (a->items.size() != b->items.size()) return false;
            for (size_t index = 0; index < a->items.size(); ++index) {
                if (!objects_equal(a->items[index], b->items[index])) return false;
            }
            return true;
        case ObjectKind::dictionary:
            // The order of the entries does not matter: with sizes equal, each key of the first is
            // looked up by its text in the second.
            if (a->entries.size() != b->entries.size()) return false;
            for (const auto &[key, value] : a->entries) {
                const Object *other = dictionary_value(b, key->text);
                if (other == nullptr || !objects_equal(value, other)) return false;
            }
            return true;
    }
    return false;
}

// Gives a short form for the trace. An array of three reads array(3), while strings, numbers and
// dictionaries show their kind and not their contents.
std::string object_text(const Object *object) {
    if (object == nullptr) return "null";
    switch (object->kind) {
        case ObjectKind::array: return "array(" + std::to_string(object->items.size()) + ")";
        case ObjectKind::boolean: return object->truth ? "true" : "false";
        case ObjectKind::mode: return "mode " + std::to_string(object->mode_display);
        case ObjectKind::string:
        case ObjectKind::number:
        case ObjectKind::dictionary:
        case ObjectKind::run_loop:
        case ObjectKind::run_loop_source:
        case ObjectKind::file_descriptor: return kind_name(object->kind);
    }
    return "object";
}

}  // namespace sim
