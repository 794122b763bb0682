#pragma once
// The client side of the node protocol on one WebSocket peer, without the socket. A derived class
// supplies the transport: GetIO() for the reply timers, send_msg(), CloseConnection(), a live
// mConnectionHandle while connected and a current mCommunicationState; it feeds every received text
// to ProcessMessage().
//
// Sending: Request -> SendNewMessage (takes the next odd context ID) -> SendMessage, which fails at
// once while closed or connecting, holds the message back while waiting for the peer's greeting, and
// otherwise flushes what was held back and sends. A message with a callback gets its reply entry,
// with a 3-second timer, before its text goes to send_msg, so an answer processed on another thread
// always finds it.
//
// Each reply entry is finished by whoever takes it out of Handlers under its lock: the answer
// (ProcessMessage), the timer, a failed send, a replacing entry or Stop(); the others find nothing.
// Timer completions reach the endpoint only through a lifeline that the destructor retires first, so
// a completion that is already queued when the endpoint dies does nothing.
//
// Threads: ProcessMessage runs on the transport's I/O threads, timer completions on GetIO()'s, sends
// come from any. Lock order: lifeline, BufferedMessages, Handlers. Reply callbacks never run under the
// Handlers lock; a flush of held-back messages keeps the buffer locked, so a failed send's callback
// can run under it.

#include "common/KelDelegate.h"
#include "common/Logger.h"
#include "common/ThreadSafeProperty.h"
#include "kelserver/KelSharedTypes.h"

#include <boost/asio/io_service.hpp>
#include <boost/asio/steady_timer.hpp>
#include <json/json.h>
#include <websocketpp/common/connection_hdl.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>

DECLARE_LOG_CATEGORY(LogKelClient, VeryVerbose);

class KelCommunication : public logs::LoggingComponent
{
public:
	enum class ECommunicationState
	{
		Closed = 0,
		Connecting = 1,
		WaitingForInit = 2,
		Connected = 3,
		Authenticated = 4,
	};

	using Message = kelserver::BaseMessage<kelserver::EServerMessageType>;
	// Called once per request: (true, answer), (false, error answer), or (false, null) for a local
	// failure (not connected, send error, timeout, Stop). The message lives only during the call.
	using CallbackHandler = std::function<void(bool, Message*)>;
	using FOnEvent = SimpleDelegate<const std::string&, const Json::Value&>;
	using FOnInitialized = SimpleDelegate<const Json::Value&>;

	// A protocol constant: how long a request waits for its answer.
	static constexpr std::chrono::seconds ReplyTimeout{3};

	// One pending reply.
	struct HandlerContainer
	{
		HandlerContainer(boost::asio::io_service& io, const CallbackHandler& callback);

		CallbackHandler Callback;
		// Expires ReplyTimeout after construction; steady, so a clock change cannot fire it early.
		boost::asio::steady_timer Timer;
	};

	// One message held back until the peer's greeting; it has no timer until it is sent.
	struct BufferedMessage
	{
		kelserver::EClientMessageType Type;
		CallbackHandler Callback;
		uint64_t ContextID;
		Json::Value Payload;
	};

	explicit KelCommunication(const std::string& name);
	KelCommunication(const KelCommunication&) = delete;
	KelCommunication& operator=(const KelCommunication&) = delete;
	// Drops pending replies and held-back messages without calling their callbacks. GetIO()'s
	// service must outlive the endpoint: the reply timers are destroyed here.
	~KelCommunication() override;

	// The peer's events (name, data); the handlers run in parallel and ProcessMessage waits for them.
	FOnEvent OnEvent;
	// The peer's greeting, with its payload.
	FOnInitialized OnInitialized;

	// Sends the request { "request": name, "data": data }. False only when there is no callback to
	// tell about a failure.
	bool Request(const std::string& name, const Json::Value& data, const CallbackHandler& cb);
	bool SendNewMessage(kelserver::EClientMessageType type, const Json::Value& payload, const CallbackHandler& cb);
	bool SendMessage(kelserver::EClientMessageType type, uint64_t contextID, const Json::Value& payload,
	                 const CallbackHandler& cb);
	bool SendMessageInternal(kelserver::EClientMessageType type, uint64_t contextID, const Json::Value& payload,
	                         const CallbackHandler& cb);
	void formMessage(kelserver::EClientMessageType type, uint64_t contextID, Json::Value& out,
	                 const Json::Value& payload) const;
	// Sends the held-back messages in order.
	void ClearMessageBuffer();

