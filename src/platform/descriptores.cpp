#include "platform/descriptores.h"

#if defined(__linux__) || defined(__APPLE__)
#include <sys/resource.h>
#if defined(__APPLE__)
#include <sys/syslimits.h>
#endif
#elif defined(_WIN32)
#else
#error "descriptores.cpp: sistema no contemplado"
#endif

#include <atomic>

namespace rq::descriptores {

namespace {
std::atomic<std::uint64_t> veces{0};
}  // namespace

void agotados() { veces.fetch_add(1, std::memory_order_relaxed); }
std::uint64_t vecesAgotados() { return veces.load(std::memory_order_relaxed); }

#if defined(__linux__) || defined(__APPLE__)

std::optional<std::uint64_t> elevarLimite() {
  rlimit limite{};
  if (::getrlimit(RLIMIT_NOFILE, &limite) != 0) return std::nullopt;
  rlim_t deseado = limite.rlim_max;
#if defined(__APPLE__)
  // macOS refuses a soft limit above OPEN_MAX, even when the hard one is unlimited.
  if (deseado == RLIM_INFINITY || deseado > OPEN_MAX) deseado = OPEN_MAX;
#endif
  if (limite.rlim_cur != RLIM_INFINITY && limite.rlim_cur < deseado) {
    rlimit nuevo = limite;
    nuevo.rlim_cur = deseado;
    if (::setrlimit(RLIMIT_NOFILE, &nuevo) == 0) limite.rlim_cur = deseado;
  }
  if (limite.rlim_cur == RLIM_INFINITY) return UINT64_MAX;
  return static_cast<std::uint64_t>(limite.rlim_cur);
}

#elif defined(_WIN32)

// Windows limits handles per process only by memory: nothing to raise.
std::optional<std::uint64_t> elevarLimite() { return std::nullopt; }

#endif

}  // namespace rq::descriptores
