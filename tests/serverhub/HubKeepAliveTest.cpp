// HTTP/1.1 keep-alive on the hub's TLS port, end to end: the real serverhub program and a test node
// (tests/e2e/test-node.js) started once for the suite, and raw TLS clients that write exact bytes
// and read answers by their Content-Length. openssl s_client shows TLS session resumption. Every
// wait is bounded; only the children started here are signalled, by their PIDs.

#include "HubProcessSupport.h"
#include "JsonTestUtils.h"

#include <gtest/gtest.h>
#include <json/json.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>

#include "Sanitized.h"
#include <algorithm>
#include <cctype>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

using namespace hubtest;

namespace
{
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr auto KeepAliveTimeout = 1500ms;
constexpr auto HandshakeTimeout = 2000ms;
constexpr int MaxRequests = 200;
constexpr size_t MaxBodySize = 1024;
// Small enough for a node's flood to pass it quickly.
constexpr size_t MaxSendBuffer = 65536;
// The body of the node's answers to .../large: a few fill a socket's buffers. The node protocol
// gives each answer 3 s, and up to 16 pipelined ones are asked at once: under the sanitizers, on
// a busy machine, the hub took longer than that for 16 of 512 KiB, so smaller ones there, and more
// of them before the buffers are full.
constexpr size_t LargeBody = (testsupport::bSanitized ? 128 : 512) * 1024;
constexpr int FillingAnswers = testsupport::bSanitized ? MaxRequests / 2 : MaxRequests / 4;

long MsSince(Clock::time_point start)
{
	return long(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
}

// A request with Host and, when there is a body, its Content-Length.
std::string Request(const std::string& method, const std::string& path, const std::string& headers = "",
                    const std::string& body = "")
{
	return method + " " + path + " HTTP/1.1\r\nHost: x\r\n" + headers +
	       (body.empty() ? "" : "Content-Length: " + std::to_string(body.size()) + "\r\n") + "\r\n" + body;
}

std::string Get(const std::string& path, const std::string& headers = "")
{
	return Request("GET", path, headers);
}

// The body of a node's echo of a forwarded request.
std::string Echo(const std::string& method, const std::string& uri, const std::string& headers,
                 const std::string& body = "")
{
	return "{\"body\":\"" + body + "\",\"headers\":{" + headers + "},\"method\":\"" + method +
	       "\",\"target\":\"a\",\"uri\":\"" + uri + "\"}";
}

std::string Chunked(const std::vector<std::string>& chunks)
{
	std::string body;
	for (const std::string& chunk : chunks)
	{
		char size[16];
		snprintf(size, sizeof size, "%zx\r\n", chunk.size());
		body += size + chunk + "\r\n";
	}
	return body + "0\r\n\r\n";
}

// One answer read off a raw connection: its head, and the body its Content-Length announced.
struct Answer
{
	std::string Head;
	std::string Body;
	// Why no whole answer came; empty when one did.
	std::string Error;

	std::string Status() const { return Error.empty() ? Head.substr(0, Head.find("\r\n")) : Error + ": " + Head; }

	// The value of header name (any case), empty when absent.
	std::string Header(const std::string& name) const
	{
		std::string lower = Head;
		std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
		std::string key = "\r\n" + name + ":";
		std::transform(key.begin(), key.end(), key.begin(), [](unsigned char c) { return std::tolower(c); });
		const size_t at = lower.find(key);
		if (at == std::string::npos)
			return "";
		const size_t from = Head.find_first_not_of(' ', at + key.size());
		return Head.substr(from, Head.find("\r\n", from) - from);
	}
};

// The next answer; an interim one (1xx) comes without a body.
Answer ReadAnswer(nettest::TestClient& client)
{
	Answer answer;
	if (!client.ReadUntil("\r\n\r\n", answer.Head))
	{
		answer.Error = client.PeerClosed() ? "connection ended" : "no answer in time";
		return answer;
	}
	if (answer.Head.rfind("HTTP/1.1 1", 0) == 0)
		return answer;
	const std::string length = answer.Header("Content-Length");
	if (length.empty() || length.find_first_not_of("0123456789") != std::string::npos)
		answer.Error = "no Content-Length";
	else if (!client.ReadExactly(std::stoul(length), answer.Body))
		answer.Error = "body cut short";
	return answer;
}

// After the answers: the connection ends with nothing more; what came instead otherwise.
std::string EndOf(nettest::TestClient& client)
{
	const std::string rest = client.ReadToEnd();
	if (!rest.empty())
		return "more came: " + rest.substr(0, 300);
	return client.PeerClosed() ? "ended" : "still open";
}

// Sends text a byte at a time until the hub ends the connection: when, counted from the first
// byte, and how many bytes went.
struct Drip
{
	bool bEnded = false;
	long Ms = 0;
	size_t Sent = 0;
};

Drip DripUntilEnded(nettest::TestClient& client, const std::string& text, std::chrono::milliseconds interval)
{
	Drip drip;
	const auto start = Clock::now();
	for (const char c : text)
	{
		if (!client.Write(std::string(1, c)))
		{
			drip.bEnded = true;
			break;
		}
		++drip.Sent;
		pollfd p{client.Fd(), POLLIN, 0};
		if (poll(&p, 1, int(interval.count())) > 0)
		{
			drip.bEnded = EndOf(client) == "ended";
			break;
		}
	}
	drip.Ms = MsSince(start);
	return drip;
}

// The hub with keep-alive bounds small enough to wait for, and the node "alpha" with the subnode
// "a", started once for the suite. A test leaves no WebSocket client behind.
class HubKeepAlive : public SharedHubTest<HubKeepAlive>
{
protected:
	static void SetUpTestSuite()
	{
		if (!sHub.Start(Settings("")))
			return;
		const fs::path large = sHub.Path() / "large";
		nettest::WriteFile(large, std::string(LargeBody, 'x'));
		if (sHub.Link("alpha", R"({"subnodes": [{"name": "a"}], "routes": {"slow": {"delayMs": 300}, "large": )"
		                       R"({"bodyFile": ")" +
		                           large.string() +
		                           R"(", "http": {"statusCode": 200, "statusMsg": "OK", "utf8": true}}}})") ==
		        AlphaID &&
		    WaitForList(sHub.Port, KeyA))
			sList = Body(Curl(sHub.Port, "/list").Output);
		sHub.bReady = !sList.empty();
	}

	// The suite's keep-alive bounds, then extra members (each after a comma).
	static std::string Settings(const std::string& extra)
	{
		return "\"threads\": 2, \"keep-alive-timeout\": " + std::to_string(KeepAliveTimeout.count()) +
		       ", \"handshake-timeout\": " + std::to_string(HandshakeTimeout.count()) +
		       ", \"max-requests-per-connection\": " + std::to_string(MaxRequests) +
		       ", \"max-body-size\": " + std::to_string(MaxBodySize) +
		       ", \"max-send-buffer\": " + std::to_string(MaxSendBuffer) + extra;
	}

	static TestNode& Node() { return *sHub.Nodes.front(); }

	// A hub of the suite's settings, with extra members (each after a comma) in place of those named
	// in without.
	static std::unique_ptr<Hub> StartHub(const fs::path& dir, const std::string& extra,
	                                     const std::vector<std::string>& without = {})
	{
		const fs::path config = dir / ("hub" + std::to_string(++sHubs) + ".conf");
		nettest::WriteFile(config, HubConfig(0, Settings(extra), without));
		return std::make_unique<Hub>(dir, config);
	}

	static inline int sHubs = 0;
	// The answer to /list with the node linked and no client.
	static inline std::string sList;
};
} // namespace

