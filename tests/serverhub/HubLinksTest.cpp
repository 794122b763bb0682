// Node links and the WebSocket clients routed to them, end to end: the real serverhub program with
// real TLS, test nodes and clients written with the npm "ws" package, and curl for /reg and /list.
// Every wait is bounded; only the children started here are signalled, by their PIDs.

#include "HubProcessSupport.h"

#include <gtest/gtest.h>

#include <signal.h>

#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

using namespace hubtest;

namespace
{
namespace fs = std::filesystem;

const std::string ChatID = "aa8af3ebe14831a7cd1b6d1383a03755";

// A JSON string of text.
std::string Json(const std::string& text)
{
	std::string out = "\"";
	for (const char c : text)
	{
		if (c == '"' || c == '\\')
			out += '\\';
		out += c;
	}
	return out + "\"";
}

class HubLinks : public ::testing::Test
{
protected:
	// Starts the hub with extra configuration members and environment; false when it did not come up.
	bool StartHub(const std::string& extra = "", std::vector<std::string> env = {})
	{
		const fs::path config = mDir.Path() / "hub.conf";
		nettest::WriteFile(config, HubConfig(0, extra));
		mHub = std::make_unique<Hub>(mDir.Path(), config, std::move(env));
		mPort = mHub->WaitForPort();
		return mPort != 0;
	}

	std::string List(const std::string& path = "/list")
	{
		const auto r = Curl(mPort, path);
		EXPECT_EQ(StatusLine(r.Output), "HTTP/1.1 200 OK") << r.Output;
		return Body(r.Output);
	}

	// Waits until /list answers text; the last answer otherwise.
	std::string WaitForList(const std::string& text, std::chrono::milliseconds timeout = 10s)
	{
		const auto until = std::chrono::steady_clock::now() + timeout;
		std::string body;
		do
		{
			body = List();
			if (body == text)
				break;
			std::this_thread::sleep_for(50ms);
		} while (std::chrono::steady_clock::now() < until);
		return body;
	}

	// Waits until /list names the subnode key count times.
	bool WaitForSubnodes(const std::string& key, size_t count)
	{
		for (int i = 0; i < 200; ++i)
		{
			const std::string body = List();
			size_t found = 0;
			for (size_t at = body.find(key); at != std::string::npos; at = body.find(key, at + 1))
				++found;
			if (found == count)
				return true;
			std::this_thread::sleep_for(50ms);
		}
		return false;
	}

	std::unique_ptr<TestClient> StartClient(const std::string& path)
	{
		return std::make_unique<TestClient>(mDir.Path(), mPort, path);
	}

	// The UID the node was given in the "connect" request whose data ends with tail; empty when none
	// came in time.
	static std::string ConnectedUID(TestNode& node, const std::string& tail)
	{
		const std::string end = tail + "},\"request\":\"connect\"}";
		if (!node.WaitForOutput(end, 10s))
			return "";
		const std::string& out = node.Output();
		const size_t at = out.find(end);
		const size_t ref = out.rfind("{\"data\":{\"ref\":\"", at);
		return ref == std::string::npos ? "" : out.substr(ref + 16, 16);
	}

	struct Connect
	{
		std::string UID;
		std::string Target;
		std::string URI;
	};

	// The node's "connect" requests, in order, once there are count of them.
	static std::vector<Connect> WaitForConnects(TestNode& node, size_t count)
	{
		static const std::regex line(
		    R"re(request \{"data":\{"ref":"([0-9a-f]{16})","target":"([^"]*)","uri":"([^"]*)"\},"request":"connect"\})re");
		std::vector<Connect> found;
		for (int i = 0; i < 100; ++i)
		{
			found.clear();
			const std::string& out = node.Output();
			for (auto it = std::sregex_iterator(out.begin(), out.end(), line); it != std::sregex_iterator(); ++it)
				found.push_back({(*it)[1], (*it)[2], (*it)[3]});
			if (found.size() >= count)
				break;
			// Reads what comes within 100 ms.
			node.WaitForOutput("\x01", 100ms);
		}
		return found;
	}

	std::string Register(const std::string& name)
	{
		return StatusLine(Curl(mPort, "/reg", {"-d", "{\"name\": \"" + name + "\", \"version\": {}}"}).Output);
	}

	std::unique_ptr<TestNode> StartNode(const std::string& name, const std::string& options = "{}")
	{
		return std::make_unique<TestNode>(mDir.Path(), mPort, name, options);
	}

	// Stops the hub; it must end with the signal's status and no sanitizer report.
	void TearDown() override
	{
		if (mHub)
		{
			EXPECT_EQ(mHub->StopWith(SIGTERM), SIGTERM) << mHub->Output();
		}
	}

