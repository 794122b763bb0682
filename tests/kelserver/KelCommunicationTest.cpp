/*
 * Drives KelCommunication's message handling without a network: a fake transport records the
 * outgoing texts, and the tests pass incoming ones to ProcessMessage as JSON. A request goes out
 * under an odd context ID and leaves an entry in Handlers, which an answer, the reply timer,
 * Stop() or a local failure settles; before the greeting, messages wait in BufferedMessages
 * instead. Reply timers run on the fixture's I/O thread, so callbacks can come from there as well
 * as from the test's thread, and the recorders lock their lists. The endpoint refers to the
 * fixture's io_service and has to be destroyed before it.
 */
#include "kelserver/KelClientBase.h"

#include "JsonTestUtils.h"
#include "QuietLogTest.h"
#include "TestUtils.h"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

namespace
{
using namespace std::chrono_literals;
using kelserver::EClientMessageType;
using State = KelCommunication::ECommunicationState;

// FakeEndpoint sets no log category of its own, and its lines are found under this one.
const std::string kCategory = "component";

// A transport without sockets: texts handed to send_msg are recorded, and a test may act on them
// (answer at once, say) before send_msg returns.
class FakeEndpoint : public KelCommunication
{
public:
	explicit FakeEndpoint(boost::asio::io_service& io) : KelCommunication("fake node"), mIO(io)
	{
		// Starts out connected, as if the greeting had been handled, so a test can send at once.
		// Tests of the greeting go back to WaitingForInit with SetState.
		Connect(State::Connected);
	}

	void Connect(State state)
	{
		// The integer is only a token. A connection_hdl is a weak pointer, so it counts as alive
		// for as long as mConnection holds the token and expires on reset, which is how a lost
		// connection is imitated.
		mConnection = std::make_shared<int>(0);
		mConnectionHandle = websocketpp::connection_hdl(mConnection);
		mCommunicationState = state;
	}
	void SetState(State state) { mCommunicationState = state; }
	State GetState() const { return mCommunicationState.load(); }
	// Expires the handle but leaves the state as it is: the case of a connection that vanished
	// before anyone noticed.
	void DropConnection() { mConnection.reset(); }

	boost::asio::io_service& GetIO() override { return mIO; }
	// Counts the call and expires the handle. The state is not touched here.
	void CloseConnection() override
	{
		++Closes;
		mConnection.reset();
	}
	std::error_code send_msg(websocketpp::connection_hdl, const std::string& text) override
	{
		{
			// The inner block releases the lock before OnSend runs. The mutex is not recursive, so
			// an OnSend that sends again or calls Sent() would otherwise block forever.
			std::lock_guard<std::mutex> lock(mSentMutex);
			mSent.push_back(text);
		}
		if (OnSend)
			OnSend(text);
		// The text is recorded even when an error is returned. The default value means success.
		return SendError;
	}

	std::vector<std::string> Sent() const
	{
		std::lock_guard<std::mutex> lock(mSentMutex);
		return mSent;
	}
	// The context IDs of the sent texts, in sending order.
	std::vector<uint64_t> SentIDs() const
	{
		std::vector<uint64_t> ids;
		for (const auto& text : Sent())
			ids.push_back(Parse(text)["contextID"].asUInt64());
		return ids;
	}
	// Takes the lock because the I/O thread can remove entries while a test counts them.
	size_t Pending() const
	{
		ScopedLock lock(Handlers);
		return Handlers->size();
	}
	size_t HeldBack() const
	{
		ScopedLock lock(BufferedMessages);
		return BufferedMessages->size();
	}

