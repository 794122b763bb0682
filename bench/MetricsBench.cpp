// The bookkeeping of one forwarded request (its pending entry stored and taken under the table's
// lock, the per-node count) with and without the /metrics counters it now bumps: an outcome, a
// latency observation (with its clock reading) and the relayed message counters.

#include "serverhub/HubMetrics.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <map>
#include <mutex>
#include <string>

namespace
{
struct Pending
{
	std::string NodeID;
	std::chrono::steady_clock::time_point Started;
};

struct Table
{
	std::mutex Mutex;
	std::map<std::string, Pending> Entries;
	std::map<std::string, size_t> PerNode;
};

template <bool bMetrics>
void BM_ForwardBookkeeping(benchmark::State& state)
{
	static Table table;
	static serverhub::HubMetrics metrics;
	const std::string node = "2c1743a391305fbf367df8e4f069f9f9";
	// Each thread its own IDs: the entries do not collide.
	std::string id = "req-" + std::to_string(state.thread_index()) + "-00000000";
	uint64_t n = 0;
	for (auto _ : state)
	{
		id.replace(id.size() - 8, 8, std::to_string(10000000 + (n++ % 1000)));
		const auto started = bMetrics ? std::chrono::steady_clock::now() : std::chrono::steady_clock::time_point();
		{
			std::lock_guard<std::mutex> lock(table.Mutex);
			table.Entries.emplace(id, Pending{node, started});
			++table.PerNode[node];
		}
		{
			std::lock_guard<std::mutex> lock(table.Mutex);
			table.Entries.erase(id);
			--table.PerNode[node];
		}
		if constexpr (bMetrics)
		{
			metrics.ForwardLatency(std::chrono::steady_clock::now() - started);
			metrics.Forwarded(serverhub::HubMetrics::Answered);
			metrics.ToNode(64);
		}
	}
}
} // namespace

BENCHMARK_TEMPLATE(BM_ForwardBookkeeping, false)->Name("ForwardBookkeeping/without_metrics")->ThreadRange(1, 2);
BENCHMARK_TEMPLATE(BM_ForwardBookkeeping, true)->Name("ForwardBookkeeping/with_metrics")->ThreadRange(1, 2);
