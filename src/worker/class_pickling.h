// How classes travel inside the pickles that a driver and a worker's child
// exchange: one Python text that both run (the child as part of its program,
// the driver in a namespace of the module's own), so that both roads treat a
// class alike.
#pragma once

#include <string_view>

namespace vela::worker {

// Python source that defines, in the namespace it runs in:
//   _dumps_by_value(obj, protocol=None): obj's cloudpickle bytes, a class
//     with __slots__ that goes by value made with those slots where it is
//     loaded (cloudpickle alone sets them as a plain attribute once the
//     class is made, so its instances would get a __dict__ instead), unless
//     its maker refuses them in the class's namespace (typing.NamedTuple's,
//     a metaclass that gives the slots itself): then without, as cloudpickle
//     makes it, with the slots its maker gives;
//   _ByValuePickler: the cloudpickle Pickler that does so;
//   _dumped(pickler, buf, obj): the bytes a pickler writing to buf makes of
//     obj, its memo cleared after (a pickler with an override is a cycle);
//   _loads_keeping_classes(data): the object a pickle holds, with a class it
//     holds by value that this process has already (tracked by cloudpickle
//     under the same id) taken as it is, never rewritten from the pickle;
//   _ClassLoader, _guarded(obj, found): the unpickler that does so, and what
//     it makes of a global its find_class found.
// Needs cloudpickle; imports what else it uses under names of its own.
std::string_view class_pickling_program();

}  // namespace vela::worker
