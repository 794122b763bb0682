/*
 * Checks the names and numbers of the protocol enums, and how a JSON envelope becomes either a
 * message or a refusal. The enum test turns the reflected names and values into plain vectors and
 * compares them with literal tables. ParseEnvelope turns JSON text into a Parsed, which carries
 * the error text or the message, and the table tests compare each row with it under that row's
 * label. The refusal table also pins the order of the checks, because some of its inputs break
 * more than one rule.
 */
#include "kelserver/KelSharedTypes.h"

#include "JsonTestUtils.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace
{
using kelserver::BaseMessage;
using kelserver::BaseMessageParseError;
using kelserver::EServerMessageType;

using ServerMessage = BaseMessage<EServerMessageType>;

// Copies into std::string so that EXPECT_EQ compares text; vectors of const char* would compare
// addresses.
template <class E>
std::vector<std::string> NamesOf()
{
	std::vector<std::string> names;
	for (const char* name : E::_names())
		names.push_back(name);
	return names;
}

template <class E>
std::vector<int> ValuesOf()
{
	std::vector<int> values;
	for (const E value : E::_values())
		values.push_back(value._to_integral());
	return values;
}

TEST(ProtocolEnums, NamesAndValuesInDeclarationOrder)
{
	using namespace kelserver;
	struct Case
	{
		const char* Label;
		std::vector<std::string> Names;
		std::vector<std::string> Expected;
		// Has no expected column, because the wanted number is the position in Expected: Online in
		// EModuleStatus must be 4.
		std::vector<int> Values;
	};
	const std::vector<Case> cases = {
	    {"EClientMessageType", NamesOf<EClientMessageType>(), {"Request", "Response"}, ValuesOf<EClientMessageType>()},
	    {"EServerMessageType",
	     NamesOf<EServerMessageType>(),
	     {"Init", "Error", "Event", "Response", "Question", "Cookie"},
	     ValuesOf<EServerMessageType>()},
	    {"EModuleStatus",
	     NamesOf<EModuleStatus>(),
	     {"Disabled", "Uninitialized", "Offline", "Connecting", "Online", "Reloading", "ShuttingDown"},
	     ValuesOf<EModuleStatus>()},
	    {"EModulePersistence",
	     NamesOf<EModulePersistence>(),
	     {"Persistent", "Temp", "LifetimeOfCommander"},
	     ValuesOf<EModulePersistence>()},
	    {"EGameImageType",
	     NamesOf<EGameImageType>(),
	     {"Icon", "Background", "Banner", "Screenshot", "Loading"},
	     ValuesOf<EGameImageType>()},
	    {"EClientType",
	     NamesOf<EClientType>(),
	     {"Player", "Logger", "Commander", "Viewer", "StaticViewer", "ServerHub"},
	     ValuesOf<EClientType>()},
	    {"EPlayerAction",
	     NamesOf<EPlayerAction>(),
	     {"Exit", "Bet", "RequestInfo", "Chat", "GameAction", "Withdraw"},
	     ValuesOf<EPlayerAction>()},
	    {"EGameClientState",
	     NamesOf<EGameClientState>(),
	     {"Error", "Init", "Idle", "BetsOpen", "BetsClosed", "Result", "PresentWins", "Feature"},
	     ValuesOf<EGameClientState>()},
	};
	for (const auto& c : cases)
	{
		// All rows fail on the same source lines, so the label is what tells which enum broke.
		SCOPED_TRACE(c.Label);
		EXPECT_EQ(c.Names, c.Expected);
		// Values count from 0 in declaration order.
		ASSERT_EQ(c.Values.size(), c.Expected.size());
		// Both vectors have the same length here, since the ASSERT leaves the test otherwise.
		// Values of 0, 1, 3 would fail at index 2.
		for (size_t i = 0; i < c.Values.size(); ++i)
			EXPECT_EQ(c.Values[i], static_cast<int>(i));
	}
}

// What a parse gives: the error text, or the fields of the message.
struct Parsed
{
	// Stays empty on success, which ValidEnvelopes tests before it reads Message.
	std::string Error;
	ServerMessage Message;
};

// Catches only the parse error. A jsoncpp conversion error passes through to the caller, so the
// test for that case builds its message directly.
Parsed ParseEnvelope(const std::string& text)
{
	Parsed parsed;
	const Json::Value v = Parse(text);
	try
	{
		parsed.Message = ServerMessage(v);
	}
	catch (const BaseMessageParseError& e)
	{
		parsed.Error = e.what();
		// Checked in the helper, so each refusal row covers the context without a column of its
		// own.
		EXPECT_EQ(e.Context(), v) << "the error carries the JSON it failed on";
	}
	return parsed;
}

const std::string kJunk = "There is junk data in the message! (needed: 'type', 'sentTS', 'contextID', 'payload'; "
                          "optional: 'executionTime')";

// The order is: object, type, sentTS, contextID, number of members, sentTS above 0. Inputs with
// two faults prove it: six members without a type report the type, and six members with a sentTS
// of 0 report junk.
TEST(BaseMessage, RefusalsInCheckOrder)
{
	struct Case
	{
		const char* Label;
		const char* Text;
		std::string Error;
	};
	// An unknown type is quoted back unchanged, trailing blank included. The contextID
	// 18446744073709551616 is 2^64, one more than uint64 holds; ValidEnvelopes accepts the value
	// just below it.
	const std::vector<Case> cases = {
	    {"an array", R"([1, 2])", "Message must be an object!"},
	    {"a string", R"("event")", "Message must be an object!"},
	    {"no type, before any other test", R"({"a": 1, "b": 2, "c": 3, "d": 4, "e": 5, "f": 6})",
	     "Message has no 'type' that is string!"},
	    {"a type that is a number", R"({"type": 2, "sentTS": 5, "contextID": 2})",
	     "Message has no 'type' that is string!"},
	    {"an unknown type", R"({"type": "bogus", "sentTS": 5, "contextID": 2})", "Message has unknown type 'bogus'"},
	    {"a request is the other side's type", R"({"type": "request", "sentTS": 5, "contextID": 2})",
	     "Message has unknown type 'request'"},
	    {"a type name with a blank", R"({"type": "event ", "sentTS": 5, "contextID": 2})",
	     "Message has unknown type 'event '"},
	    {"no sentTS", R"({"type": "event", "contextID": 2})", "Message has no 'sentTS' that is uint64!"},
	    {"sentTS as a string", R"({"type": "event", "sentTS": "5", "contextID": 2})",
	     "Message has no 'sentTS' that is uint64!"},
	    {"a negative sentTS", R"({"type": "event", "sentTS": -5, "contextID": 2})",
	     "Message has no 'sentTS' that is uint64!"},
	    {"a fractional sentTS", R"({"type": "event", "sentTS": 5.5, "contextID": 2})",
	     "Message has no 'sentTS' that is uint64!"},
	    {"no contextID", R"({"type": "event", "sentTS": 5})", "Message has no 'contextID' that is uint64!"},
	    {"a contextID past 64 bits", R"({"type": "event", "sentTS": 5, "contextID": 18446744073709551616})",
	     "Message has no 'contextID' that is uint64!"},
	    {"six members, all five known ones among them",
	     R"({"type": "event", "sentTS": 5, "contextID": 2, "payload": 1, "executionTime": 3, "x": 0})", kJunk},
	    {"sentTS 0 passes its type check and fails last", R"({"type": "event", "sentTS": 0, "contextID": 2})",
	     "The sent timestamp must be greater than 0!"},
	    {"junk comes before a sentTS of 0",
	     R"({"type": "event", "sentTS": 0, "contextID": 2, "payload": 1, "executionTime": 3, "x": 0})", kJunk},
	};
	for (const auto& c : cases)
	{
		SCOPED_TRACE(c.Label);
		const Parsed parsed = ParseEnvelope(c.Text);
		// An envelope that is wrongly accepted has an empty Error and fails here as well.
		EXPECT_EQ(parsed.Error, c.Error);
	}
}

// Type names match in any letter case, and the optional members may be absent. An unknown member
// is tolerated while the object has no more than five members, as in the init row, where
// "whatever" is the fifth.
TEST(BaseMessage, ValidEnvelopes)
{
	struct Case
	{
		const char* Label;
		const char* Text;
		EServerMessageType Type;
		uint64_t SentTS;
		uint64_t ContextID;
		// Compact JSON as OneLine gives it, so the payload [1, 2] is written [1,2] here.
		const char* Body;
		uint64_t ExecutionTime;
	};
	const std::vector<Case> cases = {
	    {"upper-case type, no payload: a null body", R"({"type": "EVENT", "sentTS": 5, "contextID": 2})",
	     EServerMessageType::Event, 5, 2, "null", 0},
	    {"mixed case", R"({"type": "Response", "sentTS": 7, "contextID": 3, "payload": {"a": [1]}})",
	     EServerMessageType::Response, 7, 3, R"({"a":[1]})", 0},
	    {"all five members", R"({"type": "error", "sentTS": 9, "contextID": 1, "payload": "x", "executionTime": 12})",
	     EServerMessageType::Error, 9, 1, R"("x")", 12},
	    {"an unknown member in place of an optional one",
	     R"({"type": "init", "sentTS": 1, "contextID": 0, "payload": null, "whatever": true})",
	     EServerMessageType::Init, 1, 0, "null", 0},
	    {"the largest values",
	     R"({"type": "cookie", "sentTS": 18446744073709551615, "contextID": 18446744073709551615})",
	     EServerMessageType::Cookie, UINT64_MAX, UINT64_MAX, "null", 0},
	    {"a question", R"({"type": "question", "sentTS": 2, "contextID": 4, "payload": [1, 2]})",
	     EServerMessageType::Question, 2, 4, "[1,2]", 0},
	};
	for (const auto& c : cases)
	{
		SCOPED_TRACE(c.Label);
		// The receive time cannot be predicted, so it is bracketed between this reading and one
		// taken after the parse.
		const uint64_t before = keltime::GetTimeMsec();
		const Parsed parsed = ParseEnvelope(c.Text);
		ASSERT_EQ(parsed.Error, "");
		const ServerMessage& m = parsed.Message;
		EXPECT_TRUE(m.IsValid());
		// The next line dereferences the optional, which needs a value.
		ASSERT_TRUE(m.Type().has_value());
		EXPECT_EQ(*m.Type(), c.Type);
		EXPECT_EQ(m.SentTS(), c.SentTS);
		EXPECT_EQ(m.ID(), c.ContextID);
		EXPECT_EQ(OneLine(m.Body()), c.Body);
		EXPECT_EQ(m.ExecutionTime(), c.ExecutionTime);
		// The parity of the context ID tells which side began the exchange: 3 is the client's, 2
		// and 0 are the server's.
		EXPECT_EQ(m.IsClientInitiated(), c.ContextID % 2 == 1);
		EXPECT_EQ(m.IsServerInitiated(), c.ContextID % 2 == 0);
		EXPECT_GE(m.ReceivedTS(), before);
		EXPECT_LE(m.ReceivedTS(), keltime::GetTimeMsec());
	}
}

TEST(BaseMessage, AnExecutionTimeThatIsNoIntegerRaisesTheConversionError)
{
	const Json::Value v = Parse(R"({"type": "event", "sentTS": 5, "contextID": 2, "executionTime": "soon"})");
	// The braces matter: ServerMessage(v) as a statement would declare a new default message named
	// v, and nothing would be thrown.
	EXPECT_THROW(ServerMessage{v}, Json::LogicError);
}

// ParseEnvelope starts from this state, so a refused parse leaves such a message in Parsed.
TEST(BaseMessage, ADefaultMessageIsInvalidAndEmpty)
{
	const ServerMessage m;
	EXPECT_FALSE(m.IsValid());
	EXPECT_TRUE(m.Body().isNull());
	EXPECT_EQ(m.SentTS(), 0u);
	EXPECT_EQ(m.ReceivedTS(), 0u);
	EXPECT_EQ(m.ID(), 0u);
	EXPECT_EQ(m.ExecutionTime(), 0u);
}
} // namespace
