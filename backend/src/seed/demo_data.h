#pragma once

#include "ingest/generic_event.h"

#include <cstdint>
#include <functional>
#include <vector>

namespace quorvane::backend {

class Database;
class PriceTable;

struct SeedOptions {
    int days = 30;
    std::uint64_t seed = 42;
    int scale = 1; // multiplies the number of tasks, for benchmark databases
};

struct SeedSummary {
    std::int64_t tasks = 0;
    std::int64_t events = 0;
};

// Demonstration events for every tool, task by task, handed to `sink` in
// batches. The same options and `now` give the same events.
SeedSummary generateDemoEvents(const SeedOptions& options, Millis now,
                               const std::function<void(std::vector<GenericEvent>&)>& sink);

// Replaces the demonstration data with a fresh set; real data is untouched.
SeedSummary seedDemoData(Database& database, const PriceTable& prices, const SeedOptions& options,
                         Millis now);

// Removes the demonstration rows (and a budget that the seed set).
void clearDemoData(Database& database);

inline constexpr const char* kDemoHostname = "demo-workstation";

} // namespace quorvane::backend
