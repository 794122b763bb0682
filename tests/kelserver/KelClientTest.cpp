// The plain client against the project's plain WebSocket server on 127.0.0.1: connecting, the
// exchange, reconnection, the pause between attempts, stopping and destruction.

#include "kelserver/KelClient.h"

#include "common/WSServer.h"

#include "Deadline.h"
#include "KelTestServer.h"
#include "QuietLogTest.h"
#include "TestUtils.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace
{
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A client whose thread and state a test can see.
class TestKelClient : public KelClient
{
public:
	TestKelClient() : KelClient("test client") {}
	// It overrides RunClient: the thread must be gone before this part is.
	~TestKelClient() override { Stop(); }
	// joinable() stays true for a thread whose function has returned until someone joins it, so a
	// false after Stop() shows that the thread was joined and not merely that its loop ended.
	bool HasThread() const { return mClientThread.joinable(); }
	ECommunicationState State() const { return mCommunicationState.load(); }

	// With bThrow set the exception leaves before the base's run has begun, so a test gets a
	// failing transport without needing a server that misbehaves.
	void RunClient() override
	{
		if (bThrow)
			throw std::runtime_error("boom");
		KelClient::RunClient();
	}

	// Atomic because a test sets it on its own thread while RunClient reads it on the client's.
	std::atomic<bool> bThrow{false};
};

// A port on 127.0.0.1 where nothing listens: bound, then closed again.
int ClosedPort()
{
	const int fd = socket(AF_INET, SOCK_STREAM, 0);
	// The zeroed port asks the kernel for a free one, and getsockname then tells which it chose.
	sockaddr_in addr{};
	addr.sin_family = AF_INET;
	addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
	bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
	socklen_t size = sizeof addr;
	getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &size);
	close(fd);
	// sin_port is in network byte order. Port 8080 (0x1F90) would read as 36895 (0x901F) on a
	// little-endian machine without ntohs.
	return ntohs(addr.sin_port);
}

// The one setting the tests give the server. They do not assume a port but take the address from
// mServer.Address() once it has started.
Json::Value Settings()
{
	Json::Value settings(Json::objectValue);
	settings["port-wss"] = 0;
	return settings;
}