	// Parses one received text and dispatches it. A text that is not a valid envelope, or whose
	// members have the wrong types, is logged and dropped.
	void ProcessMessage(const std::string& text);

	// The next context ID; with bAdvance it is also taken (the counter moves on by 2).
	uint64_t ContextID(bool bAdvance);
	// The peer's clock, estimated from the last message received.
	uint64_t ServerTime() const;
	// Whether the connection handle leads to a live connection; the state is not looked at.
	bool Connected() const;
	// The identifier the peer gave in its greeting.
	std::string UID() const;

	// Closes the connection and fails every pending reply; held-back messages stay.
	virtual void Stop();
	// Fails every pending reply, as Stop does, without touching the connection.
	void FailPendingReplies();
	// Closes the state and fails every held-back message: for a connection that ended before the
	// peer's greeting.
	void FailHeldBackMessages();
	virtual boost::asio::io_service& GetIO() = 0;
	virtual void CloseConnection() = 0;
	virtual std::error_code send_msg(websocketpp::connection_hdl hdl, const std::string& text) = 0;

	// A reply timer's end: fails the pending reply with contextID unless ec says it was cancelled.
	void onTimedOut(uint64_t contextID, const boost::system::error_code& ec);

	// Pending replies by context ID.
	ThreadSafeProperty<std::map<uint64_t, std::shared_ptr<HandlerContainer>>, std::recursive_mutex> Handlers;
	// Messages held back until the greeting, in sending order.
	ThreadSafeProperty<std::list<BufferedMessage>, std::recursive_mutex> BufferedMessages;

protected:
	ThreadSafeProperty<websocketpp::connection_hdl, std::mutex> mConnectionHandle;
	std::atomic<ECommunicationState> mCommunicationState{ECommunicationState::Closed};
	std::atomic<uint64_t> mContextID{1};
	ThreadSafeProperty<std::string, std::mutex> mUID;
	// "sentTS" of the last parsed message and the local monotonic time when it came. Updated and read
	// on different threads; a reader may see one of them updated before the other, which only
	// shifts the estimate.
	std::atomic<uint64_t> mLastServerTime{0};
	std::atomic<uint64_t> mLastClientTime{0};

private:
	// What a timer completion holds of the endpoint; Owner is null once the endpoint is going away.
	struct Lifeline
	{
		explicit Lifeline(KelCommunication* owner) : Owner(owner) {}

		std::mutex Mutex;
		KelCommunication* Owner;
	};

	// What a callback threw, for the log line.
	struct CallbackFailure
	{
		bool bJsonError;
		std::string What;
	};

	// Records a send's reply entry; a replaced entry is failed.
	std::shared_ptr<HandlerContainer> RegisterReply(uint64_t contextID, const CallbackHandler& cb);
	// Takes the entry out of Handlers and cancels its timer; with `only`, just when it is that entry.
	std::shared_ptr<HandlerContainer> TakeReply(uint64_t contextID,
	                                            const std::weak_ptr<HandlerContainer>* only = nullptr);
	// Tells a message's callback about a local failure, if it has one.
	bool FailAtOnce(uint64_t contextID, const CallbackHandler& cb);
	// Holds the message back, unless the greeting came meanwhile.
	bool HoldBack(kelserver::EClientMessageType type, uint64_t contextID, const Json::Value& payload,
	              const CallbackHandler& cb);
	void Reply(uint64_t contextID, const CallbackHandler& cb, bool bSuccess, Message* message);
	void HandleAnswer(Message& message);
	void HandlePeerMessage(const Message& message);
	void LogCallbackFailure(uint64_t contextID, const CallbackFailure& failure) const;

	// JSON and runtime errors of a callback come back for logging; anything else propagates, unless
	// bContainAll (a timer's completion, which nothing above would catch before the I/O thread ends).
	static std::optional<CallbackFailure> RunCallback(const CallbackHandler& cb, bool bSuccess, Message* message,
	                                                  bool bContainAll = false);
	static void ExpireReply(const std::weak_ptr<Lifeline>& lifeline, uint64_t contextID,
	                        const std::weak_ptr<HandlerContainer>& entry);

	const std::shared_ptr<Lifeline> mLifeline;
};

