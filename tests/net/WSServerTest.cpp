// The server base and the plain server: configuration, start and stop, binding, the accept loop
// under a connection cap and out of descriptors, and the calls posted to a connection's strand.
// Real sockets on 127.0.0.1, port 0.

#include "common/WSServer.h"

#include "Deadline.h"
#include "NetTestSupport.h"
#include "QuietLogTest.h"
#include "TestUtils.h"

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

using namespace std::chrono_literals;
using nettest::TestClient;

namespace
{
// The parse result is not checked, so callers must pass valid JSON; anything else surfaces later,
// in whatever the loader makes of the value left behind.
Json::Value Config(const std::string& text)
{
	Json::Value value;
	Json::Reader().parse(text, value);
	return value;
}

// Holds one server whose handlers run on its listener threads while the test body runs on the main
// one. What both sides touch is therefore atomic or guarded by mMutex.
class WSServerTest : public QuietLogTest
{
protected:
	void TearDown() override
	{
		// Must come before the fixture is destroyed: the handlers capture this, and the fields
		// they use are declared after mServer, so those would go first. It also runs for tests
		// that never started mServer.
		mServer.Stop();
		QuietLogTest::TearDown();
	}

	// Loads the settings, answers every HTTP request with "hello" and runs on a free port.
	void StartServer(const std::string& settings = R"({"port-wss": 0})")
	{
		mServer.LoadSubconfiguration(Config(settings), "test.conf");
		ASSERT_EQ(mServer.InitServer(), 0);
		auto& native = mServer.Native();
		native.clear_access_channels(websocketpp::log::alevel::all);
		native.clear_error_channels(websocketpp::log::elevel::all);
		// Handlers are set before Start, so no listener thread can run while they are being
		// replaced.
		native.set_http_handler(
		    [this](websocketpp::connection_hdl hdl)
		    {
			    auto con = mServer.ConFromHdl(hdl);
			    if (mDefer)
			    {
				    // Returning after this sends nothing; the answer goes out only once the test
				    // posts one with PostHTTPResponse.
				    con->defer_http_response();
				    std::lock_guard<std::mutex> lock(mMutex);
				    // Nothing else keeps a deferred connection alive.
				    mDeferred.push_back(con);
				    return;
			    }
			    // Starts at 0 so that a failed getsockopt cannot pass for a set option. The
			    // field's own -1 means that no request got this far.
			    int noDelay = 0;
			    socklen_t size = sizeof noDelay;
			    getsockopt(con->get_raw_socket().native_handle(), IPPROTO_TCP, TCP_NODELAY, &noDelay, &size);
			    mNoDelay = noDelay;
			    con->set_status(websocketpp::http::status_code::ok);
			    con->set_body("hello");
		    });
		native.set_open_handler(
		    [this](websocketpp::connection_hdl hdl)
		    {
			    std::lock_guard<std::mutex> lock(mMutex);
			    // The handle is a weak pointer: storing it does not keep the connection alive,
			    // which lets a test wait for it to expire.
			    mOpen.push_back(hdl);
		    });
		// A false error code means success. Binding comes before Start so that the port chosen by
		// the system is known before a test connects. A failed ASSERT here leaves only this
		// helper, not the calling test.
		ASSERT_FALSE(mServer.Listen());
		mPort = mServer.BoundPort();
		ASSERT_GT(mPort, 0);
		mServer.Start("test-listener-thread");
	}

	// Gives the handle of the index-th opened WebSocket, counted from 0. Until that one has opened
	// it returns an empty handle, which counts as expired, so tests can poll it with WaitUntil.
	websocketpp::connection_hdl OpenConnection(size_t index)
	{
		std::lock_guard<std::mutex> lock(mMutex);
		return index < mOpen.size() ? mOpen[index] : websocketpp::connection_hdl();
	}