	nettest::TempDir mDir;
	std::unique_ptr<Hub> mHub;
	int mPort = 0;
};
} // namespace

TEST_F(HubLinks, NodeLinksAnnouncesSubnodesAndLeaves)
{
	ASSERT_TRUE(StartHub()) << mHub->Output();
	auto node = StartNode("alpha", R"({"subnodes": [{"name": "a", "group": "g1", "pingable": true},
	                                                {"name": "b", "group": "g2"}, {"name": "a", "group": "g3"}]})");
	ASSERT_EQ(node->WaitLinked(), AlphaID) << node->Output() << mHub->Output();
	const std::string listed = "{\"" + AlphaID + "\":{\"name\":\"alpha\",\"subnodes\":{\"" + KeyA +
	                           "\":{\"group\":\"g3\",\"name\":\"a\"},\"" + KeyB +
	                           "\":{\"group\":\"g2\",\"name\":\"b\"}},\"ws-clients\":0}}\n";
	EXPECT_EQ(WaitForList(listed), listed) << mHub->Output();
	EXPECT_EQ(List("/list/alpha"), listed);
	EXPECT_EQ(List("/list/beta"), "{}\n");
	EXPECT_EQ(Register("alpha"), "HTTP/1.1 406 Node with this name already exists!");

	// Whatever the node sends, the link stays: each of these is dropped with a log line.
	for (const char* raw : {"not JSON", "[1]", "5", "{\"type\": \"event\"}",
	                        R"({"type": "event", "contextID": 2, "sentTS": 1, "payload": "text"})",
	                        R"({"type": "event", "contextID": 2, "sentTS": 1, "payload": {"name": 5}})",
	                        R"({"type": "error", "contextID": 2, "sentTS": 1, "payload": [1]})"})
		ASSERT_TRUE(node->Command(std::string("{\"raw\": ") + Json(raw) + "}"));
	for (const char* event : {R"("endpoint-added", "data": 5)", R"("endpoint-added", "data": {"name": 5})",
	                          R"("endpoint-added", "data": {"name": "c", "group": []})",
	                          R"("endpoint-added", "data": {"name": "c", "pingable": "yes"})",
	                          R"("client-ws", "data": [])", R"("client-ws", "data": {"client": 1, "msg": "x"})",
	                          R"("client-ws", "data": {"client": "0123456789abcdef", "msg": {}})",
	                          R"("client-ws", "data": {"client": "0123456789abcdef", "msg": "nobody"})"})
		ASSERT_TRUE(node->Command(std::string("{\"event\": ") + event + "}"));
	ASSERT_TRUE(node->Command(R"({"event": "endpoint-added", "data": {"name": "chat"}})"));
	const std::string withChat = "{\"" + AlphaID + "\":{\"name\":\"alpha\",\"subnodes\":{\"" + KeyA +
	                             "\":{\"group\":\"g3\",\"name\":\"a\"},\"" + KeyB +
	                             "\":{\"group\":\"g2\",\"name\":\"b\"},\"" + ChatID +
	                             "\":{\"group\":\"\",\"name\":\"chat\"}},\"ws-clients\":0}}\n";
	EXPECT_EQ(WaitForList(withChat), withChat) << mHub->Output();
	EXPECT_TRUE(mHub->WaitForOutput("Node " + AlphaID + " sent a malformed \"client-ws\": {\"client\":1,", 5s))
	    << mHub->Output();

	const auto leaving = std::chrono::steady_clock::now();
	ASSERT_TRUE(node->Command(R"({"close": 1000, "reason": "bye"})"));
	int status = 0;
	ASSERT_TRUE(node->WaitForExit(15s, status)) << node->Output();
	EXPECT_EQ(WaitForList("{}\n", 10s), "{}\n") << mHub->Output();
	// Noticed at once, so that a restarting node can register again.
	EXPECT_LT(std::chrono::steady_clock::now() - leaving, 3s);
	// The remote reason is the node's; the local one may be the transport's when the node drops TCP
	// right after the close handshake.
	EXPECT_TRUE(mHub->WaitForOutput("/bye)", 10s)) << mHub->Output();
	EXPECT_TRUE(std::regex_search(mHub->Output(), std::regex("Removed node " + AlphaID + " \\([^/\n]*/bye\\)")))
	    << mHub->Output();
	// The registration went with the link.
	auto again = StartClient("/link/" + AlphaID);
	EXPECT_EQ(again->WaitClosed(), "closed 1008 No such node is registered!");
	EXPECT_EQ(Register("alpha"), "HTTP/1.1 200 OK");
}