// Milliseconds since start.
long long Since(Clock::time_point start)
{
	// The cast drops fractions, so 999.9 ms counts as 999 and a check for less than 1000 accepts
	// everything shorter than a second. The steady clock keeps the result free of changes to the
	// system time.
	return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

// Outcomes of requests, as "ok <answer>" or "failed".
class Answers
{
public:
	// The handler keeps a bare this, so the object has to live until its requests are settled; the
	// tests wait for Count() before they leave.
	KelCommunication::CallbackHandler Callback()
	{
		return [this](bool bSuccess, KelCommunication::Message* message)
		{
			std::lock_guard<std::mutex> lock(mMutex);
			// A success without a message is listed as "failed" too. FastWriter ends its text with
			// a newline, so an answer of {"n":1} is kept as "ok {"n":1}" plus that newline, which
			// the expected strings repeat.
			mList.push_back(bSuccess && message != nullptr ? "ok " + Json::FastWriter().write(message->Body())
			                                               : std::string("failed"));
		};
	}
	// Returns a copy taken under the lock, so a test can compare it while the client's thread goes
	// on adding.
	std::vector<std::string> Get() const
	{
		std::lock_guard<std::mutex> lock(mMutex);
		return mList;
	}
	size_t Count() const { return Get().size(); }

private:
	mutable std::mutex mMutex;
	std::vector<std::string> mList;
};

Json::Value Number(int n)
{
	Json::Value data(Json::objectValue);
	data["n"] = n;
	return data;
}

// The server belongs to the fixture and the clients are locals of the test bodies, so a client is
// destroyed while the server object still exists.
class KelClientTest : public QuietLogTest
{
protected:
	// Left to the tests rather than done in SetUp: some need no server, and one has to turn the
	// greeting off before the start.
	void StartServer() { mServer.Start(Settings()); }
	void TearDown() override
	{
		// The client's lines explain a failure.
		if (HasFailure())
			for (const auto& line : LinesOf("kelclient"))
				std::printf("%s: %s\n", line.Verbosity._to_string(), line.Message.c_str());
		// Comes last, so that nothing the base undoes can affect the lines read above.
		QuietLogTest::TearDown();
	}

	size_t Lines(logs::EVerbosity verbosity, const std::string& message) const
	{
		return CountLines("kelclient", verbosity, message);
	}

	KelTestServer<WSServer> mServer;
};

TEST_F(KelClientTest, DefaultsAndSettings)
{
	TestKelClient client;
	EXPECT_FALSE(client.Secure());
	EXPECT_EQ(client.ReconnectInterval(), 5000u);
	EXPECT_EQ(client.Address(), "");
	EXPECT_FALSE(client.IsReconnecting());
	EXPECT_EQ(client.GetLogCategory().Name, "kelclient");
	// No Connect follows, so the values are only read back. SetAgent has nothing to read back
	// here; it must merely leave the other two alone.
	client.SetAddress("127.0.0.1:1");
	client.SetReconnectInterval(200);
	client.SetAgent("ignored");
	EXPECT_EQ(client.Address(), "127.0.0.1:1");
	EXPECT_EQ(client.ReconnectInterval(), 200u);
}

TEST_F(KelClientTest, EmptyAddressIsRefusedWithoutAThread)
{
	TestKelClient client;
	// This false differs from that of a failed attempt: no thread is left behind and not even an
	// error line is written.
	EXPECT_FALSE(client.Connect("node"));
	EXPECT_FALSE(client.HasThread());
	EXPECT_TRUE(LinesOf("kelclient").empty());
}

// Every attempt fails before anything is sent: Connect reports the first failure while the thread
// goes on trying until Stop().
TEST_F(KelClientTest, MalformedAddressFailsAtOnceAndKeepsTrying)
{
	TestKelClient client;
	client.SetAddress("127.0.0.1:notaport");
	client.SetReconnectInterval(50);
	const auto start = Clock::now();
	EXPECT_FALSE(client.Connect("node"));
	EXPECT_LT(Since(start), 1000);
	EXPECT_TRUE(client.HasThread());
	const std::string failed = "Could not connect to Kel Server at ws://127.0.0.1:notaport/node: invalid uri";
	// Three failures need the first attempt and two more. With pauses of 50 ms that takes about
	// 100 ms, and it is why one "Connecting" line and at least two "Re-connecting" lines are
	// expected below.
	EXPECT_TRUE(WaitUntil([&] { return Lines(logs::Error, failed) >= 3; }));
	EXPECT_TRUE(client.IsReconnecting());

	const auto stopStart = Clock::now();
	client.Stop();
	EXPECT_LT(Since(stopStart), 500);
	EXPECT_FALSE(client.HasThread());
	// Counted after Stop(), when no thread is left that could add lines between the checks.
	EXPECT_EQ(Lines(logs::Info, "Connecting to ws://127.0.0.1:notaport/node..."), 1u);
	EXPECT_GE(Lines(logs::Info, "Re-connecting to ws://127.0.0.1:notaport/node..."), 2u);
	EXPECT_EQ(Lines(logs::Info, "Connection to ws://127.0.0.1:notaport/node stopped."), 1u);
}

TEST_F(KelClientTest, ExchangesAndReconnectsWithFreshContextIDs)
{
	StartServer();
	TestKelClient client;
	client.SetAddress(mServer.Address());
	client.SetReconnectInterval(200);
	// Atomic because the handlers may change them on the client's thread while the test polls
	// them.
	std::atomic<int> connected{0}, reconnecting{0}, stopped{0}, greetings{0};
	client.OnConnected.bindLocal([&] { ++connected; });
	// The argument says whether another attempt follows: true after the server's close, false
	// after Stop(). The conditional picks the counter itself, so one increment serves both.
	client.OnDisconnected.bindLocal([&](bool bAgain) { ++(bAgain ? reconnecting : stopped); });
	client.OnInitialized.bindLocal([&](const Json::Value&) { ++greetings; });

	ASSERT_TRUE(client.Connect("node"));
	EXPECT_TRUE(client.Connect("node")) << "already connected";
	// Connect can return true while the greeting is still on its way, so the UID and the Connected
	// state are checked only after this wait.
	ASSERT_TRUE(WaitUntil([&] { return greetings == 1; }));
	// Still one connection: the second Connect found the client connected and opened nothing.
	EXPECT_EQ(mServer.Connections(), 1);
	EXPECT_EQ(client.UID(), "u-1");
	EXPECT_EQ(client.State(), KelCommunication::ECommunicationState::Connected);
	EXPECT_EQ(connected, 1);

	Answers answers;
	client.Request("echo", Number(1), answers.Callback());
	client.Request("echo", Number(2), answers.Callback());
	ASSERT_TRUE(WaitUntil([&] { return answers.Count() == 2; }));

	mServer.CloseAll();
	// Covers the whole way back: the close, the pause of 200 ms, the new connection and its
	// greeting.
	ASSERT_TRUE(WaitUntil([&] { return greetings == 2; }));
	EXPECT_EQ(client.UID(), "u-2");
	EXPECT_EQ(reconnecting, 1);
	EXPECT_EQ(connected, 2);
	client.Request("echo", Number(3), answers.Callback());
	ASSERT_TRUE(WaitUntil([&] { return answers.Count() == 3; }));
	EXPECT_THAT(answers.Get(), ::testing::ElementsAre("ok {\"n\":1}\n", "ok {\"n\":2}\n", "ok {\"n\":3}\n"));
	// The first connection used 1 and 3. The third request went over the second connection, where
	// numbering began again at 1; a counter carried over would have given 5.
	EXPECT_THAT(mServer.RequestIDs(), ::testing::ElementsAre(1u, 3u, 1u));

	client.Stop();
	EXPECT_EQ(stopped, 1);
	EXPECT_EQ(client.State(), KelCommunication::ECommunicationState::Closed);
	EXPECT_FALSE(client.Connected());
	// The first of these two lines belongs to the server's close and the second to Stop(), so each
	// must appear exactly once.
	EXPECT_EQ(Lines(logs::Warning, "Connection with Kel Server at " + mServer.Address() + " ended: bye / bye"), 1u);
	EXPECT_EQ(Lines(logs::Warning, "Connection with Kel Server at " + mServer.Address() +
	                                   " ended: KelClient Cancelled / KelClient Cancelled"),
	          1u);
	EXPECT_EQ(Lines(logs::Debug, "Connection with Kel Server ended - reconnecting..."), 1u);
	EXPECT_EQ(Lines(logs::Debug, "Connection with Kel Server ended - stopped"), 1u);
}

// A reply that can no longer come is failed when the connection ends, not 3 seconds later.
TEST_F(KelClientTest, PendingRequestFailsWhenTheServerCloses)
{
	StartServer();
	TestKelClient client;
	client.SetAddress(mServer.Address());
	std::atomic<int> greetings{0};
	client.OnInitialized.bindLocal([&](const Json::Value&) { ++greetings; });
	ASSERT_TRUE(client.Connect("node"));
	ASSERT_TRUE(WaitUntil([&] { return greetings == 1; }));
	Answers answers;
	client.Request("silent", Json::Value(), answers.Callback());
	// The server must have the request before it closes, so that what fails is a sent request
	// waiting for its reply.
	ASSERT_TRUE(WaitUntil([&] { return mServer.RequestIDs().size() == 1; }));

	const auto start = Clock::now();
	mServer.CloseAll();
	ASSERT_TRUE(WaitUntil([&] { return answers.Count() == 1; }));
	EXPECT_LT(Since(start), 1000);
	EXPECT_THAT(answers.Get(), ::testing::ElementsAre("failed"));
}

// A request held back for a greeting that never came fails with its connection, and the next
// connection starts over with its own context IDs.
TEST_F(KelClientTest, HeldBackRequestFailsWhenTheServerCloses)
{
	// Set before the client connects, so that its first connection gets no greeting and stays in
	// WaitingForInit.
	mServer.SetGreeting(false);
	StartServer();
	TestKelClient client;
	client.SetAddress(mServer.Address());
	client.SetReconnectInterval(100);
	ASSERT_TRUE(client.Connect("node"));
	EXPECT_EQ(client.State(), KelCommunication::ECommunicationState::WaitingForInit);
	Answers answers;
	client.Request("echo", Number(1), answers.Callback());
	// The server's side may open after the client's.
	ASSERT_TRUE(WaitUntil([&] { return mServer.Connections() == 1; }));

	const auto start = Clock::now();
	// Turned on before the close. In the other order the client could reconnect without being
	// greeted, and the wait for Connected below would run out.
	mServer.SetGreeting(true);
	mServer.CloseAll();
	ASSERT_TRUE(WaitUntil([&] { return answers.Count() == 1; }));
	EXPECT_LT(Since(start), 1000);
	EXPECT_THAT(answers.Get(), ::testing::ElementsAre("failed"));

	// The first connection never got past WaitingForInit, so this state can only come from the
	// second one.
	ASSERT_TRUE(WaitUntil([&] { return client.State() == KelCommunication::ECommunicationState::Connected; }));
	client.Request("echo", Number(2), answers.Callback());
	ASSERT_TRUE(WaitUntil([&] { return answers.Count() == 2; }));
	EXPECT_THAT(answers.Get(), ::testing::ElementsAre("failed", "ok {\"n\":2}\n"));
	// The server saw a single request: the held-back one was never sent, and its successor got 1
	// again instead of 3.
	EXPECT_THAT(mServer.RequestIDs(), ::testing::ElementsAre(1u));
}

// A transport that throws is logged; the connection counts as ended, so Connect does not wait on.
TEST_F(KelClientTest, ThrowingTransportEndsTheAttempt)
{
	StartServer();
	TestKelClient client;
	client.SetAddress(mServer.Address());
	// The server is up and the address is good, so only the throw can make this attempt fail.
	client.bThrow = true;
	const auto start = Clock::now();
	EXPECT_FALSE(client.Connect("node"));
	EXPECT_LT(Since(start), 1000);
	EXPECT_EQ(client.State(), KelCommunication::ECommunicationState::Closed);
	EXPECT_EQ(Lines(logs::Error, "Failed to connect to Kel Server at ws://" + mServer.Address() + "/node: boom"), 1u);
	// Connect returns once the attempt counts as ended; the line comes after.
	EXPECT_TRUE(
	    WaitUntil([&] { return Lines(logs::Debug, "Connection with Kel Server ended - reconnecting...") == 1; }));
	client.Stop();
}

// A refused connection leaves the thread in its pause, which Stop() ends at once.
TEST_F(KelClientTest, StopEndsThePauseBetweenAttempts)
{
	TestKelClient client;
	const std::string address = "127.0.0.1:" + std::to_string(ClosedPort());
	client.SetAddress(address);
	EXPECT_FALSE(client.Connect("node"));
	EXPECT_EQ(Lines(logs::Warning, "Could not connect to Kel Server at " + address +
	                                   " due to reasons unknown to mankind ( / Underlying Transport Error)"),
	          1u);
	// Waiting for this line makes Stop() meet the pause and not the tail of the attempt. The pause
	// keeps its default of 5000 ms, so a stop within 1000 ms must have cut it short.
	ASSERT_TRUE(
	    WaitUntil([&] { return Lines(logs::Debug, "Connection with Kel Server ended - reconnecting...") == 1; }));

	const auto start = Clock::now();
	client.Stop();
	EXPECT_LT(Since(start), 1000);
	EXPECT_EQ(Lines(logs::Info, "Connection to ws://" + address + "/node stopped."), 1u);
	EXPECT_EQ(Lines(logs::Info, "Re-connecting to ws://" + address + "/node..."), 0u);
}

// A server that takes the connection and never answers the upgrade: Stop() ends the attempt instead
// of waiting for the open handshake's timeout.
TEST_F(KelClientTest, StopEndsAnAttemptInProgress)
{
	const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
	sockaddr_in addr{};
	addr.sin_family = AF_INET;
	addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
	ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
	// The kernel completes TCP connections for a listening socket by itself. As accept is never
	// called, the client gets connected but its upgrade request stays unread.
	ASSERT_EQ(listen(fd, 4), 0);
	socklen_t size = sizeof addr;
	getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &size);

	TestKelClient client;
	client.SetAddress("127.0.0.1:" + std::to_string(ntohs(addr.sin_port)));
	// Connect blocks until the attempt has an outcome, so it runs on another thread and leaves
	// this one free to call Stop().
	auto connected = std::async(std::launch::async, [&] { return client.Connect("node"); });
	ASSERT_TRUE(WaitUntil([&] { return client.State() == KelCommunication::ECommunicationState::Connecting; }));
	// The state does not tell how far the attempt has come. The 100 ms give the TCP connection
	// time to open, so that the client is waiting for the upgrade.
	std::this_thread::sleep_for(100ms);
	const auto start = Clock::now();
	client.Stop();
	EXPECT_LT(Since(start), 500);
	EXPECT_FALSE(connected.get());
	EXPECT_EQ(Lines(logs::Warning, "Could not connect to Kel Server at " + client.Address() +
	                                   " due to reasons unknown to mankind ( / Operation canceled)"),
	          1u);
	close(fd);
}

