// The IOKit registry of the simulated platform: the backlight services of the world,
// found by class through an iterator, with their properties as CoreFoundation objects,
// and the root power domain, whose properties tell the lid.
#include <IOKit/IOKitLib.h>

#include "calls.h"
#include "fatal.h"
#include "objects.h"
#include "registry.h"

#include <map>

using sim::Call;
using sim::json;
using sim::Object;
using sim::ObjectKind;
using sim::Session;

namespace {

// The value is above the largest signed 32-bit number, so as a kern_return_t it is negative: a
// trace shows it as -536870206.
constexpr kern_return_t kIOReturnBadArgument = static_cast<kern_return_t>(0xe00002c2);

// One record for all four kinds of object: `services` and `next` matter only for an iterator,
// `service` only for a service. The kind is fixed when the object is handed out, and callers must
// test it before they use those fields.
struct RegistryObject {
    enum class Kind { iterator, service, root_domain, notifier } kind;
    std::vector<size_t> services;  // an iterator's services, as indexes into the world
    size_t next = 0;
    size_t service = 0;  // a service's index
    // A released object keeps its entry, so that a later use of its name is told apart from a name
    // that was never handed out.
    bool released = false;
};

// Callers hold references to entries while new ones are added; a std::map keeps those references
// good on insertion, which a vector would not.
std::map<io_object_t, RegistryObject> &registry() {
    static auto *objects = new std::map<io_object_t, RegistryObject>;  // lives as long as the process
    return *objects;
}

// Names go up by four and are not reused: 0x1003, 0x1007, 0x100b. Each object adds one to the
// session's count of owned objects, which IOObjectRelease takes off again.
io_object_t hand_out(RegistryObject object) {
    static io_object_t next_name = 0x1003;
    const io_object_t name = next_name;
    next_name += 4;
    registry()[name] = std::move(object);
    ++Session::get().owned_objects;
    return name;
}

// Returns only for an object that still stands, since misuse ends the process. The kind is left to
// the caller.
RegistryObject &checked(io_object_t object, const Call &call) {
    const std::string name(call.name());
    if (object == IO_OBJECT_NULL) sim::misuse(name + " was given the null object");
    const auto found = registry().find(object);
    if (found == registry().end()) {
        sim::misuse(name + " was given an object the registry never handed out");
    }
    if (found->second.released) sim::misuse(name + " was given an object that was already released");
    return found->second;
}

// The class whose matching dictionary `matching` asks for; the dictionary is
// consumed, as the lookups consume it whatever they return.
std::string matched_class(CFDictionaryRef matching, const Call &call) {
    std::string wanted_class;
    if (matching == nullptr) return wanted_class;
    Object *dictionary = sim::checked_object(matching, call.name(), ObjectKind::dictionary);
    // The class name is taken before the dictionary is released, because `name` belongs to the
    // dictionary. Without that key the class stays empty and matches nothing.
    if (const Object *name = sim::dictionary_value(dictionary, "IOProviderClass")) wanted_class = name->text;
    sim::release_by_tool(dictionary, call.name());
    return wanted_class;
}

// The root domain's properties of the lid; null for one it lacks (no lid at all).
json root_domain_property(const json &world, const std::string &key) {
    // With the lid open and no external display awake, the state is false and causes-sleep is
    // true: the second does not depend on the lid being closed.
    const json &lid = world["lid"];
    if (lid.is_null()) return nullptr;
    if (key == "AppleClamshellState") return lid == "closed";
    if (key == "AppleClamshellCausesSleep") return !sim::has_awake_external(world);
    return nullptr;
}

// Unlike checked(), this answers false for an unknown or released object instead of ending the
// process.
bool holds(io_object_t object, RegistryObject::Kind kind) {
    const auto found = registry().find(object);
    return found != registry().end() && !found->second.released && found->second.kind == kind;
}

}  // namespace

bool sim::is_root_domain(io_object_t object) { return holds(object, RegistryObject::Kind::root_domain); }

// The tool ends the interest by releasing this object: notifier_stands() then turns false and the
// run loop no longer serves it.
io_object_t sim::hand_out_notifier() { return hand_out({RegistryObject::Kind::notifier, {}, 0, 0, false}); }

bool sim::notifier_stands(io_object_t object) { return holds(object, RegistryObject::Kind::notifier); }