// An outgoing connection that keeps itself alive: a connection thread connects to mAddress, runs the
// transport's event loop for the life of each connection and tries again every mReconnectInterval
// until Stop(). A derived class supplies the transport (TryConnect, RunClient and the operations
// above); its open handler calls ConnectionOpened and its close and fail handlers ConnectionLost.
//
// Threads: every transport handler, ProcessMessage and the reply timers run on the connection
// thread; Connect, Stop and sends come from others. Connect and Stop are serialised by mThreadMutex;
// mWaitMutex guards bReconnect's changes, the outcome count, the pause and the start of an attempt
// (TryConnect is the only call made under it).
// Handlers of the delegates (OnConnected, OnDisconnected, OnInitialized, OnEvent) run on worker threads
// while the connection thread waits for them: they must not call Stop() or Connect(), which join that
// thread. Reply callbacks run on the connection thread itself and may.
class KelClientBase : public Lockable<std::recursive_mutex>, public KelCommunication
{
public:
	using FOnConnected = SimpleDelegate<>;
	using FOnDisconnected = SimpleDelegate<bool>;

	static constexpr uint64_t DefaultReconnectInterval = 5000;
	// Longest wait of Connect for the first outcome; the transport's own timeouts end an attempt first.
	static constexpr std::chrono::seconds ConnectWaitLimit{20};

	explicit KelClientBase(const std::string& name);
	// A concrete client calls Stop() in its own destructor, while its transport still exists: at this
	// level only the connection thread's pause can be ended.
	~KelClientBase() override;

	// A WebSocket opened.
	FOnConnected OnConnected;
	// A connection's event loop ended; true when the client will try again.
	FOnDisconnected OnDisconnected;

	void SetAddress(const std::string& address);
	std::string Address() const;
	// Accepted and ignored.
	void SetAgent(const std::string& agent);
	bool Secure() const { return bSecure; }
	void SetReconnectInterval(uint64_t ms) { mReconnectInterval = ms; }
	uint64_t ReconnectInterval() const { return mReconnectInterval.load(); }
	bool IsReconnecting() const { return bReconnect.load() && !Connected(); }

	// Starts the connection thread for resource and waits for its first outcome: a WebSocket opened,
	// a connection ended or an attempt failed at once. Returns whether it is connected; the thread
	// keeps trying either way until Stop(). An earlier connection thread is stopped first.
	bool Connect(const std::string& resource);
	// Ends the attempts, closes the connection, fails pending replies and joins the connection thread
	// (unless called on it).
	void Stop() override;
	const logs::LogCategory& GetLogCategory() const override;

	// Starts connecting to url without waiting; the error of a connection that cannot even start.
	virtual std::error_code TryConnect(const std::string& url) = 0;
	// Runs the transport's event loop until the connection has ended.
	virtual void RunClient() = 0;

protected:
	// For the open handler: stores the handle, wakes Connect and raises OnConnected.
	void ConnectionOpened(websocketpp::connection_hdl hdl, const std::string& server);
	// For the close and fail handlers: pending replies can no longer be answered.
	void ConnectionLost();
	// Ends the attempt in mAttemptHandle, or closes its WebSocket if it has opened meanwhile; called
	// on stopping, from any thread. Without it a stop waits for the transport's own timeouts, or for
	// ever for a WebSocket that opened after Stop() looked.
	virtual void AbortAttempt() {}

	// The connection of the latest attempt, from TryConnect.
	ThreadSafeProperty<websocketpp::connection_hdl, std::mutex> mAttemptHandle;

	std::thread mClientThread;
	std::atomic<bool> bReconnect{false};
	// Selects the "wss://" scheme; set by a TLS transport's constructor.
	bool bSecure = false;
	std::atomic<uint64_t> mReconnectInterval{DefaultReconnectInterval};
	// Signalled, under mWaitMutex, when a connection opens, an attempt or a connection ends, and on Stop.
	std::condition_variable ConnectionWaiter;
	// Under the object's own lock.
	std::string mAddress;

private:
	void ConnectionThread(const std::string& url);
	// One attempt and the life of its connection.
	void Attempt(const std::string& url);
	void LogFailure(const std::string& url, const std::exception_ptr& failure) const;
	// Counts an outcome for Connect.
	void SignalOutcome();
	// Ends the attempts and joins the connection thread; mThreadMutex held.
	void HaltThread();

	std::mutex mThreadMutex;
	std::mutex mWaitMutex;
	uint64_t mOutcomes = 0;
};