// Stop() at any moment of an attempt, from another thread than Connect's: every stop ends.
TEST_F(KelClientTest, StopRacingAnAttemptEnds)
{
	// The failure looked for here is a hang, so the whole body, including the clients'
	// destructors, runs against a deadline.
	ExpectFinishesWithin(60s,
	                     [&]
	                     {
		                     StartServer();
		                     for (int i = 0; i < 40; ++i)
		                     {
			                     TestKelClient client;
			                     client.SetAddress(mServer.Address());
			                     auto connected =
			                         std::async(std::launch::async, [&] { return client.Connect("node"); });
			                     // Moves the stop through the attempt in steps of 100
			                     // microseconds, from 0 to 1900, and goes through that range
			                     // twice: rounds 7 and 27 both wait 700.
			                     std::this_thread::sleep_for(std::chrono::microseconds(100 * (i % 20)));
			                     client.Stop();
			                     // Either result is right, depending on who was faster, so it is
			                     // dropped; the call matters because it waits for Connect to
			                     // return.
			                     connected.get();
			                     // With a short delay the first Stop() can come before Connect has
			                     // begun, which then starts a client nobody has stopped. This one
			                     // ends it.
			                     client.Stop();
		                     }
		                     mServer.Stop();
	                     });
}

// Connect while the thread keeps trying: the old attempts end and the new address is used.
TEST_F(KelClientTest, ConnectWhileRetryingStartsAgain)
{
	ExpectFinishesWithin(10s,
	                     [&]
	                     {
		                     StartServer();
		                     TestKelClient client;
		                     client.SetAddress("127.0.0.1:" + std::to_string(ClosedPort()));
		                     EXPECT_FALSE(client.Connect("node"));
		                     client.SetAddress(mServer.Address());
		                     // No Stop() comes in between, so Connect itself has to end the thread
		                     // still busy with the closed port before it can use the new address.
		                     EXPECT_TRUE(client.Connect("node"));
		                     client.Stop();
		                     mServer.Stop();
	                     });
}

