/*
 * Calls the hub's request and answer functions directly, with no server, socket or node running.
 * The tests follow a request in the order of its handling: the target is split and routed, the
 * request is checked for what JSON can carry, it becomes the node's JSON, and the node's JSON
 * becomes a status, headers and a body. Most tests walk a table, naming the row through
 * SCOPED_TRACE so that a failure shows its input. They share no state, so they can run in any
 * order.
 */
#include "serverhub/HubHTTP.h"
#include "serverhub/ServerHubUtils.h"

#include "JsonTestUtils.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace
{
using serverhub::EHTTPRoute;

// Brackets keep the piece boundaries visible in one comparable string: an empty piece would show
// as "[]", and "a/b" held as one piece would differ from "[a][b]". No pieces give an empty string.
std::string Joined(const std::vector<std::string>& pieces)
{
	std::string out;
	for (const auto& piece : pieces)
		out += "[" + piece + "]";
	return out;
}
} // namespace

// The path ends at the first '?', so "/?reg" has no piece at all and "/list/name?x=/y" gains none
// from its query. Repeated and trailing slashes add no empty pieces. The first piece alone picks
// the route, and its case matters. An Invalid route still reports the pieces it found.
TEST(HubHTTP, RoutesTargetsByTheirFirstPiece)
{
	struct Case
	{
		const char* Resource;
		EHTTPRoute Route;
		const char* Pieces;
	};
	const Case cases[] = {
	    {"/", EHTTPRoute::Invalid, ""},
	    {"/?reg", EHTTPRoute::Invalid, ""},
	    {"/reg", EHTTPRoute::Registration, "[reg]"},
	    {"//reg/", EHTTPRoute::Registration, "[reg]"},
	    {"/REG", EHTTPRoute::Invalid, "[REG]"},
	    {"/list/name?x=/y", EHTTPRoute::Listing, "[list][name]"},
	    {"/nodes/ID/key/a//b?q", EHTTPRoute::Forward, "[nodes][ID][key][a][b]"},
	    {"/other/nodes", EHTTPRoute::Invalid, "[other][nodes]"},
	};
	for (const auto& c : cases)
	{
		SCOPED_TRACE(c.Resource);
		const serverhub::HTTPRoute route = serverhub::RouteOf(c.Resource);
		EXPECT_EQ(route.Route, c.Route);
		EXPECT_EQ(Joined(route.Pieces), c.Pieces);
	}
}

// Some rows break several rules at once to pin the order of the checks: the first also has a bad
// target and a transfer coding, yet the missing key is reported. The second shows that the target
// is checked before the transfer coding.
TEST(HubHTTP, RefusesWhatCannotReachANode)
{
	struct Case
	{
		const char* Label;
		std::vector<std::string> Pieces;
		std::string Target;
		serverhub::HeaderViews Headers;
		// Zero means that the request may be forwarded; other values are the HTTP status to answer
		// with.
		int Code;
		const char* Reason;
	};
	// Three pieces are enough to pass the count check. Pieces and target are separate arguments,
	// so a row can spoil the target's bytes and keep these pieces.
	const std::vector<std::string> full = {"nodes", "ID", "key"};
	const std::string target = "/nodes/ID/key/a";
	// A header name is quoted in the reason only when it is a valid token: "X-Name" is repeated,
	// "X Name" is not. The last row guards against matching by prefix, since "Transfer-Encodings"
	// must not count as a transfer coding.
	const std::vector<Case> cases = {
	    {"no subnode key",
	     {"nodes", "ID"},
	     "/nodes/ID\xff",
	     {{"Transfer-Encoding", "chunked"}},
	     400,
	     "Missing node or subnode ID"},
	    {"a target that is not UTF-8",
	     full,
	     "/nodes/ID/key/\xff?x",
	     {{"Transfer-Encoding", "chunked"}},
	     400,
	     "Request target is not valid UTF-8"},
	    {"a header value that is not UTF-8",
	     full,
	     target,
	     {{"X-Name", "caf\xe9"}},
	     400,
	     "Header X-Name is not valid UTF-8"},
	    {"a surrogate in a header value",
	     full,
	     target,
	     {{"X-Name", "\xed\xa0\x80"}},
	     400,
	     "Header X-Name is not valid UTF-8"},
	    {"a header name that is not UTF-8", full, target, {{"X-\xff", "a"}}, 400, "A header name is not valid UTF-8"},
	    {"a bad value under a name that is no token",
	     full,
	     target,
	     {{"X Name", "\xff"}},
	     400,
	     "A header value is not valid UTF-8"},
	    {"a transfer coding, in any case", full, target, {{"transfer-ENCODING", "identity"}}, 411, ""},
	    {"UTF-8 everywhere", full, "/nodes/ID/key/caf\xc3\xa9", {{"Transfer-Encodings", "\xc3\xa9"}}, 0, ""},
	};
	for (const auto& c : cases)
	{
		SCOPED_TRACE(c.Label);
		const serverhub::HTTPStatus status = serverhub::CheckForwardable(c.Pieces, c.Target, c.Headers);
		EXPECT_EQ(status.Code, c.Code);
		EXPECT_EQ(status.Reason, c.Reason);
	}
}