// Up to "max-requests-per-connection" requests on one connection; the last answer says the
// connection ends, and it does.
TEST_F(HubKeepAlive, ManyRequestsShareOneConnectionUpToTheLimit)
{
	nettest::TestClient client(sHub.Port, true);
	ASSERT_TRUE(client.Ok()) << client.Error();
	for (int i = 1; i <= MaxRequests; ++i)
	{
		ASSERT_TRUE(client.Write(Get("/list", "User-Agent: request " + std::to_string(i) + "\r\n"))) << i;
		const Answer answer = ReadAnswer(client);
		ASSERT_EQ(answer.Status(), "HTTP/1.1 200 OK") << "request " << i;
		EXPECT_EQ(answer.Body, sList) << i;
		EXPECT_EQ(answer.Header("Connection") == "close", i == MaxRequests) << i;
	}
	EXPECT_EQ(EndOf(client), "ended");
}

// The hub's own routes and forwarded ones, one after the other and then pipelined in a single
// write (one TLS record): each answered in order, with its Content-Length, the empty ones too.
// The first waits 300 ms for the node, so the others wait behind it.
TEST_F(HubKeepAlive, AnswersComeInOrderWithTheirLength)
{
	struct Case
	{
		std::string Request;
		std::string Status;
		std::string Body;
	};
	const std::vector<Case> cases = {
	    {Get(AlphaBase + "/slow?x=1"), "HTTP/1.1 200 OK", Echo("GET", "slow?x=1", "\"Host\":\"x\"")},
	    {Get("/list"), "HTTP/1.1 200 OK", sList},
	    {Get("/nodes/" + KeyA + "/" + KeyA), "HTTP/1.1 404 Node not found", ""},
	    {Get("/"), "HTTP/1.1 400 Bad Request", ""},
	    {Get("/list/nobody"), "HTTP/1.1 200 OK", "{}\n"},
	    {Request("POST", AlphaBase + "/echo", "", "hello"), "HTTP/1.1 200 OK",
	     Echo("POST", "echo", "\"Content-Length\":\"5\",\"Host\":\"x\"", "hello")},
	    {Get("/nodes"), "HTTP/1.1 400 Missing node or subnode ID", ""},
	    {Get("/list/alpha"), "HTTP/1.1 200 OK", sList},
	};
	for (const bool bPipelined : {false, true})
	{
		SCOPED_TRACE(bPipelined ? "pipelined" : "one at a time");
		nettest::TestClient client(sHub.Port, true);
		ASSERT_TRUE(client.Ok()) << client.Error();
		std::string all;
		for (const Case& c : cases)
			all += c.Request;
		if (bPipelined)
		{
			ASSERT_TRUE(client.Write(all));
		}
		for (const Case& c : cases)
		{
			SCOPED_TRACE(c.Request);
			if (!bPipelined)
			{
				ASSERT_TRUE(client.Write(c.Request));
			}
			const Answer answer = ReadAnswer(client);
			ASSERT_EQ(answer.Status(), c.Status);
			EXPECT_EQ(answer.Body, c.Body);
			EXPECT_NE(answer.Header("Connection"), "close");
		}
	}
}

