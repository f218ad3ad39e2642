// Decoding a large dashboard reply: parsing alone (the reference), decoding an
// already parsed document, and the whole path a reply takes.
#include "models/dashboard.h"

#include <benchmark/benchmark.h>

#include <string>

using namespace quorvane;

namespace {

// 10,000 retry-trend points, 1,000 repositories, 500 models, 200 agents.
std::string largeDashboardReply() {
    // The totals agree with each other: 40 active, 120000 completed and 4960 abandoned make 125000
    // tasks, 38000 retries over those give 0.304, and 1234.56 of 2000 is 0.61728. The input token
    // count does not fit in 32 bits, so decoding has to take the 64-bit path.
    Json reply = {{"taskCount", 125000},
                  {"activeCount", 40},
                  {"completedCount", 120000},
                  {"abandonedCount", 4960},
                  {"totalRetries", 38000},
                  {"avgRetries", 0.304},
                  {"retryRate", 0.21},
                  {"inputTokens", 912345678901LL},
                  {"outputTokens", 12345678},
                  {"agentCount", 200},
                  {"estimatedCostUsd", 1234.56},
                  {"budgetUsd", 2000},
                  {"budgetUsedFraction", 0.61728}};
    Json trend = Json::array();
    for (int i = 0; i < 10000; ++i)
        trend.push_back({{"day", "2024-01-01T" + std::to_string(i % 24) + ":00"},
                         {"retries", i % 97},
                         {"tasks", i % 301}});
    // Counts grow with the index, so the records differ: the last one, i = 999, has 2997 tasks,
    // 3996 in total, 1998 completed and 999 retries.
    Json repos = Json::array();
    for (int i = 0; i < 1000; ++i)
        repos.push_back({{"repoName", "github.com/org/repository-" + std::to_string(i)},
                         {"taskCount", i * 3},
                         {"totalCount", i * 4},
                         {"completedCount", i * 2},
                         {"retryCount", i}});
    Json models = Json::array();
    Json modelRates = Json::array();
    Json modelNames = Json::array();
    // One pass fills three arrays, so a model has the same name in its usage record, its retry
    // record and the plain list of names.
    for (int i = 0; i < 500; ++i) {
        const std::string name = "model-" + std::to_string(i);
        models.push_back({{"model", name},
                          {"inputTokens", 1000000 + i},
                          {"outputTokens", 20000 + i},
                          {"events", i * 7},
                          {"estimatedCostUsd", i * 0.37}});
        // The rate divides by a double and keeps its fraction (i = 250 gives 0.5), while the
        // retries use integer division (i = 251 gives 125).
        modelRates.push_back({{"model", name},
                              {"retryRate", i / 500.0},
                              {"totalTasks", i},
                              {"totalRetries", i / 2}});
        modelNames.push_back(name);
    }
    Json agents = Json::array();
    Json health = Json::array();
    Json refs = Json::array();
    // Agents, their health and the id/name references are built together under the same ids; every
    // fifth agent, 40 of the 200, is stale.
    for (int i = 0; i < 200; ++i) {
        const std::string id = "agent-" + std::to_string(i);
        agents.push_back({{"agentId", id},
                          {"agentName", "Agent " + std::to_string(i)},
                          {"taskCount", i},
                          {"retryCount", i / 3},
                          {"inputTokens", i * 1000},
                          {"outputTokens", i * 100},
                          {"avgDurationSec", i * 1.5}});
        health.push_back({{"agentId", id},
                          {"agentName", "Agent " + std::to_string(i)},
                          {"lastHeartbeatAt", "2024-05-01T09:30:00.123456Z"},
                          {"stale", i % 5 == 0},
                          {"activeTasks", i % 4},
                          {"totalSessions", i}});
        refs.push_back({{"id", id}, {"name", "Agent " + std::to_string(i)}});
    }
    // Added last: references into an ordered_json object do not survive insertions.
    reply["retryTrend"] = std::move(trend);
    // Moving hands each array over without a deep copy; the locals must not be read afterwards.
    reply["byRepo"] = std::move(repos);
    reply["byModel"] = std::move(models);
    reply["byModelRetryRate"] = std::move(modelRates);
    reply["availableModels"] = std::move(modelNames);
    reply["byAgent"] = std::move(agents);
    reply["agentHealth"] = std::move(health);
    reply["availableAgents"] = std::move(refs);
    return reply.dump();
}

// Built on the first call and kept for the whole process, so the three benchmarks work on the same
// bytes and their figures can be compared.
const std::string& reply() {
    static const std::string text = largeDashboardReply();
    return text;
}

void parseOnly(benchmark::State& state) {
    // DoNotOptimize keeps the compiler from dropping a result nobody reads. The temporary dies
    // inside the iteration, so freeing it is timed too.
    for (auto _ : state)
        benchmark::DoNotOptimize(parseJson(reply()));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * reply().size()));
}

void decodeParsed(benchmark::State& state) {
    // Parsed once before the loop, so the iterations time only the decoding; the document is const
    // and serves them all.
    const Json json = parseJson(reply());
    for (auto _ : state)
        benchmark::DoNotOptimize(AgenticDashboard::fromJson(json));
    // The rate is still counted in bytes of reply text, though no text is read in the loop, to be
    // comparable with the other two.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * reply().size()));
}

void parseAndDecode(benchmark::State& state) {
    for (auto _ : state)
        benchmark::DoNotOptimize(AgenticDashboard::fromJson(parseJson(reply())));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * reply().size()));
    // A plain counter, not a rate: the size of one reply in units of 1024 bytes.
    state.counters["replyKiB"] = static_cast<double>(reply().size()) / 1024.0;
}

} // namespace

BENCHMARK(parseOnly)->Unit(benchmark::kMillisecond);
BENCHMARK(decodeParsed)->Unit(benchmark::kMillisecond);
BENCHMARK(parseAndDecode)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
