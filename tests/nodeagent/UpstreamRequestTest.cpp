// The upstream request built for the hub's "http" request: its body reaches the upstream byte for
// byte, whatever framing the hub's request had, and the request reads back as exactly one.

#include "nodeagent/UpstreamRequest.h"

#include "serverhub/ServerHubUtils.h"

#include "TestBytes.h"
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/write.hpp>

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

namespace
{
using testsupport::EveryByteThenRandom;
namespace http = boost::beast::http;
using nodeagent::UpstreamRequest;

// The request as written to the upstream, read back by a parser as the upstream would read it;
// fails the test unless the text is exactly one whole request.
UpstreamRequest ReadBack(const UpstreamRequest& request)
{
	std::ostringstream out;
	out << request;
	const std::string text = out.str();
	http::request_parser<http::string_body> parser;
	parser.eager(true);
	parser.body_limit(text.size());
	boost::beast::error_code ec;
	const size_t used = parser.put(boost::asio::buffer(text), ec);
	EXPECT_FALSE(ec) << ec.message();
	EXPECT_TRUE(parser.is_done());
	EXPECT_EQ(used, text.size());
	return parser.release();
}

TEST(UpstreamRequest, BodiesReachTheUpstreamWholeWhateverTheHubsFraming)
{
	const std::vector<std::pair<const char*, std::string>> bodies = {
	    {"every byte value", EveryByteThenRandom(256)},
	    {"empty", ""},
	    {"one byte 0xff", "\xff"},
	    {"one block", EveryByteThenRandom(7)},
	    {"8 bytes", EveryByteThenRandom(8)},
	    {"3 MiB random", EveryByteThenRandom(3 * 1024 * 1024)}};
	// The hub's own request's framing, which the decoded body no longer has.
	const std::vector<std::pair<const char*, const char*>> framings = {
	    {"none", "{}"},
	    {"a wrong length", R"({"Content-Length": "3"})"},
	    {"chunked", R"({"Transfer-Encoding": "chunked"})"},
	    {"both", R"({"content-length": "99999999", "TRANSFER-ENCODING": "gzip, chunked", "X-Kept": "1"})"},
	};
	nodeagent::UpstreamSettings settings;
	settings.Port = 8080;
	for (const auto& [bodyLabel, body] : bodies)
		for (const auto& [framingLabel, headers] : framings)
			for (const bool bPacked : {true, false})
			{
				SCOPED_TRACE(std::string(bodyLabel) + ", " + framingLabel + (bPacked ? ", packed" : ", as text"));
				// A body that is not UTF-8 travels packed; the agent takes an unpacked one as it is.
				Json::Value data(Json::objectValue);
				data["method"] = "POST";
				data["uri"] = "/sink";
				ASSERT_TRUE(Json::Reader().parse(headers, data["headers"]));
				data["body"] = bPacked ? serverhub::BinToUTF8(body) : body;
				if (bPacked)
					data["utf8"] = false;
				UpstreamRequest request;
				std::string error;
				ASSERT_TRUE(nodeagent::BuildUpstreamRequest(settings, data, request, error)) << error;
				EXPECT_TRUE(request.body() == body);
				const UpstreamRequest read = ReadBack(request);
				EXPECT_EQ(read.method_string(), "POST");
				EXPECT_EQ(read.target(), "/sink");
				EXPECT_EQ(read[http::field::content_length], std::to_string(body.size()));
				EXPECT_EQ(read.count(http::field::content_length), 1u);
				EXPECT_EQ(read.count(http::field::transfer_encoding), 0u);
				EXPECT_EQ(read[http::field::host], "127.0.0.1:8080");
				EXPECT_EQ(read.count("X-Kept"), std::string(framingLabel) == "both" ? 1u : 0u);
				EXPECT_EQ(read.body().size(), body.size());
				EXPECT_TRUE(read.body() == body);
			}
}
TEST(UpstreamRequest, JoinsTargetWithOneSlash)
{
	const struct
	{
		const char* Base;
		const char* URI;
		const char* Target;
	} cases[] = {
	    {"/", "", "/"},
	    {"", "", "/"},
	    {"/", "a?x=1", "/a?x=1"},
	    {"/", "/a", "/a"},
	    {"/app", "a", "/app/a"},
	    {"/app/", "a", "/app/a"},
	    {"/app/", "/a", "/app/a"},
	    {"/app", "/a", "/app/a"},
	    {"app", "a/b", "/app/a/b"},
	    {"/app", "", "/app"},
	};
	for (const auto& c : cases)
		EXPECT_EQ(nodeagent::JoinTarget(c.Base, c.URI), c.Target) << c.Base << " + " << c.URI;
}
} // namespace
