#pragma once
// What the agent sends its HTTP upstream for the hub's "http" request: a pure function of the
// request's data and the upstream's settings, which the forwarding and the fuzz target both call.
// Pulls in Beast's message types.

#include "nodeagent/UpstreamHTTP.h"

#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <json/json.h>

#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace nodeagent
{
using UpstreamRequest = boost::beast::http::request<boost::beast::http::string_body>;

// The upstream request for the hub's request data ("method", "uri", "headers", "body" and, for a
// packed body, "utf8": false); false with the reason in error when there is none. The hub's framing
// (Content-Length, Transfer-Encoding) is dropped: the body is the whole decoded body, and its length
// is written anew. Throws only what Beast throws for a field it cannot take.
bool BuildUpstreamRequest(const UpstreamSettings& settings, const Json::Value& data, UpstreamRequest& out,
                          std::string& error);

// The upstream's target for a request's "uri": base and uri joined by exactly one slash, "/" for
// both empty.
std::string JoinTarget(const std::string& base, const std::string& uri);

// Whether text is what BinToUTF8 can give: bytes below 0x80 and a length other than 8k + 1.
bool IsPacked(const std::string& text);

// The lowercase header names listed in Connection values: hop-by-hop for that message.
std::set<std::string> NamedInConnection(const std::vector<std::string>& values);
// A hop-by-hop header of a message whose Connection values named named.
bool IsHopByHop(std::string_view name, const std::set<std::string>& named);
} // namespace nodeagent
