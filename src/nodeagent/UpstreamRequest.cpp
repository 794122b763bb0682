/*
 * Turns a JSON description of a client's request into a Beast HTTP/1.1 request for the configured
 * upstream. BuildUpstreamRequest checks the JSON field by field, joins the target to the base
 * path, drops the headers that must not travel further, and unpacks the body if it came packed.
 * The first bad field ends the work with a message in error. The result is built in a local
 * request, so out changes only on success.
 */
#include "nodeagent/UpstreamRequest.h"

#include "common/HTTPRules.h"
#include "common/KelUtils.h"
#include "serverhub/ServerHubUtils.h"

#include <boost/beast/http/field.hpp>

#include <algorithm>
#include <utility>

namespace nodeagent
{
namespace
{
namespace http = boost::beast::http;

// CR, LF and the other controls would end or split a line of the message head.
bool HasControls(const std::string& text)
{
	return std::any_of(text.begin(), text.end(),
	                   [](char c)
	                   {
		                   // Where char is signed, bytes from 0x80 up are negative and would pass
		                   // for controls without the cast.
		                   const auto u = static_cast<unsigned char>(c);
		                   return (u < 0x20 && u != '\t') || u == 0x7F;
	                   });
}

// Settings.Host has to come without brackets: "::1" with port 8080 gives "[::1]:8080". Port 80 is
// the default for http and is left out.
std::string HostField(const UpstreamSettings& settings)
{
	const bool bIPv6 = settings.Host.find(':') != std::string::npos;
	std::string host = bIPv6 ? "[" + settings.Host + "]" : settings.Host;
	if (settings.Port != 80)
		host += ":" + std::to_string(settings.Port);
	return host;
}
} // namespace

// Puts one slash at the seam: "/api" and "v1", or "api/" and "/v1", both give "/api/v1". An empty
// uri gives the base alone, and an empty base gives "/".
std::string JoinTarget(const std::string& base, const std::string& uri)
{
	std::string target = base;
	if (target.empty() || target.front() != '/')
		target.insert(target.begin(), '/');
	if (uri.empty())
		return target;
	const bool bBaseSlash = target.back() == '/';
	const bool bURISlash = uri.front() == '/';
	if (bBaseSlash && bURISlash)
		return target + uri.substr(1);
	if (!bBaseSlash && !bURISlash)
		return target + "/" + uri;
	return target + uri;
}

// With seven bits to a character, eight characters make seven bytes, and a single one left over is
// too short for a byte. So lengths 8 and 10 pass and 9 does not; empty text passes.
bool IsPacked(const std::string& text)
{
	return text.size() % 8 != 1 &&
	       std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// Splits each value at its commas, so "close, X-Foo" gives "close" and "x-foo". The names are in
// lower case because IsHopByHop looks them up that way.
std::set<std::string> NamedInConnection(const std::vector<std::string>& values)
{
	std::set<std::string> names;
	for (const std::string& value : values)
	{
		size_t start = 0;
		// After the last piece start is size + 1, which ends the loop. An empty value still makes
		// one pass and yields an empty piece, which is dropped.
		while (start <= value.size())
		{
			size_t end = value.find(',', start);
			if (end == std::string::npos)
				end = value.size();
			std::string name = value.substr(start, end - start);
			name.erase(0, name.find_first_not_of(" \t"));
			name.erase(name.find_last_not_of(" \t") + 1);
			if (!name.empty())
				names.insert(kelutils::LowerCase(name));
			start = end + 1;
		}
	}
	return names;
}

bool IsHopByHop(std::string_view name, const std::set<std::string>& named)
{
	return httprules::IsHopByHop(name) || named.count(kelutils::LowerCase(name)) != 0;
}

bool BuildUpstreamRequest(const UpstreamSettings& settings, const Json::Value& data, UpstreamRequest& out,
                          std::string& error)
{
	if (!data.isObject())
	{
		error = "the request is not an object";
		return false;
	}
	// A missing member reads as null here, so a request without a method fails the string test.
	const Json::Value& method = data["method"];
	if (!method.isString() || !httprules::IsToken(method.asString()))
	{
		error = "\"method\" is not an HTTP method";
		return false;
	}
	// A tunnel is no request for a path.
	if (method.asString() == "CONNECT")
	{
		error = "CONNECT cannot be forwarded";
		return false;
	}
	const Json::Value& uri = data["uri"];
	// A tab too would split the request line for some readers.
	if (!uri.isNull() &&
	    (!uri.isString() || HasControls(uri.asString()) || uri.asString().find_first_of(" \t") != std::string::npos))
	{
		error = "\"uri\" is not a request target";
		return false;
	}
	const Json::Value& headers = data["headers"];
	if (!headers.isNull() && !headers.isObject())
	{
		error = "\"headers\" is not an object";
		return false;
	}
	const Json::Value& body = data["body"];
	if (!body.isNull() && !body.isString())
	{
		error = "\"body\" is not a string";
		return false;
	}
	UpstreamRequest request;
	request.version(11);
	request.method_string(method.asString());
	request.target(JoinTarget(settings.BasePath, uri.isString() ? uri.asString() : std::string()));
	std::vector<std::string> connection;
	// A separate pass, since a header named by Connection may come before it in the object. Null
	// headers have no member names, so both loops are skipped.
	for (const std::string& name : headers.getMemberNames())
		if (kelutils::EqualsNoCase(name, "Connection") && headers[name].isString())
			connection.push_back(headers[name].asString());
	const std::set<std::string> named = NamedInConnection(connection);
	for (const std::string& name : headers.getMemberNames())
	{
		const Json::Value& value = headers[name];
		// Checked before the filter below, so a malformed header fails the request even if it
		// would have been dropped.
		if (!value.isString() || !httprules::IsToken(name) || HasControls(value.asString()))
		{
			error = "header \"" + name + "\" cannot be sent";
			return false;
		}
		// Framing is Beast's to write, Host names the upstream, and the hub has answered Expect.
		if (!IsHopByHop(name, named) && !httprules::IsFraming(name) && !kelutils::EqualsNoCase(name, "Host") &&
		    !kelutils::EqualsNoCase(name, "Expect"))
			request.insert(name, value.asString());
	}
	request.set(http::field::host, HostField(settings));
	request.keep_alive(true);
	const std::string text = body.isString() ? body.asString() : std::string();
	// The hub sends the body as received; a packed one says so.
	if (data["utf8"].isBool() && !data["utf8"].asBool())
	{
		// Only an explicit false in "utf8" leads here; if it is missing or no boolean, the body
		// goes out unchanged. The test has to come before the decoding.
		if (!IsPacked(text))
		{
			error = "\"body\" is not a packed body";
			return false;
		}
		request.body() = serverhub::UTF8ToBin(text);
	}
	else
		request.body() = text;
	// Derives the length header from the body, so it must follow the last change to the body.
	request.prepare_payload();
	out = std::move(request);
	return true;
}
} // namespace nodeagent
