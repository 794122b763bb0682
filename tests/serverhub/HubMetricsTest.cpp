/*
 * Drives HubMetrics by recording events, rendering them together with a snapshot of gauges, and
 * reading the text back through metricstest::Parse, so that assertions compare series values
 * rather than raw text. Counters and latencies accumulate in the HubMetrics object, while gauges
 * are handed to Render along with a cap on the per-node series. Each test that renders asserts an
 * empty parse error before it looks up values. The remaining cases hold the parser itself to
 * malformed text and check which peer addresses count as loopback.
 */
#include "serverhub/HubMetrics.h"
#include "serverhub/FailureLimiter.h"

#include "MetricsParser.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

using serverhub::HubMetrics;

namespace
{
HubMetrics::Gauges SomeGauges()
{
	// The per-node counts add up to ClientsConnected (3 + 2 = 5), so the cap test can tell the
	// real total from one summed over the rendered nodes, which would be 3.
	HubMetrics::Gauges gauges;
	gauges.NodesLinked = 2;
	gauges.ClientsConnected = 5;
	gauges.ClientsPerNode = {{"alpha", 3}, {"beta", 2}};
	gauges.PendingRequests = 1;
	gauges.TLSHandshakes = 7;
	gauges.TLSHandshakeFailures = 1;
	gauges.UptimeSeconds = 12.5;
	gauges.Version = "0.7";
	return gauges;
}
} // namespace

TEST(HubMetrics, CountersGaugesAndTheHistogramReadBack)
{
	HubMetrics metrics;
	metrics.Forwarded(HubMetrics::Answered);
	metrics.Forwarded(HubMetrics::Answered);
	metrics.Forwarded(HubMetrics::Timeout);
	metrics.Forwarded(HubMetrics::Refused);
	// 3 ms already counts at le 0.005, 300 ms first counts at le 0.5, and 30 s is beyond the 10 s
	// bucket, so only +Inf holds it. Buckets are cumulative, hence the expected 1, 1, 2, 2, 3; the
	// sum is 0.003 + 0.3 + 30 = 30.303.
	metrics.ForwardLatency(std::chrono::milliseconds(3));
	metrics.ForwardLatency(std::chrono::milliseconds(300));
	metrics.ForwardLatency(std::chrono::seconds(30));
	metrics.ToNode(10);
	// Two calls with 4 and 6 bytes must show as 2 messages but 10 bytes, which keeps the two
	// counters apart.
	metrics.ToClient(4);
	metrics.ToClient(6);
	metrics.HTTPBodyToNode(100);
	metrics.HTTPBodyToClient(2000);

	const metricstest::Parsed p = metricstest::Parse(metrics.Render(SomeGauges(), 100));
	ASSERT_EQ(p.Error, "");
	const std::pair<const char*, double> expected[] = {
	    {"serverhub_build_info{version=\"0.7\"}", 1},
	    {"serverhub_uptime_seconds", 12.5},
	    {"serverhub_nodes_linked", 2},
	    {"serverhub_clients_connected", 5},
	    {"serverhub_node_clients_connected{node=\"alpha\"}", 3},
	    {"serverhub_node_clients_connected{node=\"beta\"}", 2},
	    {"serverhub_pending_requests", 1},
	    {"serverhub_forwarded_requests_total{outcome=\"answered\"}", 2},
	    {"serverhub_forwarded_requests_total{outcome=\"500\"}", 0},
	    {"serverhub_forwarded_requests_total{outcome=\"408\"}", 1},
	    {"serverhub_forwarded_requests_total{outcome=\"503\"}", 0},
	    {"serverhub_forwarded_requests_total{outcome=\"4xx\"}", 1},
	    {"serverhub_forward_latency_seconds_bucket{le=\"0.005\"}", 1},
	    {"serverhub_forward_latency_seconds_bucket{le=\"0.25\"}", 1},
	    {"serverhub_forward_latency_seconds_bucket{le=\"0.5\"}", 2},
	    {"serverhub_forward_latency_seconds_bucket{le=\"10\"}", 2},
	    {"serverhub_forward_latency_seconds_bucket{le=\"+Inf\"}", 3},
	    {"serverhub_forward_latency_seconds_sum", 30.303},
	    {"serverhub_forward_latency_seconds_count", 3},
	    {"serverhub_ws_messages_total{direction=\"to_node\"}", 1},
	    {"serverhub_ws_messages_total{direction=\"to_client\"}", 2},
	    {"serverhub_ws_bytes_total{direction=\"to_node\"}", 10},
	    {"serverhub_ws_bytes_total{direction=\"to_client\"}", 10},
	    {"serverhub_http_bytes_total{direction=\"to_node\"}", 100},
	    {"serverhub_http_bytes_total{direction=\"to_client\"}", 2000},
	    {"serverhub_tls_handshakes_total", 7},
	    {"serverhub_tls_handshake_failures_total", 1},
	};
	// Compares within a few units in the last place, as the latency sum need not be the exact
	// double written in the table.
	for (const auto& [series, value] : expected)
		EXPECT_DOUBLE_EQ(p.Value(series), value) << series;
	EXPECT_EQ(p.Types.at("serverhub_forward_latency_seconds"), "histogram");
	EXPECT_EQ(p.Types.at("serverhub_forwarded_requests_total"), "counter");
}

