// Delivery of a drained block (delivery.h), Notify of a trace object, which
// delivers to the object's callback, and the loss mark of a delivery.
#include "channel/delivery.h"

#include <cstddef>
#include <cstring>
#include <utility>

#include "ravelin/ravelin.h"

namespace ravelin::channel {
namespace {

// Whether the drain whose bytes this thread is delivering found bytes lost
// since the previous drain; read by DeliveryFollowsLoss.
thread_local bool t_delivery_follows_loss = false;

}  // namespace

long Deliver(unsigned raw, long (*callback)(char*, long), char* block, long length,
             CallGate* gate) {
  if (callback == nullptr) return 0;
  auto call = [&](char* p, long n) -> long {
    if (gate == nullptr) return callback(p, n);
    const long rc = gate->Enter() ? callback(p, n) : 1;
    gate->Leave();
    return rc;
  };
  if (raw != 0) return call(block, length);
  if (length <= 0) return 0;
  char* p = block;
  char* const end = block + length;
  while (p < end && *p == '\0') ++p;
  while (p < end) {
    auto* nul = static_cast<char*>(std::memchr(p, '\0', static_cast<std::size_t>(end - p)));
    if (nul == nullptr) return call(p, end - p);  // the block ends inside a string
    long rc = call(p, nul - p);
    if (rc != 0) return rc;
    p = nul + 1;
    while (p < end && *p == '\0') ++p;
  }
  return 0;
}

DeliveryLossScope::DeliveryLossScope(bool follows_loss)
    : outer_(std::exchange(t_delivery_follows_loss, follows_loss)) {}

DeliveryLossScope::~DeliveryLossScope() { t_delivery_follows_loss = outer_; }

}  // namespace ravelin::channel

namespace ravelin {

bool DeliveryFollowsLoss() { return channel::t_delivery_follows_loss; }

}  // namespace ravelin

long CTraceObject::Notify(char* block, long length) {
  return ravelin::channel::Deliver(m_bRawNotify, m_pfnNotify, block, length);
}
