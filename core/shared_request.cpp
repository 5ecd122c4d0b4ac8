/*
 * Holds the process-wide vmrun request exchange, an unowned pointer that is set and read
 * atomically.
 */
#include "core/shared_request.h"

#include <atomic>

namespace tolbrin {

namespace {
std::atomic<ISharedVmrunRequests*> g_exchange{nullptr};
}

ISharedVmrunRequests* SharedVmrunRequests() {
  return g_exchange.load();
}

void SetSharedVmrunRequests(ISharedVmrunRequests* exchange) {
  g_exchange.store(exchange);
}

}  // namespace tolbrin
