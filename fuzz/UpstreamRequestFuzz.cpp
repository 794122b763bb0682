// The hub's "http" request (JSON text, read as the node protocol reads it) through the agent's
// building of the upstream request. The request is untrusted: whatever it holds, the request the
// upstream reads must be exactly one, with the hub's method, a head of the agent's making (one line
// per field, no framing but the agent's own length, the upstream's Host) and the hub's body, whole
// (unpacked when it says it is packed).

#include "nodeagent/UpstreamRequest.h"

#include "serverhub/ServerHubUtils.h"

#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/write.hpp>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <iterator>
#include <sstream>
#include <stdexcept>
#include <string>

namespace
{
namespace http = boost::beast::http;

void Check(bool bCondition)
{
	if (!bCondition)
		std::abort();
}

std::string Trimmed(std::string text)
{
	text.erase(0, text.find_first_not_of(" \t"));
	text.erase(text.find_last_not_of(" \t") + 1);
	return text;
}

void CheckRequest(const Json::Value& data, const nodeagent::UpstreamRequest& built)
{
	const Json::Value& body = data["body"];
	std::string expected = body.isString() ? body.asString() : std::string();
	if (data["utf8"].isBool() && !data["utf8"].asBool())
		expected = serverhub::UTF8ToBin(expected);
	Check(built.body() == expected);
	Check(built.method_string() == data["method"].asString());

	std::ostringstream out;
	out << built;
	const std::string text = out.str();
	const size_t headEnd = text.find("\r\n\r\n");
	Check(headEnd != std::string::npos);
	// One line per field after the request line, and no line end elsewhere.
	size_t lines = 0;
	for (size_t at = 0; at < headEnd; ++at)
	{
		if (text[at] == '\r')
		{
			Check(text[at + 1] == '\n');
			++lines;
			++at;
		}
		else
			Check(text[at] != '\n');
	}
	const auto fields = static_cast<size_t>(std::distance(built.begin(), built.end()));
	Check(lines == fields);

	http::request_parser<http::string_body> parser;
	parser.eager(true);
	parser.body_limit(text.size());
	boost::beast::error_code ec;
	const size_t used = parser.put(boost::asio::buffer(text), ec);
	Check(!ec && parser.is_done() && used == text.size());
	const auto& read = parser.get();
	Check(read.method_string() == built.method_string() && read.target() == built.target());
	Check(static_cast<size_t>(std::distance(read.begin(), read.end())) == fields);
	auto sent = built.begin();
	for (const auto& field : read)
	{
		Check(field.name_string() == sent->name_string() && field.value() == Trimmed(std::string(sent->value())));
		++sent;
	}
	Check(read.count(http::field::transfer_encoding) == 0 && read.count(http::field::content_length) <= 1);
	Check(read[http::field::host] == "127.0.0.1:8080");
	Check(read.body() == expected);
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
	Json::Value request;
	try
	{
		if (!Json::Reader().parse(std::string(reinterpret_cast<const char*>(data), size), request))
			return 0;
	}
	catch (const Json::Exception&)
	{
		// Past the reader's nesting limit: the node protocol drops the message.
		return 0;
	}
	nodeagent::UpstreamSettings settings;
	settings.Port = 8080;
	settings.BasePath = "/app";
	nodeagent::UpstreamRequest built;
	std::string error;
	bool bBuilt = false;
	try
	{
		bBuilt = nodeagent::BuildUpstreamRequest(settings, request, built, error);
	}
	catch (const std::length_error&)
	{
		// Beast's bound on a field's length: the agent answers 400.
		return 0;
	}
	if (!bBuilt)
	{
		Check(!error.empty());
		return 0;
	}
	CheckRequest(request, built);
	return 0;
}