// HTTP/1.1 with "Connection: close", and HTTP/1.0 without keep-alive: the answer, then the end.
TEST_F(HubKeepAlive, CloseAndHTTP10EndTheConnectionAfterTheAnswer)
{
	const std::pair<const char*, std::string> cases[] = {
	    {"Connection: close", Get("/list", "Connection: close\r\n")},
	    {"HTTP/1.0", "GET /list HTTP/1.0\r\nHost: x\r\n\r\n"},
	};
	for (const auto& [label, request] : cases)
	{
		SCOPED_TRACE(label);
		nettest::TestClient client(sHub.Port, true);
		ASSERT_TRUE(client.Ok()) << client.Error();
		ASSERT_TRUE(client.Write(request));
		const Answer answer = ReadAnswer(client);
		ASSERT_TRUE(answer.Error.empty()) << answer.Status();
		// The version of the answer's status line is the hub's choice.
		EXPECT_EQ(answer.Status().substr(8), " 200 OK");
		EXPECT_EQ(answer.Body, sList);
		EXPECT_EQ(EndOf(client), "ended");
	}
}

// A chunked body, its chunks in separate records, reaches the node decoded; the connection goes on.
TEST_F(HubKeepAlive, ChunkedBodyIsForwardedDecoded)
{
	nettest::TestClient client(sHub.Port, true);
	ASSERT_TRUE(client.Ok()) << client.Error();
	const std::string body = Chunked({"hello", ", chunked ", "world"});
	ASSERT_TRUE(client.Write("POST " + AlphaBase + "/echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"));
	for (size_t at = 0; at < body.size(); at += 7)
	{
		// An answer that came early says why.
		if (!client.Write(body.substr(at, 7)))
			break;
		std::this_thread::sleep_for(10ms);
	}
	const Answer answer = ReadAnswer(client);
	ASSERT_EQ(answer.Status(), "HTTP/1.1 200 OK") << answer.Body;
	const Json::Value echoed = Parse(answer.Body);
	EXPECT_EQ(echoed["body"].asString(), "hello, chunked world") << answer.Body;
	EXPECT_EQ(echoed["method"].asString(), "POST") << answer.Body;
	EXPECT_EQ(echoed["uri"].asString(), "echo") << answer.Body;

	ASSERT_TRUE(client.Write(Get("/list", "Connection: close\r\n")));
	EXPECT_EQ(ReadAnswer(client).Status(), "HTTP/1.1 200 OK");
	EXPECT_EQ(EndOf(client), "ended");
}

