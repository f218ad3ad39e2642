#pragma once
// The running service's collector, in the benchmark's own process, over a
// data directory; `env` stands in for the environment it reads.

#include "collect/collector.h"
#include "pricing/prices.h"
#include "store/database.h"
#include "store/event_store.h"

#include <map>
#include <optional>
#include <string>

namespace quorvane::bench {

struct InProcessCollector {
    InProcessCollector(const std::string& dataDir, std::map<std::string, std::string> environment)
        : database(dataDir + "/quorvane-lite.db"),
          events(database, prices, backend::EventOrigin{"bench", "bench", false}),
          env(std::move(environment)),
          collector(database, events, dataDir,
                    [this](const std::string& name) -> std::optional<std::string> {
                        const auto it = env.find(name);
                        if (it == env.end())
                            return std::nullopt;
                        return it->second;
                    }) {}

    backend::Database database;
    const backend::PriceTable prices;
    backend::EventStore events;
    std::map<std::string, std::string> env;
    backend::Collector collector;
};

} // namespace quorvane::bench
