/*
 * Turns HTTP requests into the JSON messages a node link carries, and a node's JSON answers back
 * into HTTP responses. RouteOf picks a route from the path; a request for a node then has to pass
 * CheckForwardable and CheckBody before ForwardedRequestData builds its message, because that
 * message can hold only UTF-8 text and the builder checks nothing itself. ReadNodeAnswer goes the
 * other way and checks each part of the answer it uses. The functions share no state, so the order
 * of calls is up to the caller.
 */
#include "serverhub/HubHTTP.h"

#include "common/HTTPRules.h"
#include "common/KelUtils.h"
#include "serverhub/ServerHubUtils.h"

#include <algorithm>
#include <optional>

namespace
{
constexpr int MaxSendableStatus = 511;
// Longest header name a refusal's reason shows.
constexpr size_t MaxNameShown = 64;

// The packing of body, when it must go packed or is shorter so as JSON text: the packing keeps
// each byte's top seven bits, so it shortens text past ASCII (six bytes of escape for two or three
// bytes), and never control characters or quotes.
std::optional<std::string> PackedForJSON(const std::string& body)
{
	// JSON text must be UTF-8, so any other body has no plain form and goes packed whatever its
	// size.
	if (!serverhub::IsValidUTF8(body))
		return serverhub::BinToUTF8(body);
	// 700 bytes of ASCII without escapes stay plain, since packing needs about 800; 350 two-byte
	// characters take about 2100 bytes as escapes, so for them packing is tried.
	const uint64_t escaped = serverhub::JsonStringSize(body);
	// A packing is never shorter as JSON than its own length.
	if (escaped <= serverhub::PackedSize(body.size()))
		return std::nullopt;
	std::string packed = serverhub::BinToUTF8(body);
	if (serverhub::JsonStringSize(packed) < escaped)
		return packed;
	return std::nullopt;
}
} // namespace

std::vector<std::string> serverhub::PathPieces(const std::string& resource)
{
	return kelutils::Split(resource.substr(0, resource.find('?')), "/", true);
}

// The metrics and status routes must be the whole path, so /metrics/x keeps the default route,
// while /reg, /list and /nodes take further pieces. A query does not count: /metrics?x=1 is still
// metrics.
serverhub::HTTPRoute serverhub::RouteOf(const std::string& resource)
{
	HTTPRoute route;
	route.Pieces = PathPieces(resource);
	if (route.Pieces.empty())
		return route;
	const std::string& first = route.Pieces.front();
	if (first == "reg")
		route.Route = EHTTPRoute::Registration;
	else if (first == "list")
		route.Route = EHTTPRoute::Listing;
	else if (first == "nodes")
		route.Route = EHTTPRoute::Forward;
	else if (first == "metrics" && route.Pieces.size() == 1)
		route.Route = EHTTPRoute::Metrics;
	else if (first == "status" && route.Pieces.size() == 1)
		route.Route = EHTTPRoute::Status;
	else if (first == "status.json" && route.Pieces.size() == 1)
		route.Route = EHTTPRoute::StatusData;
	return route;
}

serverhub::HTTPStatus serverhub::CheckForwardable(const std::vector<std::string>& pieces, std::string_view target,
                                                  const HeaderViews& headers)
{
	if (pieces.size() < 3)
		return {400, "Missing node or subnode ID"};
	if (!IsValidUTF8(target))
		return {400, "Request target is not valid UTF-8"};
	for (const auto& [name, value] : headers)
	{
		if (!IsValidUTF8(name))
			return {400, "A header name is not valid UTF-8"};
		if (!IsValidUTF8(value))
			// Shown only when it is a token: nothing that could break the status line.
			return {400, httprules::IsToken(name) && name.size() <= MaxNameShown
			                 ? "Header " + std::string(name) + " is not valid UTF-8"
			                 : std::string("A header value is not valid UTF-8")};
	}
	// Refused whatever its value: 411 asks the client to state the body's length instead.
	if (std::any_of(headers.begin(), headers.end(),
	                [](const auto& header) { return kelutils::EqualsNoCase(header.first, "Transfer-Encoding"); }))
		return {411, ""};
	return {};
}

// A node without packing gets the body as a plain JSON string, so bytes that are not UTF-8 cannot
// reach it; for a packing node ForwardedRequestData packs them.
serverhub::HTTPStatus serverhub::CheckBody(std::string_view body, bool bPackedNode)
{
	if (!bPackedNode && !IsValidUTF8(body))
		return {415, ""};
	return {};
}