	WSServer mServer;
	int mPort = 0;
	std::atomic<int> mNoDelay{-1};
	std::atomic<bool> mDefer{false};
	std::mutex mMutex;
	std::vector<websocketpp::connection_hdl> mOpen;
	// Unlike mOpen these own their connections, and nothing removes them during a test.
	std::vector<WSServer::connection_ptr> mDeferred;
};

// Takes what follows the first blank line: in "HTTP/1.1 200 OK\r\n\r\nhello" the blank line is
// found at 15, and the text from 19 is "hello". An answer without a complete header gives the same
// empty string as one with an empty body.
std::string Body(const std::string& answer)
{
	const size_t end = answer.find("\r\n\r\n");
	return end == std::string::npos ? "" : answer.substr(end + 4);
}

TEST_F(WSServerTest, SchemaRefusesOutOfRangeSettings)
{
	struct Case
	{
		const char* Label;
		const char* Settings;
		const char* Error;
	};
	// Each case breaks one rule only, since the whole message is compared. The upper cases use the
	// first value past the limit, such as 257 for 256 threads.
	const Case cases[] = {
	    {"no port", R"({})", "Missing required member 'port-wss' of type 'uint'"},
	    {"port above 65535", R"({"port-wss": 70000})",
	     "Member 'port-wss' doesn't satisfy limits: Value 70000 is invalid [<=65535] // Value 70000 is "
	     "invalid [<=65535] // none of the conditions were satisfied"},
	    {"no threads", R"({"port-wss": 1, "threads": 0})",
	     "Member 'threads' doesn't satisfy limits: Value 0 is invalid [>=1 AND <=256] // Value 0 is invalid "
	     "[>=1] // none of the conditions were satisfied"},
	    {"too many threads", R"({"port-wss": 1, "threads": 257})",
	     "Member 'threads' doesn't satisfy limits: Value 257 is invalid [>=1 AND <=256] // Value 257 is "
	     "invalid [<=256] // none of the conditions were satisfied"},
	    {"no connections", R"({"port-wss": 1, "max-connections": 0})",
	     "Member 'max-connections' doesn't satisfy limits: Value 0 is invalid [>=1 AND <=1000000] // Value 0 "
	     "is invalid [>=1] // none of the conditions were satisfied"},
	    {"too many connections", R"({"port-wss": 1, "max-connections": 1000001})",
	     "Member 'max-connections' doesn't satisfy limits: Value 1000001 is invalid [>=1 AND <=1000000] // "
	     "Value 1000001 is invalid [<=1000000] // none of the conditions were satisfied"},
	};
	for (const auto& c : cases)
	{
		SCOPED_TRACE(c.Label);
		WSServer server;
		try
		{
			server.LoadSubconfiguration(Config(c.Settings), "test.conf");
			// Not fatal, so the remaining cases still run. An exception of another type would
			// leave the loop and fail the test.
			ADD_FAILURE() << "accepted";
		}
		catch (const SchemaError& e)
		{
			EXPECT_EQ(e.what(), std::string(c.Error));
		}
	}
}

TEST_F(WSServerTest, ConfigurationSetsPortThreadsAndCap)
{
	struct Case
	{
		const char* Settings;
		int Port;
		uint32_t Threads, MaxConnections;
		const char* Line;
	};
	// The first case gives only the port and so checks the defaults; its 0 must replace the
	// initial 443 rather than count as unset.
	const Case cases[] = {
	    {R"({"port-wss": 0})", 0, 1, WSServerBase::DefaultMaxConnections, "Server will run in SINGLE threaded mode."},
	    {R"({"port-wss": 65535, "threads": 4, "max-connections": 7})", 65535, 4, 7, "Server will use 4 threads."},
	};
	for (const auto& c : cases)
	{
		SCOPED_TRACE(c.Settings);
		logs::Logger::SetCachedHistorySize(0);
		logs::Logger::SetCachedHistorySize(100);
		WSServer server;
		EXPECT_EQ(server.Port(), 443);
		server.LoadSubconfiguration(Config(c.Settings), "test.conf");
		EXPECT_EQ(server.Port(), c.Port);
		EXPECT_EQ(server.Threads(), c.Threads);
		EXPECT_EQ(server.MaxConnections(), c.MaxConnections);
		EXPECT_EQ(CountLines("component", logs::Info, c.Line), 1u);
	}
}

TEST_F(WSServerTest, ZeroThreadsIsRefusedByTheHandler)
{
	WSServer server;
	// The checked load would refuse 0 threads by the schema, as the cases above show. Skipping it
	// is the only way to reach the handler's own check.
	server.LoadSubconfigurationUnchecked(Config(R"({"port-wss": 1, "threads": 0})"), "test.conf");
	try
	{
		server.OnConfigLoaded("test.conf");
		ADD_FAILURE() << "accepted";
	}
	catch (const ConfigError& e)
	{
		EXPECT_EQ(e.what(), std::string("Server cannot work on 0 threads!"));
	}
}

TEST_F(WSServerTest, InitialisesOnceAndStopsWithoutStart)
{
	WSServer server;
	EXPECT_EQ(server.InitServer(), 0);
	// A second call must succeed as well, and without Listen there is no bound port to report.
	EXPECT_EQ(server.InitServer(), 0);
	EXPECT_EQ(server.BoundPort(), 0);
	server.Stop();
	EXPECT_TRUE(server.Listeners.empty());
}

TEST_F(WSServerTest, PortZeroBindsAFreePortAndAnswers)
{
	StartServer(R"({"port-wss": 0, "threads": 4})");
	EXPECT_EQ(mServer.Listeners.size(), 4u);
	for (const auto& thread : mServer.Listeners)
	{
		char name[32] = {};
		pthread_getname_np(thread->native_handle(), name, sizeof name);
		// Linux keeps at most 15 characters of a thread name, and pthread_setname_np refuses
		// longer ones instead of cutting them. The 20 characters passed to Start must therefore
		// arrive already shortened.
		EXPECT_EQ(std::string(name), "test-listener-t");
	}
	const std::string answer = nettest::HttpGet(mPort, false, "/");
	// rfind with position 0 tests for a prefix without searching the rest of the text.
	EXPECT_EQ(answer.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << answer;
	EXPECT_EQ(Body(answer), "hello");
	// Accepted sockets do not wait for delayed ACKs.
	EXPECT_EQ(mNoDelay.load(), 1);
}

TEST_F(WSServerTest, TakenPortFailsToBindWithAnError)
{
	StartServer();
	WSServer second;
	second.SetPort(mPort);
	ASSERT_EQ(second.InitServer(), 0);
	second.Native().clear_error_channels(websocketpp::log::elevel::all);
	const std::error_code ec = second.Listen();
	EXPECT_EQ(ec.value(), EADDRINUSE) << ec.message();
	EXPECT_EQ(second.BoundPort(), 0);
	// SetPort takes the value as it is and Listen must refuse it. Cut to 16 bits, 70000 would
	// become 4464 and a wrong port would be bound.
	second.SetPort(70000);
	EXPECT_EQ(second.Listen(), std::make_error_code(std::errc::invalid_argument));
	// The first server still serves.
	EXPECT_EQ(Body(nettest::HttpGet(mPort, false, "/")), "hello");
}

TEST_F(WSServerTest, ConnectionCapMakesNewConnectionsWait)
{
	StartServer(R"({"port-wss": 0, "max-connections": 1})");
	// Held by pointer so that the test can close this connection midway and free its place.
	auto idle = std::make_unique<TestClient>(mPort, false);
	ASSERT_TRUE(idle->Ok());
	// The idle connection holds the only place: the next request waits in the listen queue.
	TestClient waiting(mPort, false, 300ms);
	// Connecting succeeds even at the cap, because the kernel completes the TCP handshake for
	// sockets in the listen queue. Only the missing answer shows that the server has not accepted
	// it.
	ASSERT_TRUE(waiting.Ok());
	ASSERT_TRUE(waiting.Write("GET / HTTP/1.1\r\nHost: localhost\r\n\r\n"));
	std::string head;
	EXPECT_FALSE(waiting.ReadUntil("\r\n\r\n", head)) << head;
	// The freed place goes first to the queued request, whose answer nobody reads, and then to the
	// next client. ReadToEnd relies on the server closing the connection after its answer.
	idle.reset();
	TestClient next(mPort, false, 3s);
	ASSERT_TRUE(next.Write("GET / HTTP/1.1\r\nHost: localhost\r\n\r\n"));
	EXPECT_EQ(Body(next.ReadToEnd()), "hello");
	// Once, though the cap was reached for each of the three connections.
	EXPECT_EQ(CountLines("component", logs::Warning, "Connection limit 1 reached: new connections wait."), 1u);
}

TEST_F(WSServerTest, PostedCloseAndPingRunOnTheConnection)
{
	StartServer();
	TestClient client(mPort, false);
	ASSERT_TRUE(client.WsHandshake("/chat"));
	// The client can see the 101 before the open handler has stored the handle on the server's
	// thread.
	ASSERT_TRUE(WaitUntil([&] { return !OpenConnection(0).expired(); }));
	const auto hdl = OpenConnection(0);

	uint8_t opcode = 0;
	std::string payload;
	ASSERT_TRUE(mServer.PostPing(hdl, "are you there"));
	ASSERT_TRUE(client.WsRead(opcode, payload));
	EXPECT_EQ(opcode, 0x9);
	EXPECT_EQ(payload, "are you there");

	ASSERT_TRUE(mServer.PostClose(hdl, websocketpp::close::status::going_away, "Server Hub closing"));
	ASSERT_TRUE(client.WsRead(opcode, payload));
	EXPECT_EQ(opcode, 0x8);
	// A close frame starts with its status as two bytes, high byte first: 0x03e9 is 1001,
	// going_away. The explicit length 2 keeps exactly those bytes.
	EXPECT_EQ(payload, std::string("\x03\xe9", 2) + "Server Hub closing");
	// Echoing the status completes the closing handshake, so the server can let go of the
	// connection and the handle expires.
	ASSERT_TRUE(client.WsSend(0x8, payload.substr(0, 2)));
	ASSERT_TRUE(WaitUntil([&] { return hdl.expired(); }));
	// With the connection gone each call must report false; the last one is given no callback at
	// all, as there is nothing to run it on.
	EXPECT_FALSE(mServer.PostPing(hdl, "gone"));
	EXPECT_FALSE(mServer.PostClose(hdl, websocketpp::close::status::going_away, "gone"));
	EXPECT_FALSE(mServer.PostHTTPResponse(hdl, nullptr));
}

TEST_F(WSServerTest, DeferredHTTPAnswerIsSentFromAnotherThread)
{
	// Set before the server starts, so that the first request is already deferred.
	mDefer = true;
	StartServer();
	TestClient client(mPort, false);
	ASSERT_TRUE(client.Write("GET /later HTTP/1.1\r\nHost: localhost\r\n\r\n"));
	ASSERT_TRUE(WaitUntil(
	    [&]
	    {
		    std::lock_guard<std::mutex> lock(mMutex);
		    return !mDeferred.empty();
	    }));
	std::thread answering(
	    [&]
	    {
		    std::lock_guard<std::mutex> lock(mMutex);
		    // The callback runs on the connection's strand and does not take mMutex, which this
		    // thread holds while posting.
		    EXPECT_TRUE(mServer.PostHTTPResponse(mDeferred[0]->get_handle(),
		                                         [](const WSServer::connection_ptr& con)
		                                         {
			                                         con->set_status(websocketpp::http::status_code::accepted);
			                                         con->set_body("done later");
		                                         }));
	    });
	answering.join();
	const std::string answer = client.ReadToEnd();
	EXPECT_EQ(answer.rfind("HTTP/1.1 202 Accepted\r\n", 0), 0u) << answer;
	EXPECT_EQ(Body(answer), "done later");
}

// Process-wide limits change: each case runs in a child process.
TEST_F(WSServerTest, StartRaisesTheOpenFilesLimit)
{
	ExpectFinishesWithin(
	    20s,
	    []
	    {
		    rlimit limit{};
		    getrlimit(RLIMIT_NOFILE, &limit);
		    // With so low a hard limit the child returns without checking anything.
		    if (limit.rlim_max < 256)
			    return;
		    // Only the soft limit is lowered. The hard one stays, so a process without privileges
		    // may raise the soft limit back to it.
		    limit.rlim_cur = 128;
		    setrlimit(RLIMIT_NOFILE, &limit);
		    logs::Logger::Output = [](const logs::LogEntry&) {};
		    logs::Logger::SetCachedHistorySize(100);
		    WSServer server;
		    server.SetPort(0);
		    server.InitServer();
		    server.Native().clear_error_channels(websocketpp::log::elevel::all);
		    ASSERT_FALSE(server.Listen());
		    server.Start("");
		    server.Stop();
		    rlimit after{};
		    getrlimit(RLIMIT_NOFILE, &after);
		    EXPECT_EQ(after.rlim_cur, limit.rlim_max);
		    EXPECT_EQ(CountLines("component", logs::Info,
		                         "Open files limit raised from 128 to " + std::to_string(limit.rlim_max) + "."),
		              1u);
	    });
}

TEST_F(WSServerTest, RunningOutOfDescriptorsNeitherSpinsNorStopsAccepting)
{
#if defined(__SANITIZE_ADDRESS__)
	// Its memory checks open pipes too: without files they fail and report false errors.
	GTEST_SKIP() << "needs a process that can run without any free file descriptor";
#endif
	ExpectFinishesWithin(
	    30s,
	    []
	    {
		    logs::Logger::Output = [](const logs::LogEntry&) {};
		    logs::Logger::SetCachedHistorySize(100);
		    WSServer server;
		    server.SetPort(0);
		    server.InitServer();
		    server.Native().clear_access_channels(websocketpp::log::alevel::all);
		    server.Native().clear_error_channels(websocketpp::log::elevel::all);
		    server.Native().set_http_handler([&](websocketpp::connection_hdl hdl)
		                                     { server.ConFromHdl(hdl)->set_body("hello"); });
		    ASSERT_FALSE(server.Listen());
		    server.Start("");

		    // The client's socket exists before the descriptors run out; the server's accept fails.
		    const int client = socket(AF_INET, SOCK_STREAM, 0);
		    rlimit limit{};
		    getrlimit(RLIMIT_NOFILE, &limit);
		    // Lowered after Start, which would otherwise raise it again. A small limit also keeps
		    // the number of fillers small.
		    limit.rlim_cur = 256;
		    setrlimit(RLIMIT_NOFILE, &limit);
		    std::vector<int> fillers;
		    // Duplicates the socket until dup fails, which leaves no free descriptor for accept to
		    // return.
		    for (int fd; (fd = dup(client)) >= 0;)
			    fillers.push_back(fd);
		    sockaddr_in addr{};
		    addr.sin_family = AF_INET;
		    addr.sin_port = htons(uint16_t(server.BoundPort()));
		    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
		    // The kernel completes this connection by itself, so it succeeds while the server's
		    // accept keeps failing.
		    ASSERT_EQ(connect(client, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);

		    rusage before{}, after{};
		    // RUSAGE_SELF adds up all threads of the process, the listener included. A loop
		    // retrying without a pause would use close to a full second of CPU here, while one
		    // attempt every 100 ms makes about ten.
		    getrusage(RUSAGE_SELF, &before);
		    std::this_thread::sleep_for(1s);
		    getrusage(RUSAGE_SELF, &after);
		    const auto cpu = [](const rusage& r)
		    { return double(r.ru_utime.tv_sec + r.ru_stime.tv_sec) + (r.ru_utime.tv_usec + r.ru_stime.tv_usec) / 1e6; };
		    EXPECT_LT(cpu(after) - cpu(before), 0.25) << "the accept loop spins";

		    for (int fd : fillers)
			    close(fd);
		    // Bounds the reading loop below: recv returns -1 after 5 s of silence, and the loop
		    // ends as it does when the server closes.
		    timeval tv{5, 0};
		    setsockopt(client, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
		    const std::string request = "GET / HTTP/1.1\r\nHost: localhost\r\n\r\n";
		    ASSERT_EQ(send(client, request.data(), request.size(), 0), ssize_t(request.size()));
		    std::string answer;
		    char buffer[1024];
		    for (ssize_t n; (n = recv(client, buffer, sizeof buffer, 0)) > 0;)
			    answer.append(buffer, size_t(n));
		    close(client);
		    server.Stop();
		    EXPECT_EQ(Body(answer), "hello") << answer;
		    // Read after Stop, so that the resumed-accepting line is expected to be the last one.
		    const auto lines = LinesOf("component");
		    // Fatal, because size() - 2 would wrap around with fewer than two lines.
		    ASSERT_GE(lines.size(), 2u);
		    EXPECT_EQ(lines[lines.size() - 2].Message,
		              "Could not accept a connection: Underlying Transport Error; accepting again in 100 ms");
		    // Only the start is compared, as the rest of the line depends on how the run went.
		    EXPECT_EQ(lines.back().Message.rfind("Accepting connections again after ", 0), 0u) << lines.back().Message;
	    });
}
} // namespace