extern "C" {

const mach_port_t kIOMainPortDefault = 0;

CFMutableDictionaryRef IOServiceMatching(const char *name) {
    const Call call("IOServiceMatching");
    Object *matching = nullptr;
    if (!call.fails()) {
        matching = sim::new_object(ObjectKind::dictionary);
        sim::add_entry(matching, sim::string_object("IOProviderClass"), sim::string_object(name));
    }
    call.trace({}, sim::object_text(matching));
    return matching == nullptr ? nullptr : sim::hand_to_tool<CFMutableDictionaryRef>(matching);
}

kern_return_t IOServiceGetMatchingServices(mach_port_t mainPort, CFDictionaryRef matching,
                                           io_iterator_t *existing) {
    const Call call("IOServiceGetMatchingServices");
    if (existing == nullptr) sim::misuse(std::string(call.name()) + " was given no place for the iterator");
    // Done before the failure is looked at, so that a failing call consumes the dictionary too.
    // Afterwards `matching` may only be compared with null.
    const std::string wanted_class = matched_class(matching, call);
    kern_return_t result = KERN_SUCCESS;
    if (call.fails()) {
        result = static_cast<kern_return_t>(call.failure());
    } else if (matching == nullptr || mainPort != kIOMainPortDefault) {
        result = kIOReturnBadArgument;
    } else {
        // An unknown class still succeeds, with an empty iterator that the tool has to release
        // like any other.
        RegistryObject iterator{RegistryObject::Kind::iterator, {}, 0, 0, false};
        if (wanted_class == "AppleBacklightDisplay") {
            for (size_t index = 0; index < call.session().world["backlight_services"].size(); ++index) {
                iterator.services.push_back(index);
            }
        }
        *existing = hand_out(std::move(iterator));
    }
    call.trace({}, std::to_string(result));
    return result;
}

io_service_t IOServiceGetMatchingService(mach_port_t mainPort, CFDictionaryRef matching) {
    const Call call("IOServiceGetMatchingService");
    const std::string wanted_class = matched_class(matching, call);
    io_service_t service = IO_OBJECT_NULL;
    // Only the root domain is found this way; a backlight class gives the null object. Every
    // successful lookup hands out a new object with its own release.
    if (!call.fails() && mainPort == kIOMainPortDefault && wanted_class == "IOPMrootDomain") {
        service = hand_out({RegistryObject::Kind::root_domain, {}, 0, 0, false});
    }
    call.trace({}, service == IO_OBJECT_NULL ? "0" : "service");
    return service;
}

io_object_t IOIteratorNext(io_iterator_t iterator) {
    const Call call("IOIteratorNext");
    RegistryObject &services = checked(iterator, call);
    if (services.kind != RegistryObject::Kind::iterator) {
        sim::misuse(std::string(call.name()) + " was given a service, not an iterator");
    }
    io_object_t service = IO_OBJECT_NULL;
    if (!call.fails() && services.next < services.services.size()) {
        // With two services, `next` goes 0, 1, 2 and the third call returns the null object. A
        // failing call leaves `next` alone, so no service is skipped.
        const size_t index = services.services[services.next++];
        service = hand_out({RegistryObject::Kind::service, {}, 0, index, false});
    }
    call.trace({}, service == IO_OBJECT_NULL ? "0" : "service");
    return service;
}

CFTypeRef IORegistryEntryCreateCFProperty(io_registry_entry_t entry, CFStringRef key,
                                          CFAllocatorRef allocator, IOOptionBits options) {
    const Call call("IORegistryEntryCreateCFProperty");
    const RegistryObject &service = checked(entry, call);
    if (service.kind != RegistryObject::Kind::service && service.kind != RegistryObject::Kind::root_domain) {
        sim::misuse(std::string(call.name()) + " was given an object that is no registry entry");
    }
    const Object *name = sim::checked_object(key, call.name(), ObjectKind::string);
    (void)allocator;
    (void)options;
    Object *property = nullptr;
    if (!call.fails()) {
        // The world is read anew on each call, and a service holds just an index into it. The
        // bounds test below covers a list that has become shorter since the iterator was made.
        const json &services = call.session().world["backlight_services"];
        if (service.kind == RegistryObject::Kind::root_domain) {
            const json value = root_domain_property(call.session().world, name->text);
            if (!value.is_null()) property = sim::object_from_json(value);
        } else if (service.service < services.size()) {
            const json properties = services[service.service].value("properties", json::object());
            if (properties.contains(name->text)) property = sim::object_from_json(properties[name->text]);
        }
    }
    call.trace({}, sim::object_text(property));
    return property == nullptr ? nullptr : sim::hand_to_tool<CFTypeRef>(property);
}

kern_return_t IOObjectRelease(io_object_t object) {
    const Call call("IOObjectRelease");
    RegistryObject &released = checked(object, call);
    // Marks this object alone: services obtained from an iterator outlive it and need their own
    // release. A second release of the same name ends in misuse through checked().
    released.released = true;
    --call.session().owned_objects;
    call.trace({}, "0");
    return KERN_SUCCESS;
}

}  // extern "C"
