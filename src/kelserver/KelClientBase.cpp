#include "kelserver/KelClientBase.h"

#include "common/KelUtils.h"
#include "common/Timing.h"

#include <exception>
#include <string_view>
#include <utility>

DEFINE_LOG_CATEGORY(LogKelClient, "kelclient");

using kelserver::EClientMessageType;
using kelserver::EServerMessageType;

namespace
{
// Texts on the wire end in a line feed; log lines add their own.
// Message text made safe to log: without its closing line feed, control characters escaped (a
// peer's line feed would forge a log line, an escape sequence would drive the operator's terminal).
std::string ForLog(const std::string& text)
{
	if (!text.empty() && text.back() == '\n')
		return logs::EscapeForLog(std::string_view(text).substr(0, text.size() - 1));
	return logs::EscapeForLog(text);
}

std::string ForLog(const Json::Value& value)
{
	return ForLog(Json::FastWriter().write(value));
}
} // namespace

KelCommunication::HandlerContainer::HandlerContainer(boost::asio::io_service& io, const CallbackHandler& callback)
    : Callback(callback), Timer(io, ReplyTimeout)
{
}

KelCommunication::KelCommunication(const std::string& name) : mLifeline(std::make_shared<Lifeline>(this))
{
	LogComponentName = name;
}

KelCommunication::~KelCommunication()
{
	// Waits for a timer completion that is taking its entry right now; later ones find no owner.
	std::lock_guard<std::mutex> lock(mLifeline->Mutex);
	mLifeline->Owner = nullptr;
}

bool KelCommunication::Request(const std::string& name, const Json::Value& data, const CallbackHandler& cb)
{
	Json::Value payload(Json::objectValue);
	payload["request"] = name;
	payload["data"] = data;
	return SendNewMessage(EClientMessageType::Request, payload, cb);
}

bool KelCommunication::SendNewMessage(EClientMessageType type, const Json::Value& payload, const CallbackHandler& cb)
{
	if (Connected())
		return SendMessage(type, ContextID(true), payload, cb);
	return FailAtOnce(0, cb);
}

bool KelCommunication::SendMessage(EClientMessageType type, uint64_t contextID, const Json::Value& payload,
                                   const CallbackHandler& cb)
{
	switch (mCommunicationState.load())
	{
		case ECommunicationState::Closed:
		case ECommunicationState::Connecting:
			return FailAtOnce(contextID, cb);
		case ECommunicationState::WaitingForInit:
			if (HoldBack(type, contextID, payload, cb))
				return true;
			break;
		case ECommunicationState::Connected:
		case ECommunicationState::Authenticated:
			break;
	}
	ClearMessageBuffer();
	return SendMessageInternal(type, contextID, payload, cb);
}

bool KelCommunication::HoldBack(EClientMessageType type, uint64_t contextID, const Json::Value& payload,
                                const CallbackHandler& cb)
{
	// The greeting changes the state under this lock, so nothing is added after its flush.
	ScopedLock lock(BufferedMessages);
	if (mCommunicationState.load() != ECommunicationState::WaitingForInit)
		return false;
	BufferedMessages->push_back(BufferedMessage{type, cb, contextID, payload});
	return true;
}

bool KelCommunication::SendMessageInternal(EClientMessageType type, uint64_t contextID, const Json::Value& payload,
                                           const CallbackHandler& cb)
{
	Json::Value message;
	formMessage(type, contextID, message, payload);
	const std::string text = Json::FastWriter().write(message);

	// Registered before the send: the answer may be processed on another thread before send_msg returns.
	std::shared_ptr<HandlerContainer> entry;
	if (cb)
		entry = RegisterReply(contextID, cb);

	const std::error_code ec = send_msg(mConnectionHandle.getCopy(), text);
	if (ec)
	{
		Log(logs::Error, "Error sending message: %s", ec.message().c_str());
		if (!cb)
			return false;
		const std::weak_ptr<HandlerContainer> sent = entry;
		// Unless Stop() or a replacing entry has already told the callback.
		if (TakeReply(contextID, &sent))
			Reply(contextID, cb, false, nullptr);
		return true;
	}
	Log(logs::Verbose, "Sent message '%s': %s", type._to_string(), ForLog(text).c_str());
	return true;
}

