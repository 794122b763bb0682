#pragma once
// Numbers a monitoring system scrapes from GET /metrics, in the text exposition format 0.0.4.
//
// Counters are atomics bumped on the hot path with relaxed order (no lock per request); gauges
// (nodes, clients, pending requests) are read from the hub's own state when scraped.

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace serverhub
{
// Forwarding latency in seconds, with cumulative buckets as the format wants them.
class LatencyHistogram
{
public:
	static constexpr std::array<double, 11> Bounds{0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10};

	void Observe(std::chrono::steady_clock::duration took);

	// Per bucket (not cumulative), the last one past every bound; the sum in microseconds.
	std::array<uint64_t, Bounds.size() + 1> Counts() const;
	uint64_t SumMicros() const { return mSumMicros.load(std::memory_order_relaxed); }

private:
	std::array<std::atomic<uint64_t>, Bounds.size() + 1> mCounts{};
	std::atomic<uint64_t> mSumMicros{0};
};

class HubMetrics
{
public:
	// How a request to /nodes/... ended.
	enum EOutcome
	{
		Answered,  // the node's answer went back
		NodeError, // 500: the node failed or could not be asked
		Timeout,   // 408: no answer within "http-timeout"
		Busy,      // 503: too many requests wait for the node
		Refused,   // 4xx: not forwardable, or no such node or subnode
		NumOutcomes
	};

	void Forwarded(EOutcome outcome) { mForwarded[outcome].fetch_add(1, std::memory_order_relaxed); }
	void ForwardLatency(std::chrono::steady_clock::duration took) { mLatency.Observe(took); }
	void ToNode(size_t bytes) { Add(mMessagesToNodes, mBytesToNodes, bytes); }
	void ToClient(size_t bytes) { Add(mMessagesToClients, mBytesToClients, bytes); }
	// Bodies of forwarded HTTP requests and of the nodes' answers.
	void HTTPBodyToNode(size_t bytes) { mHTTPBytesToNodes.fetch_add(bytes, std::memory_order_relaxed); }
	void HTTPBodyToClient(size_t bytes) { mHTTPBytesToClients.fetch_add(bytes, std::memory_order_relaxed); }

	// What the hub's state says at the scrape.
	struct Gauges
	{
		uint64_t NodesLinked = 0;
		uint64_t ClientsConnected = 0;
		// Node name and its clients, the busiest first; at most the configured number are shown.
		std::vector<std::pair<std::string, uint64_t>> ClientsPerNode;
		uint64_t PendingRequests = 0;
		uint64_t TLSHandshakes = 0;
		uint64_t TLSHandshakeFailures = 0;
		double UptimeSeconds = 0;
		std::string Version;
	};

	std::string Render(const Gauges& gauges, size_t maxNodeSeries) const;

private:
	static void Add(std::atomic<uint64_t>& messages, std::atomic<uint64_t>& bytes, size_t size)
	{
		messages.fetch_add(1, std::memory_order_relaxed);
		bytes.fetch_add(size, std::memory_order_relaxed);
	}

	std::array<std::atomic<uint64_t>, NumOutcomes> mForwarded{};
	LatencyHistogram mLatency;
	std::atomic<uint64_t> mMessagesToNodes{0};
	std::atomic<uint64_t> mMessagesToClients{0};
	std::atomic<uint64_t> mBytesToNodes{0};
	std::atomic<uint64_t> mBytesToClients{0};
	std::atomic<uint64_t> mHTTPBytesToNodes{0};
	std::atomic<uint64_t> mHTTPBytesToClients{0};
};

// A label value as the format writes it between double quotes: backslash, double quote and line
// feed escaped. Peers name nodes: their names go through this.
std::string EscapeLabelValue(std::string_view value);
} // namespace serverhub