Json::Value serverhub::ForwardedRequestData(const std::string& target, const std::string& resource,
                                            const std::string& method, const HeaderViews& headers,
                                            const std::string& body, bool bPackedNode)
{
	Json::Value data(Json::objectValue);
	data["target"] = target;
	data["uri"] = SubnodeURI(resource);
	if (!headers.empty())
	{
		Json::Value& members = data["headers"];
		for (const auto& [name, value] : headers)
			members[std::string(name)] = std::string(value);
	}
	data["method"] = method;
	std::optional<std::string> packed;
	if (bPackedNode)
		packed = PackedForJSON(body);
	data["body"] = packed ? std::move(*packed) : body;
	// Moving the text out leaves the optional engaged, so !packed still tells whether the body
	// went plain.
	if (bPackedNode)
		data["utf8"] = !packed;
	return data;
}

// Dropping CR and LF keeps a node's text from starting a new header line: "a\r\nb" becomes "ab".
std::string serverhub::WithoutControls(const std::string& text)
{
	std::string out;
	out.reserve(text.size());
	for (const char c : text)
	{
		// Without the cast a signed char would make bytes from 0x80 up negative, and UTF-8 text
		// would be dropped with the controls.
		const auto u = static_cast<unsigned char>(c);
		if (u >= 0x20 && u != 0x7F)
			out += c;
	}
	return out;
}

// Writes out only on success; on failure error says why and out keeps its old content.
bool serverhub::ReadNodeAnswer(const Json::Value& answer, bool bHead, ForwardedResponse& out, std::string& error)
{
	if (!answer.isObject())
	{
		error = "the answer is not an object";
		return false;
	}
	const Json::Value& code = answer["statusCode"];
	// The type test refuses 200.0, which isInt alone would accept; isInt in turn refuses numbers
	// too large for asInt.
	if ((code.type() != Json::intValue && code.type() != Json::uintValue) || !code.isInt() || code.asInt() < 200 ||
	    code.asInt() > 599)
	{
		error = "\"statusCode\" is not an integer from 200 to 599";
		return false;
	}
	// 511 is the highest status with a registered meaning; nodes have always been held to it.
	if (code.asInt() > MaxSendableStatus)
	{
		error = "\"statusCode\" " + std::to_string(code.asInt()) + " is above " + std::to_string(MaxSendableStatus) +
		        ", the highest status the hub can send";
		return false;
	}
	const Json::Value& headers = answer["headers"];
	if (!headers.isNull() && !headers.isObject())
	{
		error = "\"headers\" is not an object";
		return false;
	}
	const Json::Value& body = answer["body"];
	if (!body.isNull() && !body.isString())
	{
		error = "\"body\" is not a string";
		return false;
	}
	ForwardedResponse response;
	response.Status = code.asInt();
	if (answer["statusMsg"].isString())
		response.Reason = WithoutControls(answer["statusMsg"].asString());
	bool bLengthValid = true;
	for (const std::string& name : headers.getMemberNames())
	{
		if (!headers[name].isString())
		{
			error = "the value of header \"" + name + "\" is not a string";
			return false;
		}
		if (bHead && kelutils::EqualsNoCase(name, "Content-Length"))
		{
			// Used only when every spelling of it says the same number.
			const auto length = httprules::ContentLengthValue(headers[name].asString());
			bLengthValid = bLengthValid && length && (!response.HeadLength || *response.HeadLength == *length);
			response.HeadLength = length;
		}
		if (httprules::IsToken(name) && httprules::HeaderKind(name) == 0)
			response.Headers.emplace_back(name, WithoutControls(headers[name].asString()));
	}
	// The flag is needed besides the value: after "abc", a second spelling with 5 leaves
	// HeadLength at 5.
	if (!bLengthValid)
		response.HeadLength.reset();
	const std::string text = body.isString() ? body.asString() : std::string();
	// A missing "utf8" counts as false, so such a body has to be packed.
	if (answer["utf8"].isBool() && answer["utf8"].asBool())
		response.Body = text;
	else if (IsPackedText(text))
		response.Body = UTF8ToBin(text);
	else
	{
		error = "\"body\" is not a packed body";
		return false;
	}
	out = std::move(response);
	return true;
}