	// Empty unless a test sets it; it runs on whichever thread is sending.
	std::function<void(const std::string&)> OnSend;
	std::error_code SendError;
	std::atomic<int> Closes{0};

private:
	boost::asio::io_service& mIO;
	std::shared_ptr<int> mConnection;
	mutable std::mutex mSentMutex;
	std::vector<std::string> mSent;
};

// Callback outcomes as text: "ok <body>", "failed <body>", or "failed (no message)".
class Outcomes
{
public:
	// Success and body are kept apart: an error from the peer reads "failed" with its payload,
	// while a timeout, a stop or a local failure has no message and reads "failed (no message)".
	KelCommunication::CallbackHandler Callback()
	{
		return [this](bool bSuccess, KelCommunication::Message* message)
		{
			std::lock_guard<std::mutex> lock(mMutex);
			mList.push_back(std::string(bSuccess ? "ok" : "failed") + " " +
			                (message != nullptr ? OneLine(message->Body()) : "(no message)"));
		};
	}
	std::vector<std::string> Get() const
	{
		std::lock_guard<std::mutex> lock(mMutex);
		return mList;
	}

private:
	mutable std::mutex mMutex;
	std::vector<std::string> mList;
};

// Joins the parts without escaping, so the type must be plain text and the payload valid JSON by
// itself. Envelope("response", 3, "1") gives
// {"type":"response","sentTS":1000,"contextID":3,"payload":1}; an empty payload leaves the member
// out. Odd IDs answer the client's messages, and even ones mark messages the peer starts.
std::string Envelope(const std::string& type, uint64_t contextID, const std::string& payload = "",
                     uint64_t sentTS = 1000)
{
	std::string text = "{\"type\":\"" + type + "\",\"sentTS\":" + std::to_string(sentTS) +
	                   ",\"contextID\":" + std::to_string(contextID);
	if (!payload.empty())
		text += ",\"payload\":" + payload;
	return text + "}";
}

// Every test gets an endpoint whose reply timers run on an I/O thread of its own.
class KelCommunicationTest : public QuietLogTest
{
protected:
	void SetUp() override
	{
		QuietLogTest::SetUp();
		// The guard in mWork already exists, so run() does not return for want of work before the
		// first timer is set.
		mIOThread = std::thread([this] { mIO.run(); });
		Endpoint = std::make_unique<FakeEndpoint>(mIO);
	}
	void TearDown() override
	{
		// The order matters. The endpoint goes first, while the io_service it refers to is alive.
		// Dropping the guard then lets run() return once its queue is empty, and join() waits for
		// that; with the guard kept, it would wait forever.
		Endpoint.reset();
		mWork.reset();
		mIOThread.join();
		QuietLogTest::TearDown();
	}

	// Lines of the endpoint's category at this level, oldest first.
	static std::vector<std::string> Lines(logs::EVerbosity verbosity)
	{
		std::vector<std::string> lines;
		for (const auto& line : LinesOf(kCategory))
			if (line.Verbosity == verbosity)
				lines.push_back(line.Message);
		return lines;
	}