// The transport's destructor stops the client: no pure virtual call, no hang.
TEST_F(KelClientTest, DestroyingAConnectedClientIsClean)
{
	ExpectFinishesWithin(10s,
	                     [&]
	                     {
		                     StartServer();
		                     auto client = std::make_unique<TestKelClient>();
		                     client->SetAddress(mServer.Address());
		                     EXPECT_TRUE(client->Connect("node"));
		                     // No Stop() comes first: ~TestKelClient calls it. The pointer lets
		                     // the client be destroyed here, while the server is still running and
		                     // the connection open.
		                     client.reset();
		                     mServer.Stop();
	                     });
}

// A reply callback that stops the client runs on the connection thread, which cannot join itself.
TEST_F(KelClientTest, StopFromAReplyCallback)
{
	StartServer();
	TestKelClient client;
	client.SetAddress(mServer.Address());
	std::atomic<int> greetings{0};
	client.OnInitialized.bindLocal([&](const Json::Value&) { ++greetings; });
	ASSERT_TRUE(client.Connect("node"));
	ASSERT_TRUE(WaitUntil([&] { return greetings == 1; }));
	std::promise<void> called;
	client.Request("echo", Json::Value(),
	               [&](bool, KelCommunication::Message*)
	               {
		               client.Stop();
		               called.set_value();
	               });
	// The wait is bounded, so a Stop() that blocks inside the callback is reported as a failure
	// here.
	ASSERT_EQ(called.get_future().wait_for(5s), std::future_status::ready);
	ASSERT_TRUE(WaitUntil([&] { return Lines(logs::Debug, "Connection with Kel Server ended - stopped") == 1; }));
	// Called from the test's thread, this one can do the join that the callback could not.
	client.Stop();
	EXPECT_FALSE(client.HasThread());
	// A thread that joins itself gets a std::system_error, which could turn up as an error line;
	// none may be there.
	for (const auto& line : LinesOf("kelclient"))
		EXPECT_NE(line.Verbosity, logs::Error) << line.Message;
}
} // namespace
