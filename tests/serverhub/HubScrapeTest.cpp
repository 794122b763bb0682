// GET /metrics end to end: the real serverhub program, test nodes (one named with characters the
// format has to escape), a WebSocket client and curl. The scraped text is read as a scraper reads
// it (and by promtool), and its counters move as the test drives traffic. Every wait is bounded; only the children
// started here are signalled, by their PIDs.

#include "HubProcessSupport.h"
#include "MetricsParser.h"

#include <gtest/gtest.h>

#include <signal.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

using namespace hubtest;

namespace
{
namespace fs = std::filesystem;

// A node name that breaks a format writer which does not escape label values.
const std::string OddName = "odd\"name\\with}\nlines";
const std::string OddLabel = "odd\\\"name\\\\with}\\nlines";

metricstest::Parsed Scrape(int port, const std::vector<std::string>& extra = {})
{
	const nettest::CommandResult r = Curl(port, "/metrics", extra);
	metricstest::Parsed parsed;
	if (StatusLine(r.Output) != "HTTP/1.1 200 OK" ||
	    r.Output.find("\r\nContent-Type: text/plain; version=0.0.4; charset=utf-8\r\n") == std::string::npos)
		parsed.Error = "no metrics: " + r.Output;
	else
		parsed = metricstest::Parse(Body(r.Output));
	return parsed;
}

// Scrapes until series has value; the last scrape.
metricstest::Parsed ScrapeUntil(int port, const std::string& series, double value)
{
	metricstest::Parsed parsed;
	for (int i = 0; i < 100; ++i)
	{
		parsed = Scrape(port);
		if (!parsed.Error.empty() || parsed.Value(series) == value)
			break;
		std::this_thread::sleep_for(50ms);
	}
	return parsed;
}

class HubScrape : public SharedHubTest<HubScrape>
{
protected:
	static void SetUpTestSuite()
	{
		sHub.bReady = sHub.Start("\"metrics\": {\"enabled\": true, \"max-node-series\": 10}") &&
		              sHub.Link("alpha", R"({"subnodes": [{"name": "a"}]})") == AlphaID &&
		              !sHub.Link(OddName).empty() && WaitForList(sHub.Port, KeyA);
	}
};
} // namespace

TEST_F(HubScrape, CountersMoveWithTraffic)
{
	const metricstest::Parsed before = Scrape(sHub.Port);
	ASSERT_EQ(before.Error, "");
	EXPECT_EQ(before.Value("serverhub_nodes_linked"), 2);
	EXPECT_EQ(before.Value("serverhub_node_clients_connected{node=\"alpha\"}"), 0);
	EXPECT_EQ(before.Value("serverhub_node_clients_connected{node=\"" + OddLabel + "\"}"), 0);
	EXPECT_GE(before.Value("serverhub_tls_handshakes_total"), 3) << "two nodes' /reg and links, this scrape";
	EXPECT_GT(before.Value("serverhub_uptime_seconds"), 0);
	EXPECT_EQ(before.Value("serverhub_build_info{version=\"0.7\"}"), 1);

	// A forwarded request the node answers, and two that go nowhere.
	const nettest::CommandResult answered = Curl(sHub.Port, AlphaBase + "/x", {"--data", "12345"});
	EXPECT_EQ(StatusLine(answered.Output), "HTTP/1.1 200 OK") << answered.Output;
	EXPECT_EQ(StatusLine(Curl(sHub.Port, "/nodes/" + std::string(32, '0') + "/" + KeyA + "/x").Output),
	          "HTTP/1.1 404 Node not found");
	EXPECT_EQ(StatusLine(Curl(sHub.Port, "/nodes/" + AlphaID).Output), "HTTP/1.1 400 Missing node or subnode ID");

	// A WebSocket client: its message goes to the node and the echo back.
	TestClient client(sHub.Path(), sHub.Port, AlphaBase + "/ws");
	ASSERT_TRUE(client.WaitOpen()) << client.Output();
	ASSERT_TRUE(client.Send("hello"));
	ASSERT_TRUE(client.WaitForOutput("message ", 10s)) << client.Output();
	const metricstest::Parsed during = ScrapeUntil(sHub.Port, "serverhub_clients_connected", 1);
	ASSERT_EQ(during.Error, "");
	EXPECT_EQ(during.Value("serverhub_clients_connected"), 1);
	EXPECT_EQ(during.Value("serverhub_node_clients_connected{node=\"alpha\"}"), 1);
	ASSERT_TRUE(client.Send(R"({"close": 1000})"));
	EXPECT_NE(client.WaitClosed(), "");

	const metricstest::Parsed after = ScrapeUntil(sHub.Port, "serverhub_clients_connected", 0);
	ASSERT_EQ(after.Error, "");
	const auto moved = [&](const std::string& series) { return after.Value(series) - before.Value(series); };
	EXPECT_EQ(moved("serverhub_forwarded_requests_total{outcome=\"answered\"}"), 1);
	EXPECT_EQ(moved("serverhub_forwarded_requests_total{outcome=\"4xx\"}"), 2);
	EXPECT_EQ(moved("serverhub_forwarded_requests_total{outcome=\"500\"}"), 0);
	EXPECT_EQ(moved("serverhub_forward_latency_seconds_count"), 1);
	EXPECT_EQ(moved("serverhub_ws_messages_total{direction=\"to_node\"}"), 1);
	EXPECT_EQ(moved("serverhub_ws_messages_total{direction=\"to_client\"}"), 1);
	EXPECT_EQ(moved("serverhub_ws_bytes_total{direction=\"to_node\"}"), 5);
	EXPECT_GT(moved("serverhub_ws_bytes_total{direction=\"to_client\"}"), 0);
	EXPECT_EQ(moved("serverhub_http_bytes_total{direction=\"to_node\"}"), 5);
	EXPECT_EQ(moved("serverhub_http_bytes_total{direction=\"to_client\"}"), double(Body(answered.Output).size()));
	EXPECT_EQ(after.Value("serverhub_pending_requests"), 0);

	// Prometheus' own checker reads the same text, the odd node's series included.
	const std::string text = Body(Curl(sHub.Port, "/metrics").Output);
	ASSERT_NE(text.find("node=\"" + OddLabel + "\""), std::string::npos) << text;
	const nettest::CommandResult checked = nettest::RunCommand({"promtool", "check", "metrics"}, 30s, text);
	EXPECT_EQ(checked.Status, 0) << checked.Output;
	EXPECT_EQ(checked.Output, "");
}

