#include "core/allocator.h"

#include <cstdlib>
#include <string_view>

#ifdef __GLIBC__
#include <malloc.h>
#endif

namespace vela::core {

namespace {

// The main arena and one more. With many threads sending and receiving big
// messages at once, more arenas held more memory and were no faster.
[[maybe_unused]] constexpr int kArenas = 2;

[[maybe_unused]] bool environment_chose_arenas() {
  const char* arena_max = std::getenv("MALLOC_ARENA_MAX");
  if (arena_max != nullptr && *arena_max != '\0') return true;
  const char* tunables = std::getenv("GLIBC_TUNABLES");
  if (tunables == nullptr) return false;
  // name=value pairs separated by colons.
  std::string_view rest(tunables);
  for (;;) {
    const size_t end = rest.find(':');
    if (rest.substr(0, end).starts_with("glibc.malloc.arena_max=")) return true;
    if (end == std::string_view::npos) return false;
    rest.remove_prefix(end + 1);
  }
}

}  // namespace

void bound_allocator_arenas() {
#if defined(__GLIBC__) && defined(M_ARENA_MAX)
  if (!environment_chose_arenas()) ::mallopt(M_ARENA_MAX, kArenas);
#endif
}

}  // namespace vela::core