// A body holding the text of a whole request is a body: the node gets it, and the next answer is
// the next real request's.
TEST_F(HubKeepAlive, RequestInABodyIsNotAnswered)
{
	const std::string hidden = Get("/nodes");
	const std::string head = "POST " + AlphaBase + "/echo HTTP/1.1\r\nHost: x\r\n";
	const std::pair<const char*, std::string> cases[] = {
	    {"Content-Length", head + "Content-Length: " + std::to_string(hidden.size()) + "\r\n\r\n" + hidden},
	    {"chunked", head + "Transfer-Encoding: chunked\r\n\r\n" + Chunked({hidden})},
	};
	for (const auto& [label, request] : cases)
	{
		SCOPED_TRACE(label);
		nettest::TestClient client(sHub.Port, true);
		ASSERT_TRUE(client.Ok()) << client.Error();
		ASSERT_TRUE(client.Write(request + Get("/list", "Connection: close\r\n")));
		const Answer first = ReadAnswer(client);
		ASSERT_EQ(first.Status(), "HTTP/1.1 200 OK") << first.Body;
		const Json::Value echoed = Parse(first.Body);
		EXPECT_EQ(echoed["body"].asString(), hidden);
		const Answer second = ReadAnswer(client);
		EXPECT_EQ(second.Status(), "HTTP/1.1 200 OK");
		EXPECT_EQ(second.Body, sList);
		EXPECT_EQ(EndOf(client), "ended");
	}
}

// An idle connection lives "keep-alive-timeout" after its last answer; a request before that
// starts the wait again.
TEST_F(HubKeepAlive, IdleConnectionEndsAtTheKeepAliveTimeout)
{
	nettest::TestClient client(sHub.Port, true, 5s);
	ASSERT_TRUE(client.Ok()) << client.Error();
	for (int i = 0; i < 2; ++i)
	{
		std::this_thread::sleep_for(KeepAliveTimeout / 2);
		ASSERT_TRUE(client.Write(Get("/list")));
		ASSERT_EQ(ReadAnswer(client).Status(), "HTTP/1.1 200 OK") << i;
	}
	const auto idle = Clock::now();
	EXPECT_EQ(EndOf(client), "ended");
	EXPECT_GE(MsSince(idle), KeepAliveTimeout.count() - 100);
	EXPECT_LE(MsSince(idle), KeepAliveTimeout.count() + 1500);
}