TEST_F(HubLinks, RefusalsCloseWith1008AndTheirReason)
{
	ASSERT_TRUE(StartHub()) << mHub->Output();
	const std::string subnodeA = R"("subnodes": [{"name": "a"}])";
	auto alpha = StartNode("alpha", "{" + subnodeA + "}");
	auto beta = StartNode("beta", "{" + subnodeA + R"(, "connect": "deny:full"})");
	auto chat = StartNode("chat", "{" + subnodeA + R"(, "connect": "silent"})");
	ASSERT_EQ(alpha->WaitLinked(), AlphaID) << alpha->Output();
	ASSERT_EQ(beta->WaitLinked(), BetaID) << beta->Output();
	ASSERT_EQ(chat->WaitLinked(), ChatID) << chat->Output();
	ASSERT_TRUE(WaitForSubnodes(KeyA, 3)) << List();

	struct Case
	{
		std::string Path;
		std::string Closed;
	};
	const std::vector<Case> cases = {
	    {"/", "closed 1008 Not enough data in resource path!"},
	    {"/link", "closed 1008 Node ID cannot be empty"},
	    {"/link/" + KeyA, "closed 1008 No such node is registered!"},
	    {"/link/" + AlphaID, "closed 1008 Node ID already exists!"},
	    {"/nodes/" + AlphaID, "closed 1008 Node and subnode ID cannot be empty"},
	    {"/nodes/" + KeyB + "/" + KeyA, "closed 1008 No node exists with ID '" + KeyB + "'"},
	    {"/nodes/" + AlphaID + "/a", "closed 1008 Sub node not found"},
	    {"/nodes/" + BetaID + "/" + KeyA, "closed 1008 Target server denied connection: full"},
	    {"/nodes/" + ChatID + "/" + KeyA + "/x", "closed 1008 Target server denied connection: unknown error"},
	};
	std::vector<std::unique_ptr<TestClient>> clients;
	for (const Case& c : cases)
		clients.push_back(StartClient(c.Path));
	auto other = StartClient("/other");
	for (size_t i = 0; i < cases.size(); ++i)
		EXPECT_EQ(clients[i]->WaitClosed(), cases[i].Closed) << cases[i].Path;
	EXPECT_TRUE(mHub->WaitForOutput("Rejected connection: Node ID already exists!", 5s)) << mHub->Output();

	// A WebSocket on a path the hub does not route stays open and silent.
	ASSERT_TRUE(other->WaitOpen());
	ASSERT_TRUE(other->Send("anything"));
	EXPECT_FALSE(other->WaitForOutput("closed", 500ms)) << other->Output();
	EXPECT_EQ(other->Output(), "open\n");
	// The first link is untouched by the refused second one.
	EXPECT_NE(List("/list/alpha").find(AlphaID), std::string::npos);
	auto client = StartClient("/nodes/" + AlphaID + "/" + KeyA);
	ASSERT_TRUE(client->WaitOpen());
	EXPECT_NE(ConnectedUID(*alpha, "\"target\":\"a\",\"uri\":\"\""), "") << alpha->Output();
}

