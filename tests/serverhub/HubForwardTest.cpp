// HTTPS requests forwarded to nodes, end to end: the real serverhub program with real TLS, a test
// node written with the npm "ws" package answering "http" as its options say, and curl (or a raw TLS
// client where curl cannot say it) as the HTTP client. Every wait is bounded; only the children
// started here are signalled, by their PIDs.

#include "HubProcessSupport.h"

#include "common/Cryptography.h"
#include "serverhub/ServerHubUtils.h"

#include <gtest/gtest.h>
#include <json/json.h>

#include <signal.h>

#include "Sanitized.h"
#include <future>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

using namespace hubtest;

namespace
{
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr size_t MiB = 1024 * 1024;

std::string Compact(const Json::Value& value)
{
	Json::StreamWriterBuilder builder;
	builder["indentation"] = "";
	return Json::writeString(builder, value);
}

// The header lines of a curl -i answer without the Server line (it carries the build date), each
// followed by a line feed.
std::string HeaderLines(const std::string& response)
{
	std::string lines;
	const size_t end = response.find("\r\n\r\n");
	for (size_t at = response.find("\r\n"); at != std::string::npos && at < end;)
	{
		const size_t next = response.find("\r\n", at + 2);
		const std::string line = response.substr(at + 2, next - at - 2);
		// The hub's own: its name, and the end of the connection after each answer.
		if (line.rfind("Server: ", 0) != 0 && line != "Connection: close")
			lines += line + "\n";
		at = next;
	}
	return lines;
}

// The whole answer to a raw request, read until the hub closes.
std::string RawRequest(int port, const std::vector<std::string>& writes)
{
	nettest::TestClient client(port, true);
	if (!client.Ok())
		return "not connected: " + client.Error();
	for (const std::string& data : writes)
		if (!client.Write(data))
			break;
	return client.ReadToEnd();
}

class HubForward : public ::testing::Test
{
protected:
	// Starts the hub with extra configuration members and a node "alpha" with the subnode "a" and
	// options (a JSON object: those of tests/e2e/test-node.js); false when either did not come up.
	bool Start(const std::string& extra, Json::Value options)
	{
		const fs::path config = mDir.Path() / "hub.conf";
		nettest::WriteFile(config, HubConfig(0, extra));
		mHub = std::make_unique<Hub>(mDir.Path(), config);
		mPort = mHub->WaitForPort();
		if (mPort == 0)
			return false;
		options["subnodes"][0]["name"] = "a";
		mNode = std::make_unique<TestNode>(mDir.Path(), mPort, "alpha", Compact(options));
		if (mNode->WaitLinked() != AlphaID)
			return false;
		// The subnode is announced right after the link opens.
		for (int i = 0; i < 200; ++i)
		{
			if (Body(Curl(mPort, "/list").Output).find(KeyA) != std::string::npos)
				return true;
			std::this_thread::sleep_for(50ms);
		}
		return false;
	}

