#pragma once
// The node protocol's envelope: one JSON object per WebSocket text frame with a message type, the
// sender's time stamp ("sentTS"), a context identifier that pairs a request with its answer (odd for
// exchanges the client side starts, even for the server side's) and a payload.

#include "common/Enums.h"
#include "common/Timing.h"

#include <json/json.h>

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>

namespace kelserver
{
// Sent by the client side, written as the lower-case name.
NAMED_ENUM(EClientMessageType, int32_t, Request, Response);
// Sent by the server side, read case-insensitively.
NAMED_ENUM(EServerMessageType, int32_t, Init, Error, Event, Response, Question, Cookie);

NAMED_ENUM(EModuleStatus, int32_t, Disabled, Uninitialized, Offline, Connecting, Online, Reloading, ShuttingDown);
NAMED_ENUM(EModulePersistence, int32_t, Persistent, Temp, LifetimeOfCommander);
NAMED_ENUM(EGameImageType, int32_t, Icon, Background, Banner, Screenshot, Loading);
NAMED_ENUM(EClientType, int32_t, Player, Logger, Commander, Viewer, StaticViewer, ServerHub);
NAMED_ENUM(EPlayerAction, int32_t, Exit, Bet, RequestInfo, Chat, GameAction, Withdraw);
NAMED_ENUM(EGameClientState, int32_t, Error, Init, Idle, BetsOpen, BetsClosed, Result, PresentWins, Feature);

// An envelope that failed one of the checks, with a copy of the JSON it was read from.
class BaseMessageParseError : public std::runtime_error
{
public:
	BaseMessageParseError(const std::string& what, const Json::Value& context);
	virtual ~BaseMessageParseError();

	const Json::Value& Context() const { return mContext; }

private:
	const Json::Value mContext;
};

// One parsed envelope; T is the message-type enum of the side that sent it.
template <class T>
class BaseMessage
{
public:
	BaseMessage() = default;
	// Throws BaseMessageParseError for an envelope that breaks a rule, and the JSON library's
	// conversion error for an "executionTime" that is not an unsigned 64-bit integer.
	explicit BaseMessage(const Json::Value& v);
	BaseMessage(BaseMessage&&) = default;
	BaseMessage& operator=(BaseMessage&&) = default;

	const std::optional<T>& Type() const { return mType; }
	bool IsValid() const { return mType.has_value(); }
	const Json::Value& Body() const { return mBody; }
	uint64_t SentTS() const { return mSentTimestamp; }
	uint64_t ReceivedTS() const { return mReceivedTimestamp; }
	uint64_t ExecutionTime() const { return mExecTime; }
	uint64_t ID() const { return mContextID; }
	bool IsClientInitiated() const { return mContextID % 2 == 1; }
	bool IsServerInitiated() const { return mContextID % 2 == 0; }

	std::optional<T> mType;
	Json::Value mBody;
	uint64_t mSentTimestamp = 0;
	// The receiver's monotonic clock in milliseconds when the envelope was parsed.
	uint64_t mReceivedTimestamp = 0;
	uint64_t mContextID = 0;
	uint64_t mExecTime = 0;
};

// Type, "sentTS", "contextID", "payload" and "executionTime".
constexpr Json::ArrayIndex MaxEnvelopeMembers = 5;

template <class T>
BaseMessage<T>::BaseMessage(const Json::Value& v)
{
	if (!v.isObject())
		throw BaseMessageParseError("Message must be an object!", v);
	const Json::Value& type = v["type"];
	if (!type.isString())
		throw BaseMessageParseError("Message has no 'type' that is string!", v);
	const std::string typeName = type.asString();
	// The name lookup stops at a NUL, which no enumerator's name holds.
	const auto parsedType =
	    typeName.find('\0') == std::string::npos ? T::_from_string_nocase_nothrow(typeName.c_str()) : std::nullopt;
	if (!parsedType)
		throw BaseMessageParseError("Message has unknown type '" + typeName + "'", v);
	if (!v["sentTS"].isUInt64())
		throw BaseMessageParseError("Message has no 'sentTS' that is uint64!", v);
	if (!v["contextID"].isUInt64())
		throw BaseMessageParseError("Message has no 'contextID' that is uint64!", v);

	mType = parsedType;
	mSentTimestamp = v["sentTS"].asUInt64();
	mContextID = v["contextID"].asUInt64();
	mReceivedTimestamp = keltime::GetTimeMsec();
	if (v.isMember("payload"))
		mBody = v["payload"];
	if (v.isMember("executionTime"))
		mExecTime = v["executionTime"].asUInt64();

	// Only the count is checked: an unknown member in place of an optional one passes.
	if (v.size() > MaxEnvelopeMembers)
		throw BaseMessageParseError("There is junk data in the message! (needed: 'type', 'sentTS', 'contextID', "
		                            "'payload'; optional: 'executionTime')",
		                            v);
	if (mSentTimestamp == 0)
		throw BaseMessageParseError("The sent timestamp must be greater than 0!", v);
}
} // namespace kelserver