// A head sent a byte every 300 ms, each within the idle timeout, ends at "handshake-timeout" from
// its first byte: on a new connection and after an answer on a kept one.
TEST_F(HubKeepAlive, SlowHeadEndsAtTheHandshakeTimeout)
{
	const std::string slow = Get("/list", "User-Agent: one byte every 300 ms\r\n");
	for (const bool bAfterAnswer : {false, true})
	{
		SCOPED_TRACE(bAfterAnswer ? "after an answer" : "first request");
		nettest::TestClient client(sHub.Port, true, 5s);
		ASSERT_TRUE(client.Ok()) << client.Error();
		if (bAfterAnswer)
		{
			ASSERT_TRUE(client.Write(Get("/list")));
			ASSERT_EQ(ReadAnswer(client).Status(), "HTTP/1.1 200 OK");
			std::this_thread::sleep_for(500ms);
		}
		const Drip drip = DripUntilEnded(client, slow, 300ms);
		EXPECT_TRUE(drip.bEnded);
		EXPECT_LT(drip.Sent, slow.size());
		EXPECT_GE(drip.Ms, HandshakeTimeout.count() - 200);
		EXPECT_LE(drip.Ms, HandshakeTimeout.count() + 1500);
	}
}

// A session from one connection resumes on the next, TLS 1.2 and 1.3, with one TLS context and
// with one per connection. The client reads an answer before it leaves, so a 1.3 ticket has come.
TEST_F(HubKeepAlive, TlsSessionsAreResumedInBothContextModes)
{
	const auto& tls = nettest::TestTlsFiles();
	std::unique_ptr<Hub> single = StartHub(sHub.Path(),
	                                       ", \"tls\": {\"single-context\": true, \"certificate\": \"" +
	                                           tls.Certificate.string() + "\", \"private-key\": \"" + tls.Key.string() +
	                                           "\", \"dh-params\": \"" + tls.DH2048.string() + "\"}",
	                                       {"tls"});
	const int singlePort = single->WaitForPort();
	ASSERT_NE(singlePort, 0) << single->Output();
	const std::string request = Get("/list", "Connection: close\r\n");
	for (const auto& [mode, port] : {std::pair<const char*, int>{"a context per connection", sHub.Port},
	                                 std::pair<const char*, int>{"one context", singlePort}})
	{
		for (const std::string version : {"1.2", "1.3"})
		{
			SCOPED_TRACE(std::string(mode) + ", TLS " + version);
			const ResumedPair pair = ConnectTwice(port, version, sHub.Path() / "session.pem", request);
			EXPECT_NE(pair.First.find("New, TLSv" + version + ","), std::string::npos) << pair.First;
			EXPECT_NE(pair.First.find("HTTP/1.1 200 OK"), std::string::npos) << pair.First;
			EXPECT_NE(pair.Second.find("Reused, TLSv" + version + ","), std::string::npos) << pair.Second;
			EXPECT_NE(pair.Second.find("HTTP/1.1 200 OK"), std::string::npos) << pair.Second;
		}
	}
	EXPECT_EQ(single->StopWith(SIGTERM), SIGTERM) << single->Output();
}

