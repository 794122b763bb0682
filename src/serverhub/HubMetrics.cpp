/*
 * Counts what passes through the hub and writes it out in the Prometheus text format. Observe adds
 * to relaxed atomic counters, and Render reads them together with the gauges its caller passes in,
 * building the whole text through one Writer. No lock is taken, so a scrape during traffic may see
 * one counter already raised and a related one not yet. Text from outside, such as node names, has
 * to go through EscapeLabelValue before it becomes a label.
 */
#include "serverhub/HubMetrics.h"

#include "serverhub/ServerHubUtils.h"

#include <algorithm>
#include <cstdio>

namespace serverhub
{
namespace
{
// Bounds as written ("0.005", "2.5", "10"); sums and times to the microsecond.
std::string Bound(double value)
{
	// %g drops trailing zeros, so 10 gives "10" and not "10.000000"; the text is part of the
	// series' identity and must stay the same from scrape to scrape.
	char text[32];
	std::snprintf(text, sizeof text, "%g", value);
	return text;
}

std::string Seconds(double value)
{
	char text[40];
	std::snprintf(text, sizeof text, "%.6f", value);
	return text;
}

// Builds the text in the order of the calls; a family's samples must directly follow its Family
// call, as the format wants the lines of one metric together.
class Writer
{
public:
	// The HELP and TYPE lines of a family.
	void Family(const char* name, const char* type, const char* help)
	{
		mOut += "# HELP ";
		mOut += name;
		mOut += ' ';
		mOut += help;
		mOut += "\n# TYPE ";
		mOut += name;
		mOut += ' ';
		mOut += type;
		mOut += '\n';
	}

	// One sample; labels is the text between the braces, already escaped (empty: none).
	void Sample(const std::string& name, const std::string& labels, const std::string& value)
	{
		mOut += name;
		if (!labels.empty())
			mOut += '{' + labels + '}';
		mOut += ' ';
		mOut += value;
		mOut += '\n';
	}

	void Sample(const std::string& name, const std::string& labels, uint64_t value)
	{
		Sample(name, labels, std::to_string(value));
	}

