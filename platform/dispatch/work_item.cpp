// Cancellable work items.
#include "platform/dispatch/queue.h"

namespace veskar::dispatch {

void WorkItem::perform() {
  if (cancelled_) return;
  if (performed_.exchange(true)) return;
  if (block_) block_();
}

}  // namespace veskar::dispatch