// Two requests, then a WebSocket upgrade on the same connection to a client path of the node,
// whose echo comes back through it.
TEST_F(HubKeepAlive, WebSocketUpgradeAfterTwoRequests)
{
	nettest::TestClient client(sHub.Port, true);
	ASSERT_TRUE(client.Ok()) << client.Error();
	for (const char* path : {"/list", "/list/alpha"})
	{
		ASSERT_TRUE(client.Write(Get(path)));
		const Answer answer = ReadAnswer(client);
		ASSERT_EQ(answer.Status(), "HTTP/1.1 200 OK") << path;
		EXPECT_EQ(answer.Body, sList) << path;
	}
	const size_t connects = CountOf(Node().Output(), "\"request\":\"connect\"");
	ASSERT_TRUE(client.WsHandshake(AlphaBase + "/x"));
	ASSERT_TRUE(WaitForCount(Node(), "\"request\":\"connect\"", connects + 1, 10s)) << Node().Output();
	ASSERT_TRUE(client.WsSend(0x1, "over a kept connection"));
	uint8_t opcode = 0;
	std::string payload;
	ASSERT_TRUE(client.WsRead(opcode, payload));
	EXPECT_EQ(opcode, 0x1);
	static const std::regex echoed(R"(\{"client":"[0-9a-zA-Z]+","msg":"over a kept connection"\}\n)");
	EXPECT_TRUE(std::regex_match(payload, echoed)) << payload;
	ASSERT_TRUE(client.WsSend(0x8, "\x03\xe8"));
	ASSERT_TRUE(client.WsRead(opcode, payload));
	EXPECT_EQ(opcode, 0x8);
	EXPECT_TRUE(WaitForList(sHub.Port, "\"ws-clients\":0")) << sHub.Process->Output();
}

// The WebSocket protocol reads what the transport feeds it through a buffer of 512 bytes: an
// upgrade head several times that size with frames larger than it right behind, in one TLS record, and then
// the same with the head split across two records; every message reaches the node whole.
TEST_F(HubKeepAlive, AnUpgradeHeadAndLargeFramesInOneRecord)
{
	const std::string head =
	    nettest::TestClient::WsUpgrade(AlphaBase + "/big", "X-Padding: " + std::string(3000, 'p') + "\r\n");
	const std::string first(5000, 'a'), second(3000, 'b');
	const std::string frames = nettest::TestClient::WsFrame(0x1, first) + nettest::TestClient::WsFrame(0x1, second);
	for (const bool bSplit : {false, true})
	{
		SCOPED_TRACE(bSplit ? "head in two records" : "one record");
		nettest::TestClient client(sHub.Port, true);
		ASSERT_TRUE(client.Ok()) << client.Error();
		if (bSplit)
		{
			ASSERT_TRUE(client.Write(head.substr(0, 1500)));
			std::this_thread::sleep_for(50ms);
			ASSERT_TRUE(client.Write(head.substr(1500) + frames));
		}
		else
			ASSERT_TRUE(client.Write(head + frames));
		std::string answer;
		ASSERT_TRUE(client.ReadUntil("\r\n\r\n", answer));
		ASSERT_EQ(answer.rfind("HTTP/1.1 101", 0), 0u) << answer;
		for (const std::string* sent : {&first, &second})
		{
			uint8_t opcode = 0;
			std::string payload;
			ASSERT_TRUE(client.WsRead(opcode, payload));
			EXPECT_EQ(opcode, 0x1);
			EXPECT_NE(payload.find("\"msg\":\"" + *sent + "\"}"), std::string::npos) << payload.substr(0, 80);
		}
		ASSERT_TRUE(client.WsSend(0x8, "\x03\xe8"));
	}
}

// "Expect: 100-continue" gets its interim answer before the body is sent.
TEST_F(HubKeepAlive, ExpectContinueGetsTheInterimAnswerFirst)
{
	nettest::TestClient client(sHub.Port, true);
	ASSERT_TRUE(client.Ok()) << client.Error();
	ASSERT_TRUE(client.Write("POST " + AlphaBase +
	                         "/echo HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\nExpect: 100-continue\r\n\r\n"));
	const Answer interim = ReadAnswer(client);
	ASSERT_EQ(interim.Head, "HTTP/1.1 100 Continue\r\n\r\n") << interim.Status();
	ASSERT_TRUE(client.Write("hello"));
	const Answer answer = ReadAnswer(client);
	ASSERT_EQ(answer.Status(), "HTTP/1.1 200 OK");
	const Json::Value echoed = Parse(answer.Body);
	EXPECT_EQ(echoed["body"].asString(), "hello") << answer.Body;
}