	boost::asio::io_service mIO;
	// Declared after mIO because it is built from its executor.
	boost::asio::executor_work_guard<boost::asio::io_service::executor_type> mWork{mIO.get_executor()};
	std::thread mIOThread;
	std::unique_ptr<FakeEndpoint> Endpoint;
};

TEST_F(KelCommunicationTest, RequestsAreNumberedOneThreeFiveAndWrittenCompactly)
{
	Json::Value data;
	data["x"] = 1;
	for (int i = 0; i < 3; ++i)
		EXPECT_TRUE(Endpoint->Request("ping", data, nullptr));
	EXPECT_THAT(Endpoint->SentIDs(), ::testing::ElementsAre(1u, 3u, 5u));
	// Asking with false shows the next ID without using it up: the message sent below still gets
	// 7.
	EXPECT_EQ(Endpoint->ContextID(false), 7u);

	// Members come out in alphabetical order with no spaces, and a newline ends the text. Only
	// sentTS depends on the clock, so it alone is matched as digits.
	const std::regex request(
	    R"(\{"contextID":1,"payload":\{"data":\{"x":1\},"request":"ping"\},"sentTS":\d+,"type":"request"\}\n)");
	EXPECT_TRUE(std::regex_match(Endpoint->Sent().at(0), request)) << Endpoint->Sent().at(0);

	// A null payload is left out.
	EXPECT_TRUE(Endpoint->SendNewMessage(EClientMessageType::Response, Json::Value(), nullptr));
	const std::regex bare(R"(\{"contextID":7,"sentTS":\d+,"type":"response"\}\n)");
	EXPECT_TRUE(std::regex_match(Endpoint->Sent().at(3), bare)) << Endpoint->Sent().at(3);

	const auto verbose = Lines(logs::Verbose);
	ASSERT_EQ(verbose.size(), 4u);
	const std::string first = Endpoint->Sent().at(0);
	// The log line carries the text without its final newline, hence the shortened copy.
	EXPECT_EQ(verbose[0], "Sent message 'Request': " + first.substr(0, first.size() - 1));
}

TEST_F(KelCommunicationTest, SentTimeIsThePeersClockEstimatedFromTheLastMessage)
{
	// Before any message has come the estimate is the local clock, so it must lie between two
	// local readings.
	const uint64_t localBefore = keltime::GetTimeMsec();
	EXPECT_GE(Endpoint->ServerTime(), localBefore);
	EXPECT_LE(Endpoint->ServerTime(), keltime::GetTimeMsec());

	// Puts the peer 1000 seconds ahead. If the local clock says 5000, the message says 1005000,
	// and a request sent 2 ms later should carry about 1005002. The upper limit below allows a
	// second for slow runs.
	const uint64_t peerClock = localBefore + 1000000;
	Endpoint->ProcessMessage(Envelope("event", 2, R"({"name":"tick"})", peerClock));
	Endpoint->Request("ping", Json::Value(), nullptr);
	const uint64_t sentTS = Parse(Endpoint->Sent().at(0))["sentTS"].asUInt64();
	EXPECT_GE(sentTS, peerClock);
	EXPECT_LE(sentTS, peerClock + 1000);

	const std::regex received(R"(Received message 'Event' \(\d+ behind server time\): \{.*\})");
	const auto verbose = Lines(logs::Verbose);
	ASSERT_FALSE(verbose.empty());
	EXPECT_TRUE(std::regex_match(verbose[0], received)) << verbose[0];
}

TEST_F(KelCommunicationTest, AnswersArePairedWithTheirRequests)
{
	Outcomes first, second, third;
	Endpoint->Request("a", Json::Value(), first.Callback());
	Endpoint->Request("b", Json::Value(), second.Callback());
	Endpoint->Request("c", Json::Value(), third.Callback());
	ASSERT_EQ(Endpoint->Pending(), 3u);

	// The requests have IDs 1, 3 and 5 and are answered as 3, 1, 5, so pairing by order of arrival
	// would hand the bodies to the wrong callbacks.
	Endpoint->ProcessMessage(Envelope("response", 3, R"({"n":3})"));
	Endpoint->ProcessMessage(
	    Envelope("error", 1, R"({"code":7,"type":"bad","message":"no such thing","context":{"at":"x"}})"));
	// Any type with an odd ID answers.
	Endpoint->ProcessMessage(Envelope("EVENT", 5, "[5]"));
	// A second answer finds no entry and is dropped without a word.
	Endpoint->ProcessMessage(Envelope("response", 3, R"({"n":4})"));

	// An error answer fails the request but still delivers its payload, so the callback can look
	// at the code and context.
	EXPECT_THAT(first.Get(), ::testing::ElementsAre(
	                             R"(failed {"code":7,"context":{"at":"x"},"message":"no such thing","type":"bad"})"));
	EXPECT_THAT(second.Get(), ::testing::ElementsAre(R"(ok {"n":3})"));
	EXPECT_THAT(third.Get(), ::testing::ElementsAre("ok [5]"));
	EXPECT_EQ(Endpoint->Pending(), 0u);
	EXPECT_THAT(
	    Lines(logs::Error),
	    ::testing::ElementsAre("Server responded with error 7(bad) to message with context id 1: no such thing"));
	EXPECT_THAT(Lines(logs::Debug), ::testing::ElementsAre(R"({"at":"x"})"));
}

TEST_F(KelCommunicationTest, AnAnswerToAnIdentifierNeverHandedOutIsLogged)
{
	Outcomes outcomes;
	// Uses up 1, 3 and 5, so that 7 is the next one.
	for (int i = 0; i < 3; ++i)
		Endpoint->Request("ping", Json::Value(), nullptr);
	ASSERT_EQ(Endpoint->ContextID(false), 7u);

	Endpoint->ProcessMessage(Envelope("response", 9));
	Endpoint->ProcessMessage(Envelope("response", 7));
	EXPECT_THAT(Lines(logs::Error),
	            ::testing::ElementsAre("The client never sent a message with context id 9 - either I'm broken or the "
	                                   "server is on drugs"));
}

// The one test that waits for the protocol's 3 seconds. Both replies expire while the I/O thread is
// busy, so their completions are queued together; the first one's callback destroys the endpoint,
// and the second completion, which can no longer be cancelled, must find it gone.
TEST_F(KelCommunicationTest, AnUnansweredRequestFailsAfterThreeSecondsAndALateAnswerIsDropped)
{
	std::promise<void> release;
	std::promise<void> blocking;
	// Occupies the only thread that runs mIO, so no timer can complete until release is set.
	boost::asio::post(mIO,
	                  [&]
	                  {
		                  blocking.set_value();
		                  release.get_future().wait();
	                  });
	// The requests must not be made before the thread is really held, or the first completion
	// could run by itself.
	blocking.get_future().wait();

	std::promise<std::string> timedOut;
	std::atomic<int> firstCalls{0};
	std::atomic<int> secondCalls{0};
	std::vector<std::string> errorsAfterLateAnswer;
	const auto sentAt = std::chrono::steady_clock::now();
	Endpoint->Request("slow", Json::Value(),
	                  [&](bool bSuccess, KelCommunication::Message* message)
	                  {
		                  ++firstCalls;
		                  const auto waited = std::chrono::steady_clock::now() - sentAt;
		                  // The entry for ID 1 must already be gone when its callback runs. Were
		                  // it still there, this answer would call the same callback again from
		                  // within itself.
		                  Endpoint->ProcessMessage(Envelope("response", 1, R"({"late":true})"));
		                  // Stored before timedOut is set; the test reads it only after the future
		                  // is ready, so the two threads need no lock for it.
		                  errorsAfterLateAnswer = Lines(logs::Error);
		                  Endpoint.reset();
		                  timedOut.set_value(std::string(bSuccess ? "ok" : "failed") +
		                                     (message != nullptr ? " with a message" : " (no message)") +
		                                     (waited >= KelCommunication::ReplyTimeout ? "" : " too early"));
	                  });
	Endpoint->Request("slower", Json::Value(), [&](bool, KelCommunication::Message*) { ++secondCalls; });

	// The second request was sent a moment after the first. The extra 100 ms let both deadlines
	// pass before the I/O thread is freed.
	std::this_thread::sleep_until(sentAt + KelCommunication::ReplyTimeout + 100ms);
	release.set_value();
	auto outcome = timedOut.get_future();
	ASSERT_EQ(outcome.wait_for(5s), std::future_status::ready);
	EXPECT_EQ(outcome.get(), "failed (no message)");
	EXPECT_EQ(firstCalls.load(), 1) << "the late answer must not reach the callback";
	EXPECT_THAT(errorsAfterLateAnswer, ::testing::IsEmpty());

	// Runs after the second completion, which was queued before the first one ran.
	std::promise<void> drained;
	boost::asio::post(mIO, [&] { drained.set_value(); });
	ASSERT_EQ(drained.get_future().wait_for(5s), std::future_status::ready);
	EXPECT_EQ(secondCalls.load(), 0) << "destroying the endpoint drops its replies without calling them";
}

TEST_F(KelCommunicationTest, AnyExceptionOfACallbackOnTheTimerIsLoggedAndTheIOThreadGoesOn)
{
	// A logic_error is no runtime_error, so a handler that caught only the latter would let it out
	// of mIO.run() and end the process.
	Endpoint->Request("doomed", Json::Value(),
	                  [](bool, KelCommunication::Message*) { throw std::logic_error("not a runtime error"); });
	// Allows the 3 seconds of the reply timer and 5 more for a slow machine.
	ASSERT_TRUE(WaitUntil([&] { return !Lines(logs::Error).empty(); }, KelCommunication::ReplyTimeout + 5s));
	EXPECT_THAT(
	    Lines(logs::Error),
	    ::testing::ElementsAre("Callback handler of message with ID 1 threw an exception: not a runtime error"));

	std::promise<void> ran;
	boost::asio::post(mIO, [&] { ran.set_value(); });
	EXPECT_EQ(ran.get_future().wait_for(5s), std::future_status::ready) << "the I/O thread still runs";
}

TEST_F(KelCommunicationTest, ATimerEndCancelledOrForAnotherEntryDoesNothing)
{
	Outcomes outcomes;
	Endpoint->Request("ping", Json::Value(), outcomes.Callback());
	// This is the code a cancelled timer passes to its handler. The entry must stay, because
	// whoever cancelled the timer deals with the request.
	Endpoint->onTimedOut(1, boost::asio::error::operation_aborted);
	EXPECT_EQ(Endpoint->Pending(), 1u);
	EXPECT_THAT(outcomes.Get(), ::testing::IsEmpty());

	// A default error code means that the time really ran out. Calling the handler directly spares
	// the test the 3 seconds.
	Endpoint->onTimedOut(1, boost::system::error_code());
	EXPECT_EQ(Endpoint->Pending(), 0u);
	EXPECT_THAT(outcomes.Get(), ::testing::ElementsAre("failed (no message)"));
}

TEST_F(KelCommunicationTest, TheGreetingSendsHeldBackMessagesInOrderBeforeItsHandlers)
{
	Endpoint->SetState(State::WaitingForInit);
	Outcomes first, second;
	// True only says that the message was accepted; it is held back and nothing has been sent.
	EXPECT_TRUE(Endpoint->Request("a", Json::Value(), first.Callback()));
	EXPECT_TRUE(Endpoint->Request("b", Json::Value(), second.Callback()));
	EXPECT_THAT(Endpoint->Sent(), ::testing::IsEmpty());
	EXPECT_EQ(Endpoint->HeldBack(), 2u);
	EXPECT_EQ(Endpoint->Pending(), 0u) << "held-back messages have no timer yet";

	std::vector<uint64_t> sentBeforeHandler;
	std::string greeting;
	// Runs inside ProcessMessage on the test's own thread, so the captured variables need no lock.
	Endpoint->OnInitialized += [&](const Json::Value& payload)
	{
		sentBeforeHandler = Endpoint->SentIDs();
		greeting = OneLine(payload);
	};
	Endpoint->ProcessMessage(Envelope("init", 2, R"({"uid":"u-1","motd":"hi"})"));

	EXPECT_THAT(Endpoint->SentIDs(), ::testing::ElementsAre(1u, 3u));
	EXPECT_THAT(sentBeforeHandler, ::testing::ElementsAre(1u, 3u));
	EXPECT_EQ(greeting, R"({"motd":"hi","uid":"u-1"})");
	EXPECT_EQ(Endpoint->HeldBack(), 0u);
	// Once sent, the held-back requests have entries like any others, and answers can find them.
	EXPECT_EQ(Endpoint->Pending(), 2u);
	EXPECT_EQ(Endpoint->GetState(), State::Connected);
	EXPECT_EQ(Endpoint->UID(), "u-1");
	EXPECT_EQ(CountLines(kCategory, logs::Important, "Initialized communication with Kel Server!"), 1u);

	// A greeting without "uid" leaves the identifier alone.
	Endpoint->ProcessMessage(Envelope("init", 4, "{}"));
	EXPECT_EQ(Endpoint->UID(), "u-1");

	// Answered in reverse, so each body shows that the IDs given while the messages were held back
	// still lead to the right callback.
	Endpoint->ProcessMessage(Envelope("response", 3, "2"));
	Endpoint->ProcessMessage(Envelope("response", 1, "1"));
	EXPECT_THAT(first.Get(), ::testing::ElementsAre("ok 1"));
	EXPECT_THAT(second.Get(), ::testing::ElementsAre("ok 2"));
}

TEST_F(KelCommunicationTest, EventsReachTheHandlersAndAuthenticatedComesFirst)
{
	std::mutex mutex;
	std::vector<std::string> seen;
	Endpoint->OnEvent += [&](const std::string& name, const Json::Value& data)
	{
		// Read inside the handler to show that the state changes before handlers are called: the
		// "authenticated" event already sees the new state, and the one before it does not.
		const bool bAuthenticated = Endpoint->GetState() == State::Authenticated;
		std::lock_guard<std::mutex> lock(mutex);
		seen.push_back(name + " " + OneLine(data) + (bAuthenticated ? " (authenticated)" : ""));
	};
	Endpoint->ProcessMessage(Envelope("event", 2, R"({"name":"endpoint-added","data":{"key":"k"}})"));
	// The capital letter is deliberate: types are matched without regard to case.
	Endpoint->ProcessMessage(Envelope("Event", 4, R"({"name":"authenticated","data":[1]})"));
	// A missing name reads as the empty one.
	Endpoint->ProcessMessage(Envelope("event", 6));

	EXPECT_THAT(seen, ::testing::ElementsAre(R"(endpoint-added {"key":"k"})", "authenticated [1] (authenticated)",
	                                         " null (authenticated)"));
	EXPECT_THAT(Lines(logs::Debug), ::testing::ElementsAre("Received event 'endpoint-added'",
	                                                       "Received event 'authenticated'", "Received event ''"));
}

TEST_F(KelCommunicationTest, MessagesThePeerStartsBesideEventsAndGreetings)
{
	struct Case
	{
		const char* Type;
		const char* Payload;
		logs::EVerbosity Verbosity;
		const char* Line;
	};
	const std::vector<Case> cases = {
	    {"error", R"({"code":5,"type":"limit","message":"too many"})", logs::Error,
	     "Server initiated error 5(limit): too many"},
	    {"error", "", logs::Error, "Server initiated error 0(): "},
	    {"response", "1", logs::Warning,
	     "Got a response, but it seems to be server initiated. Something is probably wrong."},
	    {"question", "1", logs::Warning, "Not supporting questions yet!"},
	    {"cookie", "1", logs::Warning, "Not supporting cookie requests yet!"},
	};
	for (const auto& c : cases)
	{
		SCOPED_TRACE(c.Type);
		// Setting the history to 0 drops the lines kept so far and 1000 lets it fill again, so
		// each case sees only its own.
		logs::Logger::SetCachedHistorySize(0);
		logs::Logger::SetCachedHistorySize(1000);
		// The even ID keeps the message from being taken for an answer. An error without a payload
		// reads as code 0 with empty texts.
		Endpoint->ProcessMessage(Envelope(c.Type, 2, c.Payload));
		EXPECT_THAT(Lines(c.Verbosity), ::testing::ElementsAre(c.Line));
	}
}

TEST_F(KelCommunicationTest, StopFailsEveryPendingRequestAndKeepsHeldBackOnes)
{
	Outcomes first, second;
	Endpoint->Request("a", Json::Value(), first.Callback());
	Endpoint->Request("b", Json::Value(), second.Callback());
	// From here on messages are held back, so "c" is kept in the buffer while "a" and "b" wait for
	// replies.
	Endpoint->SetState(State::WaitingForInit);
	Endpoint->Request("c", Json::Value(), nullptr);

	Endpoint->Stop();
	EXPECT_THAT(first.Get(), ::testing::ElementsAre("failed (no message)"));
	EXPECT_THAT(second.Get(), ::testing::ElementsAre("failed (no message)"));
	EXPECT_EQ(Endpoint->Pending(), 0u);
	// Only sent requests are failed; the held-back one stays, and its callback has not been
	// called.
	EXPECT_EQ(Endpoint->HeldBack(), 1u);
	EXPECT_EQ(Endpoint->Closes.load(), 1);

	// No longer connected: nothing to close.
	Endpoint->Stop();
	EXPECT_EQ(Endpoint->Closes.load(), 1);
}

TEST_F(KelCommunicationTest, LocalFailuresAreReportedAtOnce)
{
	struct Case
	{
		const char* Label;
		std::function<void(FakeEndpoint&)> Arrange;
		std::vector<std::string> Errors;
	};
	// The first three cases fail before send_msg is reached and log nothing. With a send error
	// both requests of the loop get that far, hence two equal lines.
	const std::vector<Case> cases = {
	    {"connection gone", [](FakeEndpoint& e) { e.DropConnection(); }, {}},
	    {"closed", [](FakeEndpoint& e) { e.SetState(State::Closed); }, {}},
	    {"connecting", [](FakeEndpoint& e) { e.SetState(State::Connecting); }, {}},
	    {"send error",
	     [](FakeEndpoint& e) { e.SendError = std::make_error_code(std::errc::broken_pipe); },
	     {"Error sending message: Broken pipe", "Error sending message: Broken pipe"}},
	};
	for (const auto& c : cases)
	{
		SCOPED_TRACE(c.Label);
		logs::Logger::SetCachedHistorySize(0);
		logs::Logger::SetCachedHistorySize(1000);
		// A fresh endpoint for each case, so that one case's broken state does not reach the next.
		FakeEndpoint endpoint(mIO);
		c.Arrange(endpoint);
		Outcomes outcomes;
		// A failure is reported in one way only: with a callback it goes there and Request returns
		// true, and without one the return value is false.
		EXPECT_TRUE(endpoint.Request("ping", Json::Value(), outcomes.Callback()));
		EXPECT_FALSE(endpoint.Request("ping", Json::Value(), nullptr));
		EXPECT_THAT(outcomes.Get(), ::testing::ElementsAre("failed (no message)"));
		EXPECT_EQ(endpoint.Pending(), 0u);
		EXPECT_EQ(Lines(logs::Error), c.Errors);
	}
}

// The answer is processed inside send_msg, as it may be on another listener thread before send_msg
// returns; its entry must already be there.
TEST_F(KelCommunicationTest, AnAnswerBeforeTheSendReturnsIsPaired)
{
	// The first request has ID 1, so its answer is processed before Request has returned. An entry
	// made only after sending would be missed here, and the request would end in a timeout. The
	// payload is a JSON string, so its quotes belong to it.
	Endpoint->OnSend = [this](const std::string& text)
	{ Endpoint->ProcessMessage(Envelope("response", Parse(text)["contextID"].asUInt64(), R"("fast")")); };
	Outcomes outcomes;
	EXPECT_TRUE(Endpoint->Request("ping", Json::Value(), outcomes.Callback()));
	EXPECT_THAT(outcomes.Get(), ::testing::ElementsAre(R"(ok "fast")"));
	EXPECT_EQ(Endpoint->Pending(), 0u);
}

// Answers processed on the I/O thread while the test thread keeps sending.
TEST_F(KelCommunicationTest, AnswersFromAnotherThreadArePairedWhileSending)
{
	Endpoint->OnSend = [this](const std::string& text)
	{
		const uint64_t id = Parse(text)["contextID"].asUInt64();
		// The posted job keeps the plain pointer, so the I/O thread does not read the fixture's
		// unique_ptr. The endpoint must therefore outlive the jobs.
		FakeEndpoint* endpoint = Endpoint.get();
		boost::asio::post(mIO, [endpoint, id] { endpoint->ProcessMessage(Envelope("response", id, "1")); });
	};
	constexpr int kRequests = 200;
	std::atomic<int> answered{0};
	// A failure adds 1000 instead of 1: 199 successes and one failure give 1199, which ends the
	// wait at once but misses the exact 200 checked after it.
	for (int i = 0; i < kRequests; ++i)
		Endpoint->Request("ping", Json::Value(),
		                  [&](bool bSuccess, KelCommunication::Message*) { answered += bSuccess ? 1 : 1000; });
	EXPECT_TRUE(WaitUntil([&] { return answered.load() >= kRequests; }));
	EXPECT_EQ(answered.load(), kRequests);
	EXPECT_TRUE(WaitUntil([&] { return Endpoint->Pending() == 0; }));
	// Nothing may still be queued for the endpoint when the fixture destroys it.
	std::promise<void> drained;
	boost::asio::post(mIO, [&] { drained.set_value(); });
	drained.get_future().wait();
}

TEST_F(KelCommunicationTest, AReplacedEntryIsFailed)
{
	Outcomes replaced, replacing;
	// SendMessage takes the ID from its caller, so two requests can share 1. The second takes over
	// the entry, and the first is failed at once rather than left without an outcome.
	Endpoint->SendMessage(EClientMessageType::Request, 1, Json::Value(), replaced.Callback());
	Endpoint->SendMessage(EClientMessageType::Request, 1, Json::Value(), replacing.Callback());
	EXPECT_THAT(replaced.Get(), ::testing::ElementsAre("failed (no message)"));
	// The answer goes to the second request alone; the first must not be called again.
	Endpoint->ProcessMessage(Envelope("response", 1, "1"));
	EXPECT_THAT(replaced.Get(), ::testing::ElementsAre("failed (no message)"));
	EXPECT_THAT(replacing.Get(), ::testing::ElementsAre("ok 1"));
}

TEST_F(KelCommunicationTest, ACallbacksErrorIsLoggedAndTheNextMessageIsProcessed)
{
	// asInt() on the text "one" throws jsoncpp's own exception, which is logged in other words
	// than the plain one thrown by the next callback.
	Endpoint->Request("a", Json::Value(),
	                  [](bool, KelCommunication::Message* message) { message->Body()["n"].asInt(); });
	Endpoint->Request("b", Json::Value(),
	                  [](bool, KelCommunication::Message*) { throw std::runtime_error("handler broke"); });
	Outcomes third;
	Endpoint->Request("c", Json::Value(), third.Callback());

	Endpoint->ProcessMessage(Envelope("response", 1, R"({"n":"one"})"));
	Endpoint->ProcessMessage(Envelope("response", 3));
	// Had either exception left ProcessMessage, the test would not get here and the third request
	// would stay unanswered.
	Endpoint->ProcessMessage(Envelope("response", 5, "3"));
	EXPECT_THAT(Lines(logs::Error),
	            ::testing::ElementsAre(
	                "Callback handler of message with ID 1 threw a JSON error: Value is not convertible to Int.",
	                "Callback handler of message with ID 3 threw an exception: handler broke"));
	EXPECT_THAT(third.Get(), ::testing::ElementsAre("ok 3"));
}

// Nested(3) gives "[[[]]]": valid JSON that is refused only for its depth.
std::string Nested(int depth)
{
	return std::string(depth, '[') + std::string(depth, ']');
}

// Texts that are no envelope, or whose members have the wrong types, are logged and dropped whole;
// the endpoint goes on pairing answers.
TEST_F(KelCommunicationTest, MalformedMessagesAreLoggedAndDropped)
{
	struct Case
	{
		const char* Label;
		std::string Text;
		std::string Line;
	};
	// This one and the execution time below carry ID 1, the ID of the waiting request. They must
	// be dropped without using up its entry.
	const std::string codeAsString = Envelope("error", 1, R"({"code":"seven","type":"x","message":"y"})");
	const std::string uidAsObject = Envelope("init", 2, R"({"uid":{"a":1}})");
	const std::string eventPayloadArray = Envelope("event", 2, R"(["authenticated"])");
	const std::string executionTimeText =
	    R"({"type":"response","sentTS":5,"contextID":1,"payload":1,"executionTime":"soon"})";
	// Control characters of a text are logged as \x1b and \x0a, so a newline sent by the peer
	// cannot start a line of its own in the log.
	const std::vector<Case> cases = {
	    {"no JSON", "nonsense",
	     "Error parsing message: * Line 1, Column 1\n  Syntax error: value, object or array expected.\n (payload is "
	     "nonsense)"},
	    {"no envelope", "[1]", "Error parsing base message: Message must be an object! ([1])"},
	    {"control characters of the peer", "{\"type\":\"bad\\u001b[31m\\nX\",\"sentTS\":5,\"contextID\":2}",
	     "Error parsing base message: Message has unknown type 'bad\\x1b[31m\\x0aX' "
	     "({\"contextID\":2,\"sentTS\":5,\"type\":\"bad\\u001b[31m\\nX\"})"},
	    {"raw control characters", "\x1b[2J\nforged",
	     "Error parsing message: * Line 1, Column 1\n  Syntax error: value, object or array expected.\n (payload is "
	     "\\x1b[2J\\x0aforged)"},
	    {"an error code that is a string", codeAsString,
	     "Malformed message dropped: Value is not convertible to Int. (payload is " + codeAsString + ")"},
	    {"a uid that is an object", uidAsObject,
	     "Malformed message dropped: Type is not convertible to string (payload is " + uidAsObject + ")"},
	    {"an event payload that is an array", eventPayloadArray,
	     "Malformed message dropped: in Json::Value::find(begin, end): requires objectValue or nullValue (payload "
	     "is " +
	         eventPayloadArray + ")"},
	    {"an execution time that is a string", executionTimeText,
	     "Malformed message dropped: Value is not convertible to UInt64. (payload is " + executionTimeText + ")"},
	    {"nesting past the reader's limit", Nested(1001),
	     "Malformed message dropped: Exceeded stackLimit in readValue(). (payload is " + Nested(1001) + ")"},
	};
	// A real greeting comes first, so that the later checks have a known UID and state to compare
	// with: neither the uid that is an object nor the array holding "authenticated" may change
	// them.
	Endpoint->SetState(State::WaitingForInit);
	Endpoint->ProcessMessage(Envelope("init", 2, R"({"uid":"first"})"));
	Outcomes outcomes;
	Endpoint->Request("ping", Json::Value(), outcomes.Callback());
	for (const auto& c : cases)
	{
		SCOPED_TRACE(c.Label);
		logs::Logger::SetCachedHistorySize(0);
		logs::Logger::SetCachedHistorySize(1000);
		Endpoint->ProcessMessage(c.Text);
		// The logger cuts long messages, so the expected line is cut at the same length; substr
		// leaves shorter ones whole.
		EXPECT_THAT(Lines(logs::Error), ::testing::ElementsAre(c.Line.substr(0, logs::Logger::MaxMessageLength)));
		// Dropped whole means no callback, no lost entry, no new UID and no change of state.
		EXPECT_THAT(outcomes.Get(), ::testing::IsEmpty());
		EXPECT_EQ(Endpoint->Pending(), 1u);
		EXPECT_EQ(Endpoint->UID(), "first");
		EXPECT_EQ(Endpoint->GetState(), State::Connected);
	}
	// The request made before all the malformed texts can still be answered.
	Endpoint->ProcessMessage(Envelope("response", 1, R"("still here")"));
	EXPECT_THAT(outcomes.Get(), ::testing::ElementsAre(R"(ok "still here")"));
}

// The greeting's identifier and the clock estimate are written and read on different threads.
TEST_F(KelCommunicationTest, TheIdentifierAndClockAreSafeToReadWhileMessagesArrive)
{
	constexpr int kMessages = 300;
	std::atomic<bool> bDone{false};
	std::thread reader(
	    [&]
	    {
		    size_t seen = 0;
		    // Stops when the writer is done, and after 100000 rounds in any case, so the thread
		    // always ends.
		    for (int i = 0; i < 100000 && !bDone.load(); ++i)
			    seen += Endpoint->UID().size() + Endpoint->ServerTime() % 2;
		    // Uses the sum so that the reads have a purpose; its value does not matter.
		    EXPECT_GE(seen, 0u);
	    });
	// Each greeting changes both the UID and the clock estimate: the first has ID 2, "peer-1" and
	// time 1001, the last ID 600, "peer-300" and time 1300. Even IDs keep them from being taken
	// for answers.
	for (int i = 1; i <= kMessages; ++i)
		Endpoint->ProcessMessage(Envelope("init", 2 * i, R"({"uid":"peer-)" + std::to_string(i) + "\"}", 1000 + i));
	bDone = true;
	// The reader uses Endpoint, so it has to end before the fixture destroys it.
	reader.join();
	EXPECT_EQ(Endpoint->UID(), "peer-" + std::to_string(kMessages));
}
} // namespace
