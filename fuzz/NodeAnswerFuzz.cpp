// A node's answer to "http" (JSON text, read as the node protocol reads it) through the hub's
// reading of it, and the response it gives set on a websocketpp response as the hub sets it. The
// answer is untrusted: whatever it holds, the response head must keep its lines (no header or status
// line of the node's making), carry no framing header of the node's, and the body must be the
// node's, whole.

#include "serverhub/HubHTTP.h"

// response.hpp uses lib:: without including it.
#include <websocketpp/common/memory.hpp>
#include <websocketpp/http/response.hpp>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

namespace
{
namespace http = websocketpp::http;

void Check(bool bCondition)
{
	if (!bCondition)
		std::abort();
}

bool HasControls(const std::string& text)
{
	return serverhub::WithoutControls(text) != text;
}

// The response as the hub's connection would send it.
std::string RawResponse(const serverhub::ForwardedResponse& answer, http::parser::response& response)
{
	response.set_version("HTTP/1.1");
	response.replace_header("Connection", "close");
	const auto code = static_cast<http::status_code::value>(answer.Status);
	if (answer.Reason.empty())
		response.set_status(code);
	else
		response.set_status(code, answer.Reason);
	// Names are tokens: websocketpp throws for any other, and nothing may throw here.
	for (const auto& [name, value] : answer.Headers)
		response.append_header(name, value);
	response.set_body(answer.Body);
	return response.raw();
}

void CheckResponse(const serverhub::ForwardedResponse& answer)
{
	Check(answer.Status >= 200 && answer.Status <= 511 && !HasControls(answer.Reason));
	const websocketpp::utility::ci_less less;
	for (const auto& [name, value] : answer.Headers)
	{
		Check(!HasControls(name) && !HasControls(value));
		for (const std::string framing : {"Content-Length", "Transfer-Encoding", "Connection", "Upgrade", "Keep-Alive"})
			Check(less(name, framing) || less(framing, name));
	}

	http::parser::response sent;
	const std::string raw = RawResponse(answer, sent);
	const size_t headEnd = raw.find("\r\n\r\n");
	Check(headEnd != std::string::npos);
	// One line per header after the status line, and no line end elsewhere.
	size_t lines = 0;
	for (size_t at = 0; at < headEnd; ++at)
	{
		if (raw[at] == '\r')
		{
			Check(raw[at + 1] == '\n');
			++lines;
			++at;
		}
		else
			Check(raw[at] != '\n');
	}
	Check(lines == sent.get_headers().size());

	http::parser::response read;
	Check(read.consume(raw.data(), raw.size()) == raw.size());
	Check(read.get_status_code() == sent.get_status_code() && read.get_status_msg() == sent.get_status_msg());
	Check(read.get_headers().size() == sent.get_headers().size());
	for (const auto& [name, value] : sent.get_headers())
		Check(read.get_header(name) == http::parser::strip_lws(value));
	Check(read.get_header("Connection") == "close");
	Check(read.get_body() == answer.Body);
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
	Json::Value answer;
	try
	{
		if (!Json::Reader().parse(std::string(reinterpret_cast<const char*>(data), size), answer))
			return 0;
	}
	catch (const Json::Exception&)
	{
		// Past the reader's nesting limit: the node protocol drops the message.
		return 0;
	}
	// As the answer to a GET and to a HEAD: only the latter may keep a length.
	for (const bool bHead : {false, true})
	{
		serverhub::ForwardedResponse response;
		response.Reason = "untouched";
		std::string error;
		if (!serverhub::ReadNodeAnswer(answer, bHead, response, error))
		{
			Check(!error.empty() && response.Status == 500 && response.Reason == "untouched" &&
			      response.Headers.empty() && response.Body.empty() && !response.HeadLength);
			continue;
		}
		Check(bHead || !response.HeadLength);
		CheckResponse(response);
	}
	return 0;
}