// The second argument says whether the node takes packed bodies; with it, bytes that JSON text
// cannot hold are no obstacle.
TEST(HubHTTP, OnlyNodesThatTakePackedBodiesGetBodiesThatAreNotUTF8)
{
	// A byte that never occurs in UTF-8, an encoded surrogate (U+D800), and a two-byte sequence
	// cut off after its first byte.
	for (const std::string body : {"\xff", "\xed\xa0\x80", "a\xc3"})
	{
		EXPECT_EQ(serverhub::CheckBody(body, false).Code, 415);
		EXPECT_EQ(serverhub::CheckBody(body, true).Code, 0);
	}
	EXPECT_EQ(serverhub::CheckBody("caf\xc3\xa9", false).Code, 0);
}

TEST(HubHTTP, TheNodeGetsTheRequest)
{
	const serverhub::HeaderViews headers = {{"Accept", "*/*"}, {"X-Name", "\xc3\xa9"}};
	for (const bool bPackedNode : {false, true})
	{
		const Json::Value data =
		    serverhub::ForwardedRequestData("web", "/nodes/ID/key/a/b?x=/y", "POST", headers, "{\"a\":1}", bPackedNode);
		// Comparing the written text works because JsonCpp keeps object members sorted by name,
		// and FastWriter ends with a line feed. The URI is what follows the key without its
		// leading slash, query included: "/nodes/ID/key/a/b?x=/y" gives "a/b?x=/y". The "utf8"
		// member appears only for a node that takes packed bodies.
		EXPECT_EQ(Json::FastWriter().write(data),
		          "{\"body\":\"{\\\"a\\\":1}\",\"headers\":{\"Accept\":\"*/*\",\"X-Name\":\"\\u00e9\"},\"method\":"
		          "\"POST\",\"target\":\"web\",\"uri\":\"a/b?x=/y\"" +
		              std::string(bPackedNode ? ",\"utf8\":true" : "") + "}\n");
	}
	// Without headers the member is left out, rather than sent as null or an empty object.
	EXPECT_FALSE(serverhub::ForwardedRequestData("web", "/nodes/ID/key", "GET", {}, "", false).isMember("headers"));
}

