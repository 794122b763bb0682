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
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>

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