std::shared_ptr<KelCommunication::HandlerContainer> KelCommunication::RegisterReply(uint64_t contextID,
                                                                                    const CallbackHandler& cb)
{
	auto entry = std::make_shared<HandlerContainer>(GetIO(), cb);
	std::shared_ptr<HandlerContainer> replaced;
	{
		ScopedLock lock(Handlers);
		std::shared_ptr<HandlerContainer>& slot = Handlers->operator[](contextID);
		replaced = std::exchange(slot, entry);
		// The completion holds neither the endpoint nor the entry, so it may outlive both.
		entry->Timer.async_wait(
		    [lifeline = std::weak_ptr<Lifeline>(mLifeline), contextID,
		     weakEntry = std::weak_ptr<HandlerContainer>(entry)](const boost::system::error_code& ec)
		    {
			    if (!ec)
				    ExpireReply(lifeline, contextID, weakEntry);
		    });
		if (replaced)
			replaced->Timer.cancel();
	}
	if (replaced)
		Reply(contextID, replaced->Callback, false, nullptr);
	return entry;
}

std::shared_ptr<KelCommunication::HandlerContainer>
KelCommunication::TakeReply(uint64_t contextID, const std::weak_ptr<HandlerContainer>* only)
{
	ScopedLock lock(Handlers);
	const auto it = Handlers->find(contextID);
	if (it == Handlers->end())
		return nullptr;
	// A different entry under the same ID is not this caller's to finish.
	if (only != nullptr && (only->owner_before(it->second) || it->second.owner_before(*only)))
		return nullptr;
	std::shared_ptr<HandlerContainer> entry = std::move(it->second);
	Handlers->erase(it);
	entry->Timer.cancel();
	return entry;
}

void KelCommunication::ExpireReply(const std::weak_ptr<Lifeline>& lifeline, uint64_t contextID,
                                   const std::weak_ptr<HandlerContainer>& entry)
{
	const std::shared_ptr<Lifeline> life = lifeline.lock();
	if (!life)
		return;
	std::shared_ptr<HandlerContainer> taken;
	{
		std::lock_guard<std::mutex> lock(life->Mutex);
		if (life->Owner == nullptr)
			return;
		taken = life->Owner->TakeReply(contextID, &entry);
	}
	if (!taken)
		return;
	// The endpoint may die in the callback, so it is looked up again for the log line.
	const auto failure = RunCallback(taken->Callback, false, nullptr, true);
	if (!failure)
		return;
	std::lock_guard<std::mutex> lock(life->Mutex);
	if (life->Owner != nullptr)
		life->Owner->LogCallbackFailure(contextID, *failure);
}

void KelCommunication::onTimedOut(uint64_t contextID, const boost::system::error_code& ec)
{
	if (ec)
		return;
	if (const auto entry = TakeReply(contextID))
		Reply(contextID, entry->Callback, false, nullptr);
}

bool KelCommunication::FailAtOnce(uint64_t contextID, const CallbackHandler& cb)
{
	if (!cb)
		return false;
	Reply(contextID, cb, false, nullptr);
	return true;
}

void KelCommunication::Reply(uint64_t contextID, const CallbackHandler& cb, bool bSuccess, Message* message)
{
	if (const auto failure = RunCallback(cb, bSuccess, message))
		LogCallbackFailure(contextID, *failure);
}

std::optional<KelCommunication::CallbackFailure> KelCommunication::RunCallback(const CallbackHandler& cb, bool bSuccess,
                                                                               Message* message, bool bContainAll)
{
	try
	{
		cb(bSuccess, message);
	}
	catch (const Json::Exception& e)
	{
		return CallbackFailure{true, e.what()};
	}
	catch (const std::runtime_error& e)
	{
		return CallbackFailure{false, e.what()};
	}
	catch (const std::exception& e)
	{
		if (!bContainAll)
			throw;
		return CallbackFailure{false, e.what()};
	}
	catch (...)
	{
		if (!bContainAll)
			throw;
		return CallbackFailure{false, "unknown exception"};
	}
	return std::nullopt;
}

void KelCommunication::LogCallbackFailure(uint64_t contextID, const CallbackFailure& failure) const
{
	if (failure.bJsonError)
		Log(logs::Error, "Callback handler of message with ID %lu threw a JSON error: %s", contextID,
		    failure.What.c_str());
	else
		Log(logs::Error, "Callback handler of message with ID %lu threw an exception: %s", contextID,
		    failure.What.c_str());
}