// A body past "max-body-size", announced or chunked, gets 413 with its length, and the end.
TEST_F(HubKeepAlive, BodyPastTheLimitGets413AndTheEnd)
{
	const std::string head = "POST " + AlphaBase + "/echo HTTP/1.1\r\nHost: x\r\n";
	const std::string tooLong = "Content-Length: " + std::to_string(MaxBodySize + 1) + "\r\n";
	const std::pair<const char*, std::string> cases[] = {
	    {"announced", head + tooLong + "\r\n"},
	    {"announced, with Expect", head + tooLong + "Expect: 100-continue\r\n\r\n"},
	    {"chunked", head + "Transfer-Encoding: chunked\r\n\r\n" +
	                    Chunked({std::string(MaxBodySize / 2 + 1, 'a'), std::string(MaxBodySize / 2 + 1, 'b')})},
	};
	for (const auto& [label, request] : cases)
	{
		SCOPED_TRACE(label);
		nettest::TestClient client(sHub.Port, true);
		ASSERT_TRUE(client.Ok()) << client.Error();
		ASSERT_TRUE(client.Write(request));
		const Answer answer = ReadAnswer(client);
		EXPECT_TRUE(answer.Error.empty()) << answer.Status();
		EXPECT_EQ(answer.Head.substr(0, 13), "HTTP/1.1 413 ") << answer.Head;
		EXPECT_EQ(EndOf(client), "ended");
	}
}

// A node floods a WebSocket client that does not read: past "max-send-buffer" the hub closes it,
// while another client of the same node keeps its round trips and /list keeps answering.
TEST_F(HubKeepAlive, SlowWebSocketReaderIsClosedAtTheOutputBound)
{
	static const std::regex ref("\"ref\":\"([0-9a-zA-Z]+)\"");
	const auto NewRef = [&](size_t count) -> std::string
	{
		if (!WaitForCount(Node(), "\"ref\":", count, 10s))
			return "";
		const std::string output = Node().Output();
		std::string last;
		for (auto it = std::sregex_iterator(output.begin(), output.end(), ref); it != std::sregex_iterator(); ++it)
			last = (*it)[1];
		return last;
	};
	const size_t refs = CountOf(Node().Output(), "\"ref\":");
	TestClient reader(sHub.Path(), sHub.Port, AlphaBase + "/reader");
	ASSERT_TRUE(reader.WaitOpen()) << reader.Output();
	const std::string readerRef = NewRef(refs + 1);
	ASSERT_FALSE(readerRef.empty()) << Node().Output();
	nettest::TestClient stalled(sHub.Port, true);
	ASSERT_TRUE(stalled.WsHandshake(AlphaBase + "/stalled"));
	const std::string stalledRef = NewRef(refs + 2);
	ASSERT_FALSE(stalledRef.empty()) << Node().Output();

	// 3.2 MB a command until the hub gives up on the stalled client (the kernel's socket buffers
	// take a few MB first); at most 64 MB in all.
	const std::string flood = R"({"event": "client-ws", "data": {"client": ")" + stalledRef + R"(", "msg": ")" +
	                          std::string(16 * 1024, 'x') + R"("}, "repeat": 200})";
	const size_t logged = CountOf(sHub.Process->Output(), "send buffer full");
	bool bClosed = false;
	for (int i = 0; i < 20 && !bClosed; ++i)
	{
		ASSERT_TRUE(Node().Command(flood));
		const std::string text = "served during the flood " + std::to_string(i);
		ASSERT_TRUE(reader.Send(text));
		EXPECT_TRUE(
		    reader.WaitForOutput("message {\"client\":\"" + readerRef + "\",\"msg\":\"" + text + "\"}\\n\n", 10s))
		    << reader.Output();
		EXPECT_EQ(StatusLine(Curl(sHub.Port, "/list").Output), "HTTP/1.1 200 OK") << i;
		bClosed = WaitForCount(*sHub.Process, "send buffer full", logged + 1, 500ms);
	}
	ASSERT_TRUE(bClosed) << sHub.Process->Output();

	// What reached the stalled client ends with 1008 "Send buffer full", or the connection just ends.
	uint8_t opcode = 0;
	std::string payload;
	size_t frames = 0;
	while (frames < 10000 && stalled.WsRead(opcode, payload) && opcode != 0x8)
		++frames;
	if (opcode == 0x8)
	{
		EXPECT_EQ(payload, std::string("\x03\xf0", 2) + "Send buffer full");
		stalled.WsSend(0x8, payload.substr(0, 2));
	}
	else
	{
		EXPECT_TRUE(stalled.PeerClosed()) << frames << " frames";
	}
	EXPECT_TRUE(WaitForList(sHub.Port, "\"ws-clients\":1", 20s)) << sHub.Process->Output();

	ASSERT_TRUE(reader.Send("after the flood"));
	EXPECT_TRUE(
	    reader.WaitForOutput("message {\"client\":\"" + readerRef + "\",\"msg\":\"after the flood\"}\\n\n", 10s))
	    << reader.Output();
	ASSERT_TRUE(reader.Send(R"({"close": 1000})"));
	EXPECT_EQ(reader.WaitClosed(), "closed 1000 ");
	EXPECT_TRUE(WaitForList(sHub.Port, "\"ws-clients\":0", 10s)) << sHub.Process->Output();
}