TEST(HubHTTP, ABodyIsPackedWhenItIsNotUTF8OrPackingIsShorter)
{
	std::string allBytes;
	for (int b = 0; b < 256; ++b)
		allBytes += static_cast<char>(b);
	struct Case
	{
		const char* Label;
		std::string Body;
		bool bPacked;
	};
	const std::vector<Case> cases = {
	    {"empty", "", false},
	    {"ASCII text", "hello, world", false},
	    {"one byte past UTF-8", "\xff", true},
	    {"every byte value", allBytes, true},
	    {"quotes in a short text, whose packing holds escapes too", "{\"a\":1}", false},
	    {"control characters, escaped in the packing as well", std::string(70, '\x01'), false},
	    {"accented letters, 6 bytes of JSON for 2", "\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9", true},
	    {"CJK text, 6 bytes of JSON for 3", "\xe4\xb8\xad\xe6\x96\x87\xe4\xb8\xad\xe6\x96\x87", true},
	};
	for (const auto& c : cases)
	{
		SCOPED_TRACE(c.Label);
		const Json::Value data = serverhub::ForwardedRequestData("web", "/nodes/ID/key", "PUT", {}, c.Body, true);
		Json::Value back;
		// Writing and parsing again puts the body through the same escaping as a real message, so
		// a packed body that JSON would damage fails here.
		ASSERT_TRUE(Json::Reader().parse(Json::FastWriter().write(data), back));
		// A missing "utf8" reads as false, so this accepts either an absent member or an explicit
		// false for a packed body.
		EXPECT_EQ(back["utf8"].asBool(), !c.bPacked);
		EXPECT_EQ(c.bPacked ? serverhub::UTF8ToBin(back["body"].asString()) : back["body"].asString(), c.Body);
	}
}

// A refused answer must leave status 500 with no reason, headers or body, so nothing from the node
// leaks into the reply.
TEST(HubHTTP, ReadsANodesAnswer)
{
	struct Case
	{
		const char* Answer;
		const char* Error; // empty when the answer is read
		int Status;
		const char* Reason;
		const char* Headers; // name=value;...
		std::string Body;
	};
	// Without "utf8" a body counts as packed: eight characters give seven bytes in the second row,
	// while nine leave one over and a character above 0x7f is refused. 4294967496 is 2^32 + 200,
	// which would pass as 200 if cut to 32 bits. 200.0 is refused although JsonCpp's isInt()
	// accepts whole reals.
	const Case cases[] = {
	    {R"({"statusCode":200,"statusMsg":"Fine","headers":{"X-A":"1"},"body":"hi","utf8":true})", "", 200, "Fine",
	     "X-A=1;", "hi"},
	    {R"({"statusCode":201,"body":"\u0000\u0001\u0001\u0002\u0002\u0003\u0003U"})", "", 201, "", "",
	     "\x01\x02\x03\x04\x05\x06\x07"},
	    {R"({"statusCode":302,"statusMsg":"A\r\nB: c\u007f","headers":{"Location":"/x\r\n\r\nbody"}})", "", 302,
	     "AB: c", "Location=/xbody;", ""},
	    {R"({"statusCode":204,"headers":{"Content-Length":"9","CONNECTION":"close","Keep-Alive":"1",
	         "transfer-encoding":"chunked","Upgrade":"websocket","bad name":"1","":"2","X-Ok":"3","TE":"x",
	         "Trailer":"X-T","Proxy-Authenticate":"Basic"}})",
	     "", 204, "", "X-Ok=3;", ""},
	    {R"([])", "the answer is not an object", 500, "", "", ""},
	    {R"({"statusCode":101})", "\"statusCode\" is not an integer from 200 to 599", 500, "", "", ""},
	    {R"({"statusCode":600})", "\"statusCode\" is not an integer from 200 to 599", 500, "", "", ""},
	    {R"({"statusCode":511,"utf8":true})", "", 511, "", "", ""},
	    {R"({"statusCode":512})", "\"statusCode\" 512 is above 511, the highest status the hub can send", 500, "", "",
	     ""},
	    {R"({"statusCode":599})", "\"statusCode\" 599 is above 511, the highest status the hub can send", 500, "", "",
	     ""},
	    {R"({"statusCode":"200"})", "\"statusCode\" is not an integer from 200 to 599", 500, "", "", ""},
	    {R"({"statusCode":200.0})", "\"statusCode\" is not an integer from 200 to 599", 500, "", "", ""},
	    {R"({"statusCode":4294967496})", "\"statusCode\" is not an integer from 200 to 599", 500, "", "", ""},
	    {R"({"statusCode":200,"headers":[]})", "\"headers\" is not an object", 500, "", "", ""},
	    {R"({"statusCode":200,"body":1})", "\"body\" is not a string", 500, "", "", ""},
	    {R"({"statusCode":200,"headers":{"X-N":1}})", "the value of header \"X-N\" is not a string", 500, "", "", ""},
	    {R"({"statusCode":200,"body":"\u00e9"})", "\"body\" is not a packed body", 500, "", "", ""},
	    {R"({"statusCode":200,"body":"123456789"})", "\"body\" is not a packed body", 500, "", "", ""},
	};
	for (const auto& c : cases)
	{
		SCOPED_TRACE(c.Answer);
		serverhub::ForwardedResponse response;
		std::string error;
		// The return value and the error text must agree: true exactly when the error is empty.
		EXPECT_EQ(serverhub::ReadNodeAnswer(Parse(c.Answer), false, response, error), *c.Error == '\0');
		EXPECT_EQ(error, c.Error);
		EXPECT_EQ(response.Status, c.Status);
		EXPECT_EQ(response.Reason, c.Reason);
		std::string headers;
		for (const auto& [name, value] : response.Headers)
			headers += name + "=" + value + ";";
		EXPECT_EQ(headers, c.Headers);
		EXPECT_EQ(response.Body, c.Body);
	}
}