TEST_F(HubLinks, ClientFramesAndNodeAnswersGoBothWays)
{
	ASSERT_TRUE(StartHub()) << mHub->Output();
	auto alpha = StartNode("alpha", R"({"subnodes": [{"name": "a"}]})");
	auto beta = StartNode("beta");
	ASSERT_EQ(alpha->WaitLinked(), AlphaID) << alpha->Output();
	ASSERT_EQ(beta->WaitLinked(), BetaID) << beta->Output();
	ASSERT_TRUE(WaitForSubnodes(KeyA, 1)) << List();

	// What the node is given as "uri" for each target.
	const std::pair<std::string, std::string> uris[] = {
	    {"", ""},           {"/room/7?lang=en", "room/7?lang=en"}, {"?lang=en", ""},
	    {"?next=/a/b", ""}, {"/a?next=/b", "a?next=/b"},
	};
	std::vector<std::unique_ptr<TestClient>> clients;
	std::vector<Connect> connects;
	for (const auto& [suffix, uri] : uris)
	{
		SCOPED_TRACE(suffix);
		clients.push_back(StartClient("/nodes/" + AlphaID + "/" + KeyA + suffix));
		ASSERT_TRUE(clients.back()->WaitOpen()) << clients.back()->Output();
		connects = WaitForConnects(*alpha, clients.size());
		ASSERT_EQ(connects.size(), clients.size()) << alpha->Output();
		EXPECT_EQ(connects.back().Target, "a");
		EXPECT_EQ(connects.back().URI, uri);
	}
	EXPECT_NE(List().find("\"ws-clients\":5"), std::string::npos) << List();

	struct Frame
	{
		size_t Client;
		std::string Line;
		std::string Received;
	};
	const std::string uid0 = connects[0].UID;
	const Frame frames[] = {
	    {0, "hello", "message {\"client\":\"" + uid0 + "\",\"msg\":\"hello\"}\\n"},
	    // A binary frame that is valid UTF-8 is forwarded as text (the answer is written as ASCII JSON).
	    {0, R"({"binary": "68c3a9"})", "message {\"client\":\"" + uid0 + "\",\"msg\":\"h\\\\u00e9\"}\\n"},
	    {2, R"({"binary": "61ff"})", "closed 1003 Message is not valid UTF-8"},
	};
	for (const Frame& f : frames)
	{
		SCOPED_TRACE(f.Line);
		ASSERT_TRUE(clients[f.Client]->Send(f.Line));
		EXPECT_TRUE(clients[f.Client]->WaitForOutput(f.Received + "\n", 10s)) << clients[f.Client]->Output();
	}
	EXPECT_TRUE(alpha->WaitForOutput(
	    "request {\"data\":{\"client\":\"" + uid0 + "\",\"msg\":\"hello\"},\"request\":\"ws\"}", 5s))
	    << alpha->Output();

	// Any node may push to any client.
	ASSERT_TRUE(
	    beta->Command(R"({"event": "client-ws", "data": {"client": ")" + connects[1].UID + R"(", "msg": "pushed"}})"));
	EXPECT_TRUE(clients[1]->WaitForOutput("message pushed\n", 10s)) << clients[1]->Output();

	// A client that leaves is reported to its node.
	ASSERT_TRUE(clients[3]->Send(R"({"close": 1000})"));
	EXPECT_TRUE(alpha->WaitForOutput("request {\"data\":\"" + connects[3].UID + "\",\"request\":\"disconnect\"}", 10s))
	    << alpha->Output();
	EXPECT_TRUE(alpha->WaitForOutput("request {\"data\":\"" + connects[2].UID + "\",\"request\":\"disconnect\"}", 10s))
	    << alpha->Output();
	for (int i = 0; i < 100 && List().find("\"ws-clients\":3") == std::string::npos; ++i)
		std::this_thread::sleep_for(50ms);
	EXPECT_NE(List().find("\"ws-clients\":3"), std::string::npos) << List();

	// The node's link closes: its clients are told it went offline.
	ASSERT_TRUE(alpha->Command(R"({"close": 1000})"));
	for (const size_t i : {0, 1, 4})
		EXPECT_EQ(clients[i]->WaitClosed(), "closed 1001 Node went offline") << i;
}

TEST_F(HubLinks, PingPassClosesASilentNodeAndStopClosesEveryone)
{
	// Long enough for the client to be connected before the silent node's second pass closes it,
	// also on a busy machine where a client takes a second to start.
	ASSERT_TRUE(StartHub("", {"SERVERHUB_PING_INTERVAL_MS=2500"})) << mHub->Output();
	auto silent = StartNode("alpha", R"({"subnodes": [{"name": "a"}], "autoPong": false})");
	auto lively = StartNode("beta", R"({"subnodes": [{"name": "b"}]})");
	ASSERT_EQ(silent->WaitLinked(), AlphaID) << silent->Output();
	ASSERT_EQ(lively->WaitLinked(), BetaID) << lively->Output();
	ASSERT_TRUE(WaitForSubnodes(KeyA, 1) && WaitForSubnodes(KeyB, 1)) << List();
	auto silentClient = StartClient("/nodes/" + AlphaID + "/" + KeyA);
	auto livelyClient = StartClient("/nodes/" + BetaID + "/" + KeyB);
	ASSERT_TRUE(silentClient->WaitOpen());
	ASSERT_TRUE(livelyClient->WaitOpen());

	EXPECT_TRUE(silent->WaitForOutput("closed 1001 Server Hub canceled\n", 10s)) << silent->Output();
	EXPECT_EQ(silentClient->WaitClosed(), "closed 1001 Node went offline");
	for (int i = 0; i < 100 && List().find(AlphaID) != std::string::npos; ++i)
		std::this_thread::sleep_for(50ms);
	EXPECT_EQ(List().find(AlphaID), std::string::npos) << List();
	// Two more passes: a node that answers pings stays.
	std::this_thread::sleep_for(5500ms);
	EXPECT_NE(List().find(BetaID), std::string::npos);
	EXPECT_EQ(lively->Output().find("closed"), std::string::npos) << lively->Output();

	EXPECT_EQ(mHub->StopWith(SIGTERM), SIGTERM) << mHub->Output();
	mHub.reset();
	EXPECT_EQ(livelyClient->WaitClosed(), "closed 1001 Server Hub closing");
	EXPECT_TRUE(lively->WaitForOutput("closed 1001 Server Hub canceled\n", 10s)) << lively->Output();
}