	nettest::CommandResult Get(const std::string& path, const std::vector<std::string>& extra = {})
	{
		return Curl(mPort, path, extra);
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
	std::unique_ptr<TestNode> mNode;
	int mPort = 0;
};

Json::Value Answer(int code, const std::string& reason, const std::string& body, bool bUtf8)
{
	Json::Value answer;
	answer["statusCode"] = code;
	answer["statusMsg"] = reason;
	answer["body"] = body;
	answer["utf8"] = bUtf8;
	return answer;
}
} // namespace

TEST_F(HubForward, RequestsReachTheNodeAndItsAnswersTheClient)
{
	const std::string binary("\x00\x01\xfe\xff"
	                         "bin\x80",
	                         8);
	// Zeros are the packing's worst case (about 7 bytes of JSON each): under the sanitizers, on a
	// busy machine, a mebibyte of them took the instrumented hub longer than the node protocol's 3 s,
	// both ways.
	const size_t zerosSize = testsupport::bSanitized ? MiB / 4 : MiB;
	const fs::path largePacked = mDir.Path() / "large.packed";
	nettest::WriteFile(largePacked, serverhub::BinToUTF8(std::string(zerosSize, '\0')));
	const fs::path zeros = mDir.Path() / "zeros";
	nettest::WriteFile(zeros, std::string(zerosSize, '\0'));
	const fs::path notUtf8 = mDir.Path() / "not-utf8";
	nettest::WriteFile(notUtf8, "a\xff\xfe");

	Json::Value options;
	options["digestBody"] = true;
	Json::Value& routes = options["routes"];
	routes["created"]["http"] = Answer(201, "Created", "done", true);
	routes["created"]["http"]["headers"]["X-B"] = "2";
	routes["created"]["http"]["headers"]["Content-Type"] = "text/plain";
	routes["created"]["http"]["headers"]["X-A"] = "1";
	routes["packed"]["http"] = Answer(200, "OK", serverhub::BinToUTF8(binary), false);
	routes["packed-default"]["http"] = Answer(200, "OK", serverhub::BinToUTF8(binary), false);
	routes["packed-default"]["http"].removeMember("utf8");
	routes["large"]["http"] = Answer(200, "OK", "", false);
	routes["large"]["bodyFile"] = largePacked.string();
	routes["sink"]["http"] = Answer(200, "Stored", "", true);
	routes["error"]["httpError"] = "Storage is offline";
	// The node protocol's 3 s still bound each answer; "http-timeout" does not race it on a busy machine.
	ASSERT_TRUE(Start("\"max-body-size\": 2097152, \"http-timeout\": 30000", options))
	    << mHub->Output() << (mNode ? mNode->Output() : "");

	const std::string host = "\"Host\":\"127.0.0.1:" + std::to_string(mPort) + "\"";
	const std::string echoed = "\"method\":\"GET\",\"target\":\"a\",\"uri\":";
	struct Case
	{
		std::string Path;
		std::vector<std::string> Extra;
		std::string Status;
		std::string Headers;
		std::string Body;
	};
	const std::vector<Case> cases = {
	    {"/nodes", {}, "HTTP/1.1 400 Missing node or subnode ID", "", ""},
	    {"/nodes/" + AlphaID, {}, "HTTP/1.1 400 Missing node or subnode ID", "", ""},
	    {"/nodes/" + KeyA + "/" + KeyA, {}, "HTTP/1.1 404 Node not found", "", ""},
	    {"/nodes/" + AlphaID + "/" + AlphaID, {}, "HTTP/1.1 404 Sub node not found", "", ""},
	    // The request as the node receives it, echoed: headers in member-name order.
	    {AlphaBase + "/api/items?x=1",
	     {"-H", "User-Agent: t", "-H", "Accept: text/plain"},
	     "HTTP/1.1 200 OK",
	     "",
	     "{\"body\":\"\",\"headers\":{\"Accept\":\"text/plain\"," + host + ",\"User-Agent\":\"t\"}," + echoed +
	         "\"api/items?x=1\"}"},
	    {AlphaBase + "?next=/a/b",
	     {"-H", "User-Agent: t", "-H", "Accept: *"},
	     "HTTP/1.1 200 OK",
	     "",
	     "{\"body\":\"\",\"headers\":{\"Accept\":\"*\"," + host + ",\"User-Agent\":\"t\"}," + echoed + "\"\"}"},
	    {AlphaBase + "/a?next=/b",
	     {"-H", "User-Agent: t", "-H", "Accept: *"},
	     "HTTP/1.1 200 OK",
	     "",
	     "{\"body\":\"\",\"headers\":{\"Accept\":\"*\"," + host + ",\"User-Agent\":\"t\"}," + echoed +
	         "\"a?next=/b\"}"},
	    {"//nodes//" + AlphaID + "///" + KeyA + "//a",
	     {"-H", "User-Agent: t", "-H", "Accept: *"},
	     "HTTP/1.1 200 OK",
	     "",
	     "{\"body\":\"\",\"headers\":{\"Accept\":\"*\"," + host + ",\"User-Agent\":\"t\"}," + echoed + "\"/a\"}"},
	    {AlphaBase,
	     {"-H", "User-Agent: t", "-H", "Accept: *", "-H", "Content-Type: text/plain", "-X", "PUT", "-d",
	      "h\xc3\xa9llo"},
	     "HTTP/1.1 200 OK",
	     "",
	     "{\"body\":\"h\xc3\xa9llo\",\"headers\":{\"Accept\":\"*\",\"Content-Length\":\"6\",\"Content-Type\":\"text/"
	     "plain\"," +
	         host + ",\"User-Agent\":\"t\"},\"method\":\"PUT\",\"target\":\"a\",\"uri\":\"\"}"},
	    {AlphaBase + "/created",
	     {},
	     "HTTP/1.1 201 Created",
	     "Content-Type: text/plain\nX-A: 1\nX-B: 2\nContent-Length: 4\n",
	     "done"},
	    {AlphaBase + "/packed", {}, "HTTP/1.1 200 OK", "", binary},
	    {AlphaBase + "/packed-default", {}, "HTTP/1.1 200 OK", "", binary},
	    {AlphaBase + "/large", {}, "HTTP/1.1 200 OK", "", std::string(zerosSize, '\0')},
	    {AlphaBase + "/sink", {"-H", "Expect:", "--data-binary", "@" + zeros.string()}, "HTTP/1.1 200 Stored", "", ""},
	    {AlphaBase + "/error", {}, "HTTP/1.1 500 Storage is offline", "", ""},
	    // A chunked body reaches the node decoded, as if its length had been given.
	    {AlphaBase + "/sink",
	     {"-H", "Transfer-Encoding: chunked", "-H", "Expect:", "-d", "hello"},
	     "HTTP/1.1 200 Stored",
	     "",
	     ""},
	    {AlphaBase, {"--data-binary", "@" + notUtf8.string()}, "HTTP/1.1 415 Unsupported Media Type", "", ""},
	};
	for (const Case& c : cases)
	{
		const auto r = Get(c.Path, c.Extra);
		EXPECT_EQ(StatusLine(r.Output), c.Status) << c.Path;
		// Unless named, the only header besides Server is the body's length, 0 included.
		const std::string length = "Content-Length: " + std::to_string(c.Body.size()) + "\n";
		EXPECT_EQ(HeaderLines(r.Output), c.Headers.empty() ? length : c.Headers) << c.Path;
		EXPECT_TRUE(Body(r.Output) == c.Body) << c.Path << ": " << Body(r.Output).substr(0, 300);
	}
	// The zero bytes reached the node unchanged.
	EXPECT_TRUE(mNode->WaitForOutput("{\"data\":{\"body\":{\"md5\":\"" + crypto::HashMD5(std::string(zerosSize, '\0')) +
	                                     "\",\"length\":" + std::to_string(zerosSize) + "},",
	                                 5s))
	    << mNode->Output().substr(0, 2000);
	// Past "max-body-size" the hub answers before it reads the body, and closes.
	const std::string tooLarge =
	    RawRequest(mPort, {"POST " + AlphaBase + " HTTP/1.1\r\nHost: h\r\nContent-Length: 2097153\r\n\r\n"});
	EXPECT_EQ(tooLarge.substr(0, tooLarge.find("\r\n")), "HTTP/1.1 413 Request Entity Too Large") << tooLarge;
	EXPECT_NE(tooLarge.find("\r\nConnection: close\r\n"), std::string::npos) << tooLarge;
}

TEST_F(HubForward, UntrustedAnswersBecome500OrAreCleaned)
{
	struct Case
	{
		std::string Route;
		Json::Value Http;
		std::string Error;
	};
	auto with = [](Json::Value answer, const std::string& member, const Json::Value& value)
	{
		if (value.isNull())
			answer.removeMember(member);
		else
			answer[member] = value;
		return answer;
	};
	const Json::Value ok = Answer(200, "OK", "fine", true);
	Json::Value headerNumber = ok;
	headerNumber["headers"]["X"] = 5;
	const std::string badStatus = "\"statusCode\" is not an integer from 200 to 599";
	const std::vector<Case> cases = {
	    {"s101", with(ok, "statusCode", 101), badStatus},
	    {"s199", with(ok, "statusCode", 199), badStatus},
	    {"s600", with(ok, "statusCode", 600), badStatus},
	    {"s512", with(ok, "statusCode", 512), "\"statusCode\" 512 is above 511, the highest status the hub can send"},
	    {"sstring", with(ok, "statusCode", "200"), badStatus},
	    {"sreal", with(ok, "statusCode", 200.5), badStatus},
	    {"snone", with(ok, "statusCode", Json::Value()), badStatus},
	    {"hnumber", headerNumber, "the value of header \"X\" is not a string"},
	    {"harray", with(ok, "headers", Json::Value(Json::arrayValue)), "\"headers\" is not an object"},
	    {"bnumber", with(ok, "body", 5), "\"body\" is not a string"},
	    {"bhigh", Answer(200, "OK", "\xc3\xa9\xc3\xa9", false), "\"body\" is not a packed body"},
	    {"blength", Answer(200, "OK", "AAAAAAAAA", false), "\"body\" is not a packed body"},
	    {"array", Json::Value(Json::arrayValue), "the answer is not an object"},
	};
	Json::Value options;
	for (const Case& c : cases)
		options["routes"][c.Route]["http"] = c.Http;
	Json::Value& split = options["routes"]["split"]["http"];
	split = Answer(200, "Fine\r\nX-Evil: 1\x01", "ok", true);
	for (const char* name : {"Content-Length", "Transfer-Encoding", "Connection", "Upgrade", "Keep-Alive",
	                         "content-length", "", "Bad Name", "X-\xc3\xa9"})
		split["headers"][name] = "9";
	split["headers"]["X-Z"] = "a\r\nX-Evil: 2\tb\x7f";
	split["headers"]["X-A"] = "1";
	ASSERT_TRUE(Start("", options)) << mHub->Output() << (mNode ? mNode->Output() : "");

	std::map<std::string, size_t> logged;
	for (const Case& c : cases)
	{
		const auto r = Get(AlphaBase + "/" + c.Route);
		EXPECT_EQ(StatusLine(r.Output), "HTTP/1.1 500 Internal Server Error") << c.Route;
		EXPECT_EQ(HeaderLines(r.Output), "Content-Length: 0\n") << c.Route;
		EXPECT_EQ(Body(r.Output), "") << c.Route;
		const std::string line = "Node " + AlphaID + "(a) sent a HTTP response that cannot be sent on: " + c.Error;
		EXPECT_TRUE(WaitForCount(*mHub, line, ++logged[line], 5s)) << c.Route << "\n" << mHub->Output();
	}
	const auto r = Get(AlphaBase + "/split");
	EXPECT_EQ(StatusLine(r.Output), "HTTP/1.1 200 FineX-Evil: 1");
	EXPECT_EQ(HeaderLines(r.Output), "X-A: 1\nX-Z: aX-Evil: 2b\nContent-Length: 2\n");
	EXPECT_EQ(Body(r.Output), "ok");

	// A 101 would turn the HTTP connection into a WebSocket without one: the client that keeps
	// sending frames gets 500, and the hub stays up.
	const std::string frame("\x81\x85\x01\x02\x03\x04"
	                        "abcde",
	                        11);
	const std::string answer =
	    RawRequest(mPort, {"GET " + AlphaBase + "/s101 HTTP/1.1\r\nHost: h\r\n\r\n", frame, frame});
	EXPECT_EQ(answer.substr(0, answer.find("\r\n")), "HTTP/1.1 500 Internal Server Error") << answer;
	EXPECT_EQ(StatusLine(Get(AlphaBase + "/split").Output), "HTTP/1.1 200 FineX-Evil: 1");
}

TEST_F(HubForward, UnansweredRequestsEndWith500Or408AndTheCapWith503)
{
	Json::Value options;
	options["routes"]["silent"]["http"] = "silent";
	ASSERT_TRUE(Start("\"http-timeout\": 4000, \"max-pending-requests\": 2", options))
	    << mHub->Output() << (mNode ? mNode->Output() : "");

	// Two wait for the node, which never answers: the node protocol gives up after 3 s.
	const auto start = Clock::now();
	auto first = std::async(std::launch::async, [&] { return Get(AlphaBase + "/silent"); });
	auto second = std::async(std::launch::async, [&] { return Get(AlphaBase + "/silent"); });
	const std::string silent = "\"uri\":\"silent\"},\"request\":\"http\"}";
	ASSERT_TRUE(WaitForCount(*mNode, silent, 2, 5s)) << mNode->Output();
	EXPECT_EQ(StatusLine(Get(AlphaBase + "/x").Output), "HTTP/1.1 503 Node is busy");
	for (auto* waiting : {&first, &second})
		EXPECT_EQ(StatusLine(waiting->get().Output), "HTTP/1.1 500 unknown error");
	const auto elapsed = Clock::now() - start;
	EXPECT_GE(elapsed, 2900ms);
	EXPECT_LT(elapsed, 3900ms);
	// Their places are free again.
	EXPECT_EQ(StatusLine(Get(AlphaBase + "/x").Output), "HTTP/1.1 200 OK");

	// The link drops while a request waits: its answer never comes, and "http-timeout" ends it.
	const auto closing = Clock::now();
	auto orphan = std::async(std::launch::async, [&] { return Get(AlphaBase + "/silent"); });
	ASSERT_TRUE(WaitForCount(*mNode, silent, 3, 5s)) << mNode->Output();
	ASSERT_TRUE(mNode->Command(R"({"terminate": true})"));
	EXPECT_EQ(StatusLine(orphan.get().Output), "HTTP/1.1 408 Request Timeout");
	EXPECT_GE(Clock::now() - closing, 3900ms);
}

TEST_F(HubForward, AClientThatLeavesWhileItsRequestWaitsFreesItsPlace)
{
	Json::Value options;
	options["routes"]["silent"]["http"] = "silent";
	ASSERT_TRUE(Start("\"http-timeout\": 10000, \"max-pending-requests\": 1", options))
	    << mHub->Output() << (mNode ? mNode->Output() : "");
	Clock::time_point start;
	{
		nettest::TestClient client(mPort, true);
		ASSERT_TRUE(client.Ok()) << client.Error();
		// The node protocol's 3 s run from here, not from the TLS handshake before.
		start = Clock::now();
		ASSERT_TRUE(client.Write("GET " + AlphaBase + "/silent HTTP/1.1\r\nHost: h\r\n\r\n"));
		ASSERT_TRUE(WaitForCount(*mNode, "\"uri\":\"silent\"},\"request\":\"http\"}", 1, 5s)) << mNode->Output();
		EXPECT_EQ(StatusLine(Get(AlphaBase + "/x").Output), "HTTP/1.1 503 Node is busy");
	}
	// Gone before the node protocol gives up on the request (3 s): the hub saw the client leave.
	std::string status;
	while (Clock::now() - start < 2500ms && status != "HTTP/1.1 200 OK")
	{
		std::this_thread::sleep_for(100ms);
		status = StatusLine(Get(AlphaBase + "/x").Output);
	}
	EXPECT_EQ(status, "HTTP/1.1 200 OK");
}

TEST_F(HubForward, AnAnswerAfterTheTimeoutIsLoggedTooLate)
{
	Json::Value options;
	options["delayMs"] = 2000;
	ASSERT_TRUE(Start("\"http-timeout\": 1000", options)) << mHub->Output() << (mNode ? mNode->Output() : "");
	const auto start = Clock::now();
	EXPECT_EQ(StatusLine(Get(AlphaBase).Output), "HTTP/1.1 408 Request Timeout");
	const auto elapsed = Clock::now() - start;
	EXPECT_GE(elapsed, 900ms);
	EXPECT_LT(elapsed, 1900ms);
	EXPECT_TRUE(mHub->WaitForOutput("Node " + AlphaID + "(a) sent a HTTP response too late!", 5s)) << mHub->Output();
}

// A request whose answer takes longer than "handshake-timeout" gets it, whether its connection goes
// on after it or not: keep-alive, "Connection: close" and HTTP/1.0 alike.
TEST_F(HubForward, AnAnswerSlowerThanTheHandshakeTimeoutStillComes)
{
	Json::Value options;
	options["routes"]["silent"]["http"] = "silent";
	// Below the node protocol's own 3 s, so that the answer is the hub's 408.
	ASSERT_TRUE(Start("\"handshake-timeout\": 1000, \"http-timeout\": 2500", options))
	    << mHub->Output() << (mNode ? mNode->Output() : "");
	const std::pair<const char*, std::vector<std::string>> cases[] = {
	    {"keep-alive", {}},
	    {"Connection: close", {"-H", "Connection: close"}},
	    {"HTTP/1.0", {"--http1.0"}},
	};
	const auto start = Clock::now();
	std::vector<std::future<nettest::CommandResult>> answers;
	for (const auto& [label, extra] : cases)
		answers.push_back(
		    std::async(std::launch::async, [this, extra = extra] { return Get(AlphaBase + "/silent", extra); }));
	for (size_t i = 0; i < answers.size(); ++i)
	{
		SCOPED_TRACE(cases[i].first);
		const nettest::CommandResult answer = answers[i].get();
		EXPECT_EQ(StatusLine(answer.Output), "HTTP/1.1 408 Request Timeout") << answer.Output;
	}
	EXPECT_GE(Clock::now() - start, 2400ms);
}

// A HEAD answer announces the node's Content-Length when it is a number; any other answer the
// length of the body it carries.
TEST_F(HubForward, AHeadAnswerCarriesTheNodesLength)
{
	Json::Value options;
	options["routes"]["file"]["http"] = Answer(200, "OK", "", true);
	options["routes"]["file"]["http"]["headers"]["Content-Length"] = "2097152";
	options["routes"]["odd"]["http"] = Answer(200, "OK", "", true);
	options["routes"]["odd"]["http"]["headers"]["Content-Length"] = "2097152, 2097152";
	ASSERT_TRUE(Start("", options)) << mHub->Output() << (mNode ? mNode->Output() : "");
	const struct
	{
		const char* Uri;
		std::vector<std::string> Extra;
		const char* Length;
	} cases[] = {
	    {"/file", {"-I"}, "2097152"},
	    {"/file", {}, "0"},
	    {"/odd", {"-I"}, "0"},
	};
	for (const auto& c : cases)
	{
		SCOPED_TRACE(std::string(c.Uri) + (c.Extra.empty() ? " GET" : " HEAD"));
		const std::string answer = Get(AlphaBase + c.Uri, c.Extra).Output;
		EXPECT_EQ(StatusLine(answer), "HTTP/1.1 200 OK") << answer;
		EXPECT_EQ(HeaderLines(answer), "Content-Length: " + std::string(c.Length) + "\n") << answer;
		EXPECT_EQ(Body(answer), "");
	}
}