	std::string Take() { return std::move(mOut); }

private:
	std::string mOut;
};

// The order is that of mForwarded: Render pairs label i with counter i, so a new outcome needs the
// same place in both.
const char* const OutcomeLabels[HubMetrics::NumOutcomes] = {"answered", "500", "408", "503", "4xx"};
} // namespace

void LatencyHistogram::Observe(std::chrono::steady_clock::duration took)
{
	const double seconds = std::chrono::duration<double>(took).count();
	// lower_bound finds the first bound not below the time, so a time equal to a bound counts in
	// that bucket, as "le" demands. With bounds 1 and 2.5, 1 s goes to bucket 0, 1.2 s to bucket 1
	// and 3 s to bucket 2, the extra one past the last bound.
	const size_t bucket = static_cast<size_t>(std::lower_bound(Bounds.begin(), Bounds.end(), seconds) - Bounds.begin());
	// Only the one bucket is raised; Render does the summing up.
	mCounts[bucket].fetch_add(1, std::memory_order_relaxed);
	const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(took).count();
	// A negative duration adds 0, since the cast to uint64_t would turn it into a huge number.
	mSumMicros.fetch_add(static_cast<uint64_t>(std::max<decltype(micros)>(0, micros)), std::memory_order_relaxed);
}

std::array<uint64_t, LatencyHistogram::Bounds.size() + 1> LatencyHistogram::Counts() const
{
	std::array<uint64_t, Bounds.size() + 1> counts{};
	for (size_t i = 0; i < counts.size(); ++i)
		counts[i] = mCounts[i].load(std::memory_order_relaxed);
	return counts;
}

std::string EscapeLabelValue(std::string_view value)
{
	// The format is UTF-8: bytes that are not are shown as '?', as are control characters.
	const bool bUTF8 = IsValidUTF8(value);
	std::string out;
	out.reserve(value.size());
	for (const char c : value)
	{
		const auto byte = static_cast<unsigned char>(c);
		if (c == '\\')
			out += "\\\\";
		else if (c == '"')
			out += "\\\"";
		else if (c == '\n')
			out += "\\n";
		else if (byte < 0x20 || byte == 0x7f || (byte >= 0x80 && !bUTF8))
			out += '?';
		else
			out += c;
	}
	return out;
}

std::string HubMetrics::Render(const Gauges& gauges, size_t maxNodeSeries) const
{
	Writer w;
	w.Family("serverhub_build_info", "gauge", "The hub's version, as a label; always 1.");
	w.Sample("serverhub_build_info", "version=\"" + EscapeLabelValue(gauges.Version) + "\"", 1);
	w.Family("serverhub_uptime_seconds", "gauge", "Seconds since the hub started.");
	w.Sample("serverhub_uptime_seconds", "", Seconds(gauges.UptimeSeconds));
	w.Family("serverhub_nodes_linked", "gauge", "Nodes linked now.");
	w.Sample("serverhub_nodes_linked", "", gauges.NodesLinked);
	w.Family("serverhub_clients_connected", "gauge", "WebSocket clients of nodes connected now.");
	w.Sample("serverhub_clients_connected", "", gauges.ClientsConnected);
	w.Family("serverhub_node_clients_connected", "gauge",
	         "WebSocket clients connected now, per node (the nodes with the most clients).");
	// Takes the first entries as they come, so the list has to arrive with the most clients first;
	// a limit of 0 leaves the family without samples.
	for (size_t i = 0; i < gauges.ClientsPerNode.size() && i < maxNodeSeries; ++i)
		w.Sample("serverhub_node_clients_connected",
		         "node=\"" + EscapeLabelValue(gauges.ClientsPerNode[i].first) + "\"", gauges.ClientsPerNode[i].second);
	w.Family("serverhub_pending_requests", "gauge", "Forwarded HTTP requests waiting for their node's answer.");
	w.Sample("serverhub_pending_requests", "", gauges.PendingRequests);

	w.Family("serverhub_forwarded_requests_total", "counter", "HTTP requests to nodes, by how they ended.");
	for (size_t i = 0; i < NumOutcomes; ++i)
		w.Sample("serverhub_forwarded_requests_total", std::string("outcome=\"") + OutcomeLabels[i] + "\"",
		         mForwarded[i].load(std::memory_order_relaxed));
	w.Family("serverhub_forward_latency_seconds", "histogram",
	         "From a forwarded request to its node's answer, its failure or its timeout.");
	// One copy serves the buckets and the count, so "+Inf" and _count agree even while Observe
	// runs. Counts of 3, 2 and 1 are written as 3, 5 and 6.
	const auto counts = mLatency.Counts();
	uint64_t cumulative = 0;
	for (size_t i = 0; i < LatencyHistogram::Bounds.size(); ++i)
	{
		cumulative += counts[i];
		w.Sample("serverhub_forward_latency_seconds_bucket", "le=\"" + Bound(LatencyHistogram::Bounds[i]) + "\"",
		         cumulative);
	}
	cumulative += counts.back();
	w.Sample("serverhub_forward_latency_seconds_bucket", "le=\"+Inf\"", cumulative);
	// The sum is kept in whole microseconds, so 1500000 is written as 1.500000.
	w.Sample("serverhub_forward_latency_seconds_sum", "", Seconds(double(mLatency.SumMicros()) / 1e6));
	w.Sample("serverhub_forward_latency_seconds_count", "", cumulative);

	w.Family("serverhub_ws_messages_total", "counter", "WebSocket messages relayed, by direction.");
	w.Sample("serverhub_ws_messages_total", "direction=\"to_node\"", mMessagesToNodes.load(std::memory_order_relaxed));
	w.Sample("serverhub_ws_messages_total", "direction=\"to_client\"",
	         mMessagesToClients.load(std::memory_order_relaxed));
	w.Family("serverhub_ws_bytes_total", "counter", "Bytes of WebSocket messages relayed, by direction.");
	w.Sample("serverhub_ws_bytes_total", "direction=\"to_node\"", mBytesToNodes.load(std::memory_order_relaxed));
	w.Sample("serverhub_ws_bytes_total", "direction=\"to_client\"", mBytesToClients.load(std::memory_order_relaxed));

	w.Family("serverhub_http_bytes_total", "counter", "Bytes of forwarded HTTP bodies, by direction.");
	w.Sample("serverhub_http_bytes_total", "direction=\"to_node\"", mHTTPBytesToNodes.load(std::memory_order_relaxed));
	w.Sample("serverhub_http_bytes_total", "direction=\"to_client\"",
	         mHTTPBytesToClients.load(std::memory_order_relaxed));

	w.Family("serverhub_tls_handshakes_total", "counter", "TLS handshakes completed.");
	w.Sample("serverhub_tls_handshakes_total", "", gauges.TLSHandshakes);
	w.Family("serverhub_tls_handshake_failures_total", "counter", "TLS handshakes that failed.");
	w.Sample("serverhub_tls_handshake_failures_total", "", gauges.TLSHandshakeFailures);
	return w.Take();
}
} // namespace serverhub