void KelCommunication::formMessage(EClientMessageType type, uint64_t contextID, Json::Value& out,
                                   const Json::Value& payload) const
{
	out = Json::Value(Json::objectValue);
	out["type"] = kelutils::LowerCase(type._to_string());
	out["contextID"] = Json::UInt64(contextID);
	if (!payload.isNull())
		out["payload"] = payload;
	out["sentTS"] = Json::UInt64(ServerTime());
}

void KelCommunication::ClearMessageBuffer()
{
	ScopedLock lock(BufferedMessages);
	// Each message leaves the buffer before it is sent: a callback that sends again comes back here
	// and carries on with the rest, in order, instead of sending them twice.
	while (!BufferedMessages->empty())
	{
		BufferedMessage message = std::move(BufferedMessages->front());
		BufferedMessages->pop_front();
		SendMessageInternal(message.Type, message.ContextID, message.Payload, message.Callback);
	}
}

void KelCommunication::ProcessMessage(const std::string& text)
{
	Message message;
	try
	{
		Json::Value root;
		Json::Reader reader;
		if (!reader.parse(text, root))
		{
			Log(logs::Error, "Error parsing message: %s (payload is %s)", reader.getFormattedErrorMessages().c_str(),
			    ForLog(text).c_str());
			return;
		}
		message = Message(root);
	}
	catch (const kelserver::BaseMessageParseError& e)
	{
		Log(logs::Error, "Error parsing base message: %s (%s)", ForLog(std::string(e.what())).c_str(),
		    ForLog(e.Context()).c_str());
		return;
	}
	catch (const Json::Exception& e)
	{
		// Past the reader's nesting limit, or an "executionTime" that is no unsigned integer.
		Log(logs::Error, "Malformed message dropped: %s (payload is %s)", e.what(), ForLog(text).c_str());
		return;
	}

	mLastServerTime.store(message.SentTS(), std::memory_order_relaxed);
	mLastClientTime.store(keltime::GetTimeMsec(), std::memory_order_relaxed);
	if (!message.IsValid())
	{
		Log(logs::Error, "Message type is invalid!");
		return;
	}
	Log(logs::Verbose, "Received message '%s' (%ld behind server time): %s", message.Type()->_to_string(),
	    static_cast<long>(ServerTime() - message.SentTS()), ForLog(text).c_str());

	// Members are read before anything is acted on, so a message with a member of the wrong type is
	// dropped whole. Callbacks' errors are caught where they are called.
	try
	{
		if (message.IsClientInitiated())
			HandleAnswer(message);
		else
			HandlePeerMessage(message);
	}
	catch (const Json::Exception& e)
	{
		Log(logs::Error, "Malformed message dropped: %s (payload is %s)", e.what(), ForLog(text).c_str());
	}
}

void KelCommunication::HandleAnswer(Message& message)
{
	const uint64_t id = message.ID();
	if (id > ContextID(false))
	{
		Log(logs::Error,
		    "The client never sent a message with context id %lu - either I'm broken or the server is on drugs", id);
		return;
	}
	const bool bError = *message.Type() == EServerMessageType::Error;
	if (bError)
	{
		const Json::Value& body = message.Body();
		const int code = body["code"].asInt();
		const std::string type = body["type"].asString();
		const std::string what = body["message"].asString();
		const Json::Value& context = body["context"];
		Log(logs::Error, "Server responded with error %d(%s) to message with context id %lu: %s", code,
		    ForLog(type).c_str(), id, ForLog(what).c_str());
		if (!context.isNull())
			Log(logs::Debug, "%s", ForLog(context).c_str());
	}
	// Absent when it timed out already or was never registered: dropped without a word.
	if (const auto entry = TakeReply(id))
		Reply(id, entry->Callback, !bError, &message);
}