// A HEAD answer keeps the node's Content-Length when it is a plain number, every spelling of it the
// same; it is never one of the headers, and other answers keep none.
TEST(HubHTTP, KeepsTheLengthOfAHeadAnswer)
{
	struct Case
	{
		const char* Headers;
		bool bHead;
		std::optional<uint64_t> Length;
	};
	// JSON treats "Content-Length" and "content-length" as two members, but they are one header:
	// 12 and 12 agree and are kept, while 12 and 13, or 12 and "x", leave no length. The
	// sixteen-digit value would fit in uint64_t and is still refused, so the accepted range is
	// narrower than the type.
	const Case cases[] = {
	    {R"({"Content-Length":"2097152","ETag":"x"})", true, 2097152},
	    {R"({"content-length":"0"})", true, 0},
	    {R"({"Content-Length":"2097152"})", false, std::nullopt},
	    {R"({"Content-Length":"12","content-length":"12"})", true, 12},
	    {R"({"Content-Length":"12","content-length":"13"})", true, std::nullopt},
	    {R"({"Content-Length":"12","content-length":"x"})", true, std::nullopt},
	    {R"({"Content-Length":" 12"})", true, std::nullopt},
	    {R"({"Content-Length":"-1"})", true, std::nullopt},
	    {R"({"Content-Length":"12, 12"})", true, std::nullopt},
	    {R"({"Content-Length":"9999999999999999"})", true, std::nullopt},
	    {R"({"Content-Length":""})", true, std::nullopt},
	    {R"({})", true, std::nullopt},
	};
	for (const auto& c : cases)
	{
		SCOPED_TRACE(std::string(c.Headers) + (c.bHead ? " HEAD" : " GET"));
		serverhub::ForwardedResponse response;
		std::string error;
		// An unusable length only drops the length; the answer itself must still be read, whatever
		// the row.
		ASSERT_TRUE(serverhub::ReadNodeAnswer(Parse(std::string(R"({"statusCode":200,"headers":)") + c.Headers + "}"),
		                                      c.bHead, response, error))
		    << error;
		EXPECT_EQ(response.HeadLength, c.Length);
		EXPECT_EQ(response.Body, "");
		for (const auto& [name, value] : response.Headers)
			EXPECT_NE(name, "Content-Length");
		// The loop above knows just one spelling, so the count also catches a "content-length"
		// that slipped through. Only the row with an ETag may keep a header.
		EXPECT_EQ(response.Headers.size(), std::string(c.Headers).find("ETag") != std::string::npos ? 1u : 0u);
	}
}