// Node names come from peers: whatever they hold, the text stays parseable and the name readable.
TEST(HubMetrics, NodeNamesAreEscapedAsLabelValues)
{
	struct Case
	{
		std::string Name;
		std::string Label;
	};
	// Quotes, backslashes and line feeds gain a backslash; tab, carriage return and the stray byte
	// 0xff become a question mark, while valid UTF-8 passes unchanged. The fifth name, left
	// unescaped, would end its label and begin a new line with a sample of its own.
	const Case cases[] = {
	    {"plain", "plain"},
	    {"quo\"te", "quo\\\"te"},
	    {"back\\slash", "back\\\\slash"},
	    {"line\nfeed", "line\\nfeed"},
	    {"} 1\nserverhub_nodes_linked 99", "} 1\\nserverhub_nodes_linked 99"},
	    {"<img src=x onerror=alert(1)>", "<img src=x onerror=alert(1)>"},
	    {"tab\tcr\r", "tab?cr?"},
	    {"caf\xc3\xa9", "caf\xc3\xa9"},
	    {"bad\xff", "bad?"},
	};
	HubMetrics metrics;
	HubMetrics::Gauges gauges;
	for (const auto& c : cases)
	{
		EXPECT_EQ(serverhub::EscapeLabelValue(c.Name), c.Label) << c.Name;
		gauges.ClientsPerNode.emplace_back(c.Name, 1);
	}
	// All names share one rendering, so a single badly escaped one would spoil the parse for the
	// rest.
	const metricstest::Parsed p = metricstest::Parse(metrics.Render(gauges, 100));
	ASSERT_EQ(p.Error, "");
	for (const auto& c : cases)
		EXPECT_EQ(p.Value("serverhub_node_clients_connected{node=\"" + c.Label + "\"}"), 1) << c.Name;
	// NodesLinked was never set, so 99 here would mean the text inside the fifth name was read as
	// a sample.
	EXPECT_EQ(p.Value("serverhub_nodes_linked"), 0);
}

TEST(HubMetrics, PerNodeSeriesStopAtTheCap)
{
	HubMetrics metrics;
	const metricstest::Parsed p = metricstest::Parse(metrics.Render(SomeGauges(), 1));
	ASSERT_EQ(p.Error, "");
	EXPECT_EQ(p.Value("serverhub_node_clients_connected{node=\"alpha\"}"), 3);
	// With a cap of 1 only the first node, alpha, gets a series; -1 stands for a series that is
	// absent from the text.
	EXPECT_EQ(p.Value("serverhub_node_clients_connected{node=\"beta\"}"), -1);
	EXPECT_EQ(p.Value("serverhub_clients_connected"), 5) << "the total counts every node";
}

// Counted from many threads at once, nothing is lost (and TSan sees no race).
TEST(HubMetrics, ConcurrentCountsAddUp)
{
	HubMetrics metrics;
	constexpr int Threads = 4;
	constexpr int Each = 10000;
	std::vector<std::thread> threads;
	for (int t = 0; t < Threads; ++t)
		threads.emplace_back(
		    [&]
		    {
			    for (int i = 0; i < Each; ++i)
			    {
				    metrics.Forwarded(HubMetrics::Answered);
				    metrics.ForwardLatency(std::chrono::microseconds(100));
				    metrics.ToNode(1);
			    }
		    });
	// Joining before rendering makes the totals final: 4 threads of 10000 rounds give 40000, also
	// for the bytes, since each message counts one.
	for (auto& thread : threads)
		thread.join();
	const metricstest::Parsed p = metricstest::Parse(metrics.Render({}, 0));
	ASSERT_EQ(p.Error, "");
	EXPECT_EQ(p.Value("serverhub_forwarded_requests_total{outcome=\"answered\"}"), Threads * Each);
	EXPECT_EQ(p.Value("serverhub_forward_latency_seconds_count"), Threads * Each);
	EXPECT_EQ(p.Value("serverhub_ws_bytes_total{direction=\"to_node\"}"), Threads * Each);
}

TEST(HubMetrics, TheParserRefusesWhatAScraperWould)
{
	// A parser that let these through would let the rendering tests pass on broken output. In the
	// last text the cumulative count falls from 2 at le 1 to 1 at +Inf.
	const std::pair<const char*, const char*> cases[] = {
	    {"no HELP or TYPE", "x 1\n"},
	    {"unescaped quote", "# HELP x h\n# TYPE x gauge\nx{a=\"b\"c\"} 1\n"},
	    {"not a number", "# HELP x h\n# TYPE x gauge\nx one\n"},
	    {"twice", "# HELP x h\n# TYPE x gauge\nx 1\nx 2\n"},
	    {"no final line feed", "# HELP x h\n# TYPE x gauge\nx 1"},
	    {"buckets going down",
	     "# HELP h h\n# TYPE h histogram\nh_bucket{le=\"1\"} 2\nh_bucket{le=\"+Inf\"} 1\nh_count 1\n"},
	};
	for (const auto& [label, text] : cases)
		EXPECT_NE(metricstest::Parse(text).Error, "") << label;
}

TEST(HubMetrics, OnlyLoopbackPeersAreLocal)
{
	// Addresses across the 127 block count, also when mapped into IPv6, and the IPv6 loopback
	// counts with or without brackets. A host name or an empty peer does not.
	const std::pair<const char*, bool> cases[] = {
	    {"127.0.0.1:5000", true},   {"127.8.9.10:1", true},     {"::ffff:127.0.0.1:80", true}, {"[::1]:443", true},
	    {"::1:443", true},          {"10.0.0.1:80", false},     {"::ffff:10.0.0.1:80", false}, {"[::2]:443", false},
	    {"[::8.8.8.8]:443", false}, {"2001:db8::1:443", false}, {"localhost:80", false},       {"", false},
	};
	for (const auto& [remote, bLocal] : cases)
		EXPECT_EQ(serverhub::IsLoopbackPeer(remote), bLocal) << remote;
}