void KelCommunication::HandlePeerMessage(const Message& message)
{
	const Json::Value& body = message.Body();
	switch (*message.Type())
	{
		case EServerMessageType::Init:
		{
			const bool bHasUID = body.isMember("uid");
			const std::string uid = bHasUID ? body["uid"].asString() : std::string();
			Log(logs::Important, "Initialized communication with Kel Server!");
			{
				ScopedLock lock(BufferedMessages);
				mCommunicationState = ECommunicationState::Connected;
			}
			if (bHasUID)
				mUID = uid;
			ClearMessageBuffer();
			if (OnInitialized.isBound())
				OnInitialized(body);
			break;
		}
		case EServerMessageType::Error:
		{
			const int code = body["code"].asInt();
			const std::string type = body["type"].asString();
			const std::string what = body["message"].asString();
			Log(logs::Error, "Server initiated error %d(%s): %s", code, ForLog(type).c_str(), ForLog(what).c_str());
			break;
		}
		case EServerMessageType::Event:
		{
			const std::string name = body["name"].asString();
			const Json::Value& data = body["data"];
			Log(logs::Debug, "Received event '%s'", ForLog(name).c_str());
			if (name == "authenticated")
				mCommunicationState = ECommunicationState::Authenticated;
			if (OnEvent.isBound())
				OnEvent(name, data);
			break;
		}
		case EServerMessageType::Response:
			Log(logs::Warning, "Got a response, but it seems to be server initiated. Something is probably wrong.");
			break;
		case EServerMessageType::Question:
			Log(logs::Warning, "Not supporting questions yet!");
			break;
		case EServerMessageType::Cookie:
			Log(logs::Warning, "Not supporting cookie requests yet!");
			break;
	}
}

uint64_t KelCommunication::ContextID(bool bAdvance)
{
	// Steps of 2 keep the client side's identifiers odd.
	return bAdvance ? mContextID.fetch_add(2) : mContextID.load();
}

uint64_t KelCommunication::ServerTime() const
{
	return keltime::GetTimeMsec() + mLastServerTime.load(std::memory_order_relaxed) -
	       mLastClientTime.load(std::memory_order_relaxed);
}

bool KelCommunication::Connected() const
{
	ScopedLock lock(mConnectionHandle);
	return mConnectionHandle->lock() != nullptr;
}

std::string KelCommunication::UID() const
{
	return mUID.getCopy();
}

void KelCommunication::Stop()
{
	if (Connected())
		CloseConnection();
	FailPendingReplies();
}

void KelCommunication::FailPendingReplies()
{
	// Taken out whole and failed after unlocking, in ID order: a callback that sends again gets a
	// fresh entry instead of being cleared with the table.
	std::map<uint64_t, std::shared_ptr<HandlerContainer>> pending;
	{
		ScopedLock lock(Handlers);
		Handlers->swap(pending);
	}
	for (const auto& [id, entry] : pending)
	{
		entry->Timer.cancel();
		Reply(id, entry->Callback, false, nullptr);
	}
}

void KelCommunication::FailHeldBackMessages()
{
	std::list<BufferedMessage> held;
	{
		// Closed under the buffer's lock: a message sent from now on fails at once instead of waiting
		// for a greeting on a connection that is gone.
		ScopedLock lock(BufferedMessages);
		mCommunicationState = ECommunicationState::Closed;
		BufferedMessages->swap(held);
	}
	for (const auto& message : held)
		FailAtOnce(message.ContextID, message.Callback);
}

// ---- KelClientBase ----

KelClientBase::KelClientBase(const std::string& name) : KelCommunication(name)
{
}

KelClientBase::~KelClientBase()
{
	// The derived destructor has stopped the thread; this only covers one that did not, so that the
	// thread is not left joinable (which would terminate the program).
	std::lock_guard<std::mutex> lock(mThreadMutex);
	HaltThread();
}

void KelClientBase::SetAddress(const std::string& address)
{
	ScopedLock lock(this);
	mAddress = address;
}

std::string KelClientBase::Address() const
{
	ScopedLock lock(this);
	return mAddress;
}

void KelClientBase::SetAgent(const std::string&)
{
}

const logs::LogCategory& KelClientBase::GetLogCategory() const
{
	return LogKelClient;
}

bool KelClientBase::Connect(const std::string& resource)
{
	const std::string address = Address();
	if (address.empty())
		return false;
	if (Connected())
		return true;

	uint64_t outcomes;
	{
		std::lock_guard<std::mutex> threadLock(mThreadMutex);
		// Joining a thread that still retries would wait for ever: end its attempts first.
		HaltThread();
		const std::string url = (bSecure ? "wss://" : "ws://") + address + "/" + resource;
		{
			std::lock_guard<std::mutex> lock(mWaitMutex);
			outcomes = mOutcomes;
			bReconnect = true;
		}
		mClientThread = std::thread(&KelClientBase::ConnectionThread, this, url);
		kelutils::SetThreadName(mClientThread, "con-" + LogComponentName);
	}

	std::unique_lock<std::mutex> lock(mWaitMutex);
	ConnectionWaiter.wait_for(lock, ConnectWaitLimit, [&] { return mOutcomes != outcomes || !bReconnect; });
	lock.unlock();
	return Connected();
}