// A client that pipelines requests and does not read the answers: once they fill the socket and
// the output bound, the hub takes no more of its requests (the node sees only some) while others
// are served, and drops it when its writes make no progress for "keep-alive-timeout".
TEST_F(HubKeepAlive, PeerThatDoesNotReadIsNotReadAndThenDropped)
{
	nettest::TestClient client(sHub.Port, true, 10s);
	ASSERT_TRUE(client.Ok()) << client.Error();
	// A fixed receive buffer: the kernel would not grow it for a reader that never reads anyway.
	const int buffer = 65536;
	setsockopt(client.Fd(), SOL_SOCKET, SO_RCVBUF, &buffer, sizeof buffer);
	const std::string forwarded = "\"uri\":\"large\"";
	const size_t before = CountOf(Node().Output(), forwarded);
	std::string requests;
	for (int i = 0; i < MaxRequests; ++i)
		requests += Get(AlphaBase + "/large");
	ASSERT_TRUE(client.Write(requests));
	// The hub stops reading once its output is full and drops the connection a keep-alive timeout
	// after its last write; it says so. Waited for rather than timed: a busy machine fills the
	// buffers late.
	sockaddr_in local{};
	socklen_t length = sizeof local;
	ASSERT_EQ(getsockname(client.Fd(), reinterpret_cast<sockaddr*>(&local), &length), 0);
	// The hub's socket takes both families: the address may come IPv4-mapped.
	const std::string dropped = "127.0.0.1:" + std::to_string(ntohs(local.sin_port)) + ": nothing written for";
	ASSERT_TRUE(sHub.Process->WaitForOutput(dropped, 60s)) << sHub.Outputs();
	const size_t seen = CountOf(Node().Output(), forwarded) - before;
	EXPECT_GT(seen, 0u);
	EXPECT_LT(seen, size_t(FillingAnswers));
	EXPECT_EQ(StatusLine(Curl(sHub.Port, "/list").Output), "HTTP/1.1 200 OK");

	// What it reads then are whole answers, and the end.
	int answers = 0;
	for (; answers < MaxRequests; ++answers)
	{
		const Answer answer = ReadAnswer(client);
		if (!answer.Error.empty())
			break;
		EXPECT_EQ(answer.Status(), "HTTP/1.1 200 OK") << answers;
		EXPECT_EQ(answer.Body.size(), LargeBody) << answers;
	}
	EXPECT_LT(answers, MaxRequests);
	EXPECT_TRUE(client.PeerClosed());
}
