#pragma once

// The application's state graph: cells computed on first use and cached,
// dependencies recorded by watching, stale-then-recompute on change, dispose
// hooks in registration order, async snapshots that carry the previous value,
// and families keyed by argument equality. Everything runs on one thread.

#include "state/async_value.h"
#include "state/cells.h"
#include "state/container.h"
#include "state/node.h"
#include "state/providers.h"
#include "state/watcher.h"

#include "state/graph_impl.h"