void KelClientBase::Stop()
{
	{
		std::lock_guard<std::mutex> lock(mWaitMutex);
		bReconnect = false;
	}
	ConnectionWaiter.notify_all();
	KelCommunication::Stop();
	std::lock_guard<std::mutex> threadLock(mThreadMutex);
	HaltThread();
}

void KelClientBase::HaltThread()
{
	{
		std::lock_guard<std::mutex> lock(mWaitMutex);
		bReconnect = false;
	}
	ConnectionWaiter.notify_all();
	// On the connection thread itself (a reply callback that stops the client) the loop ends by itself
	// and the next Connect or the destructor joins it.
	if (mClientThread.joinable() && mClientThread.get_id() != std::this_thread::get_id())
	{
		AbortAttempt();
		mClientThread.join();
	}
}

void KelClientBase::SignalOutcome()
{
	{
		std::lock_guard<std::mutex> lock(mWaitMutex);
		++mOutcomes;
	}
	ConnectionWaiter.notify_all();
}

void KelClientBase::ConnectionOpened(websocketpp::connection_hdl hdl, const std::string& server)
{
	Log(logs::Debug, "Connected to %s at %s.", server.c_str(), Address().c_str());
	mCommunicationState = ECommunicationState::WaitingForInit;
	mConnectionHandle = hdl;
	SignalOutcome();
	if (OnConnected.isBound())
		OnConnected();
}

void KelClientBase::ConnectionLost()
{
	// Held back for this connection's greeting, their context IDs would clash with the next one's.
	FailHeldBackMessages();
	FailPendingReplies();
}

void KelClientBase::ConnectionThread(const std::string& url)
{
	Log(logs::Info, "Connecting to %s...", url.c_str());
	for (uint64_t attempt = 0; bReconnect; ++attempt)
	{
		if (attempt > 0)
		{
			std::unique_lock<std::mutex> lock(mWaitMutex);
			// Stop() ends the pause at once.
			if (ConnectionWaiter.wait_for(lock, std::chrono::milliseconds(mReconnectInterval.load()),
			                              [this] { return !bReconnect; }))
				break;
			lock.unlock();
			Log(logs::Info, "Re-connecting to %s...", url.c_str());
		}
		Attempt(url);
	}
	Log(logs::Info, "Connection to %s stopped.", url.c_str());
}

void KelClientBase::Attempt(const std::string& url)
{
	try
	{
		std::error_code ec;
		{
			// Stop() clears bReconnect under this lock and then aborts the latest attempt: an attempt
			// either starts before, and is aborted, or does not start.
			std::lock_guard<std::mutex> lock(mWaitMutex);
			if (!bReconnect)
				return;
			ec = TryConnect(url);
		}
		if (ec)
		{
			Log(logs::Error, "Could not connect to Kel Server at %s: %s", url.c_str(), ec.message().c_str());
			// Nothing will open or end: Connect would otherwise wait for a later attempt.
			SignalOutcome();
			return;
		}
		mCommunicationState = ECommunicationState::Connecting;
		mContextID = 1;
		RunClient();
	}
	catch (...)
	{
		LogFailure(url, std::current_exception());
	}

	// Also after a failure: a stale handle or state would outlive the connection.
	try
	{
		mUID = std::string();
		mCommunicationState = ECommunicationState::Closed;
		mConnectionHandle = websocketpp::connection_hdl();
		SignalOutcome();
		const bool bAgain = bReconnect.load();
		Log(logs::Debug, "Connection with Kel Server ended - %s", bAgain ? "reconnecting..." : "stopped");
		if (OnDisconnected.isBound())
			OnDisconnected(bAgain);
	}
	catch (...)
	{
		LogFailure(url, std::current_exception());
	}
}

void KelClientBase::LogFailure(const std::string& url, const std::exception_ptr& failure) const
{
	try
	{
		std::rethrow_exception(failure);
	}
	catch (const std::exception& e)
	{
		Log(logs::Error, "Failed to connect to Kel Server at %s: %s", url.c_str(), e.what());
	}
	catch (const std::error_code& ec)
	{
		Log(logs::Error, "Failed to connect to Kel Server at %s: %s", url.c_str(), ec.message().c_str());
	}
	catch (...)
	{
		Log(logs::Error, "Unknown failure tryiung to connect to Kel Server at %s", url.c_str());
	}
}
