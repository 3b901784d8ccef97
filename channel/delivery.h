// Delivery of a drained block to a callback, whole (raw) or split at NUL
// bytes into the strings the writers stored, and the loss mark that a
// callback reads through DeliveryFollowsLoss.
#ifndef RAVELIN_CHANNEL_DELIVERY_H
#define RAVELIN_CHANNEL_DELIVERY_H

#include "channel/call_gate.h"

namespace ravelin::channel {

// Delivers a block to `callback`, whole (raw) or split at NUL bytes.  With
// a `gate` every call passes through it, and a shut gate ends the delivery
// (the rest of the block is dropped, and the result is then 1).
long Deliver(unsigned raw, long (*callback)(char*, long), char* block, long length,
             CallGate* gate = nullptr);

// Marks the deliveries of this thread, for its scope, as following a drain
// that found bytes lost (or not), and restores the mark of the enclosing
// scope at its end: a callback that closes another listener nests that
// one's delivery inside its own.
class DeliveryLossScope {
 public:
  explicit DeliveryLossScope(bool follows_loss);
  ~DeliveryLossScope();
  DeliveryLossScope(const DeliveryLossScope&) = delete;
  DeliveryLossScope& operator=(const DeliveryLossScope&) = delete;

 private:
  bool outer_;
};

}  // namespace ravelin::channel

#endif