TEST_F(HubLinks, BoundsOnWhatPeersMayMakeTheHubHold)
{
	ASSERT_TRUE(StartHub(R"("max-registrations": 2, "max-subnodes": 2, "max-waiting-ws": 2,
	                        "max-send-buffer": 65536, "max-message-size": 100000,
	                        "max-body-size": 16384)"))
	    << mHub->Output();
	// Registrations: only inactive ones count, the oldest goes first.
	for (const char* name : {"a", "b", "chat"})
		ASSERT_EQ(Register(name), "HTTP/1.1 200 OK") << name;
	EXPECT_EQ(StartClient("/link/" + KeyA)->WaitClosed(), "closed 1008 No such node is registered!");
	auto b = StartNode("b", R"({"id": ")" + KeyB + R"("})");
	ASSERT_EQ(b->WaitLinked(), KeyB) << b->Output();
	for (const char* name : {"x", "y"})
		ASSERT_EQ(Register(name), "HTTP/1.1 200 OK") << name;
	EXPECT_EQ(Register("b"), "HTTP/1.1 406 Node with this name already exists!");
	EXPECT_EQ(StartClient("/link/" + ChatID)->WaitClosed(), "closed 1008 No such node is registered!");

	// Subnodes: past the cap new names are ignored, known ones still change.
	auto alpha = StartNode("alpha", R"({"subnodes": [{"name": "a"}, {"name": "b"}, {"name": "chat"},
	                                                {"name": "a", "group": "g9"}], "ws": "hold"})");
	ASSERT_EQ(alpha->WaitLinked(), AlphaID) << alpha->Output();
	EXPECT_TRUE(mHub->WaitForOutput("Node " + AlphaID + " has 2 subnodes already: \"chat\" ignored", 10s))
	    << mHub->Output();
	ASSERT_TRUE(WaitForSubnodes("\"group\":\"g9\"", 1)) << List();
	EXPECT_EQ(List().find(ChatID), std::string::npos) << List();

	// Waiting "ws" requests: the oldest stops waiting, the client stays.
	auto waiting = StartClient("/nodes/" + AlphaID + "/" + KeyA);
	ASSERT_TRUE(waiting->WaitOpen());
	for (const char* frame : {"m1", "m2", "m3"})
		ASSERT_TRUE(waiting->Send(frame));
	ASSERT_TRUE(alpha->WaitForOutput("\"msg\":\"m3\"},\"request\":\"ws\"}", 10s)) << alpha->Output();
	ASSERT_TRUE(alpha->Command(R"({"flush": true})"));
	EXPECT_TRUE(waiting->WaitForOutput("\"msg\":\"m3\"}\\n\n", 10s)) << waiting->Output();
	EXPECT_NE(waiting->Output().find("\"msg\":\"m2\"}\\n\n"), std::string::npos) << waiting->Output();
	EXPECT_EQ(waiting->Output().find("\"msg\":\"m1\""), std::string::npos) << waiting->Output();
	EXPECT_EQ(waiting->Output().find("closed"), std::string::npos) << waiting->Output();

	// A message past the size bound: websocketpp's own 1009.
	auto large = StartClient("/nodes/" + AlphaID + "/" + KeyA);
	ASSERT_TRUE(large->WaitOpen());
	ASSERT_TRUE(large->Send(std::string(100001, 'x')));
	EXPECT_EQ(large->WaitClosed().substr(0, 11), "closed 1009") << large->Output();

	// A client that does not read: past the send buffer bound it is closed.
	auto slow = StartClient("/nodes/" + AlphaID + "/" + KeyA);
	ASSERT_TRUE(slow->WaitOpen());
	const std::string uid = WaitForConnects(*alpha, 3).back().UID;
	ASSERT_TRUE(slow->Send(R"({"pause": 2000})"));
	std::this_thread::sleep_for(200ms);
	ASSERT_TRUE(b->Command(R"({"event": "client-ws", "data": {"client": ")" + uid + R"(", "msg": ")" +
	                       std::string(60000, 'x') + R"("}, "repeat": 400})"));
	EXPECT_EQ(slow->WaitClosed(30s), "closed 1008 Send buffer full") << mHub->Output();
	EXPECT_TRUE(mHub->WaitForOutput("send buffer full", 5s));
}
