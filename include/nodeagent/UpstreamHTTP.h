#pragma once
// The node agent's side of the hub's "http" requests: each one is sent on to a local upstream HTTP
// server, on a kept-alive connection when one is idle, and the upstream's response comes back as
// the answer payload the hub turns into its HTTP response.

#include <json/json.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace boost::asio
{
class io_context;
} // namespace boost::asio

namespace nodeagent
{
struct UpstreamSettings
{
	// Name or address of the upstream server.
	std::string Host = "127.0.0.1";
	uint16_t Port = 80;
	// Put in front of the request's "uri".
	std::string BasePath = "/";
	// From the start of a request to the upstream's complete answer.
	unsigned TimeoutMs = 5000;
	// Above this the upstream's answer is refused rather than buffered.
	size_t MaxBodySize = 8 * 1024 * 1024;
	size_t MaxHeaderSize = 64 * 1024;
};

class UpstreamHTTP
{
public:
	// Called once with the answer payload: "statusCode", "statusMsg", "headers", "body", "utf8".
	using AnswerHandler = std::function<void(Json::Value answer)>;

	explicit UpstreamHTTP(UpstreamSettings settings);
	~UpstreamHTTP();

	const UpstreamSettings& Settings() const { return mSettings; }

	// Sends the "http" request's data ("method", "uri", "headers", "body" and, for a packed body,
	// "utf8": false) to the upstream with the I/O of ioc. The handler runs on one of ioc's threads;
	// every failure, the upstream's or the request's, is an answer too (4xx or 5xx with a plain text
	// body), never an exception.
	void AsyncForward(boost::asio::io_context& ioc, const Json::Value& request, AnswerHandler handler) const;

	// The same on a private I/O context, blocking until the answer.
	Json::Value Forward(const Json::Value& request) const;

	// An answer payload of the agent's own: status, reason and a plain text body.
	static Json::Value ErrorAnswer(int status, const std::string& reason, const std::string& text);

	// Connections kept open for the next requests (at most 32, for at most 30 s each).
	size_t IdleConnections() const;

	class ConnectionPool;

private:
	UpstreamSettings mSettings;
	// Shared with the requests under way, which may outlive this object.
	std::shared_ptr<ConnectionPool> mPool;
};
} // namespace nodeagent