// Off by default, as the hub always was; a scrape is a GET; a token, when configured, is needed.
TEST_F(HubScrape, AccessAsConfigured)
{
	EXPECT_EQ(StatusLine(Curl(sHub.Port, "/metrics", {"-X", "POST"}).Output), "HTTP/1.1 405 Method Not Allowed");

	const NewToken made = MakeToken("scraper");
	ASSERT_FALSE(made.Token.empty()) << made.Output;
	const std::string& token = made.Token;
	const std::string& digest = made.Digest;

	struct Case
	{
		const char* Label;
		std::string Metrics;
		std::vector<std::string> Curl;
		const char* Status;
	};
	const Case cases[] = {
	    {"not configured", "", {}, "HTTP/1.1 400 Bad Request"},
	    {"disabled", R"("metrics": {"enabled": false})", {}, "HTTP/1.1 400 Bad Request"},
	    {"token, none sent",
	     R"("metrics": {"enabled": true, "token": ")" + digest + "\"}",
	     {},
	     "HTTP/1.1 401 Unauthorized"},
	    {"token, another sent",
	     R"("metrics": {"enabled": true, "token": ")" + digest + "\"}",
	     {"-H", "Authorization: Bearer " + OtherToken(token)},
	     "HTTP/1.1 401 Unauthorized"},
	    {"token, sent",
	     R"("metrics": {"enabled": true, "token": ")" + digest + "\"}",
	     {"-H", "Authorization: Bearer " + token},
	     "HTTP/1.1 200 OK"},
	};
	int n = 0;
	for (const auto& c : cases)
	{
		SCOPED_TRACE(c.Label);
		const fs::path dir = sHub.Path() / ("case" + std::to_string(++n));
		fs::create_directories(dir);
		nettest::WriteFile(dir / "hub.conf", HubConfig(0, c.Metrics));
		Hub hub(dir, dir / "hub.conf");
		const int port = hub.WaitForPort();
		ASSERT_NE(port, 0) << hub.Output();
		const nettest::CommandResult r = Curl(port, "/metrics", c.Curl);
		EXPECT_EQ(StatusLine(r.Output), c.Status) << r.Output;
		EXPECT_EQ(hub.StopWith(SIGTERM), SIGTERM) << hub.Output();
	}
}
