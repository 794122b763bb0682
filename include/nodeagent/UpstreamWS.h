#pragma once
// The agent's WebSocket connections to its local upstream: one per hub client, keyed by the
// client's UID, all on the agent's I/O context. Handlers run on that context's thread.

#include <cstddef>
#include <functional>
#include <memory>
#include <string>

namespace boost::asio
{
class io_context;
} // namespace boost::asio

namespace nodeagent
{
class UpstreamWS
{
public:
	// (true, "") once open; (false, reason) when it could not open.
	using OpenHandler = std::function<void(bool, const std::string&)>;
	// (uid, payload, whether it came as a binary frame) for each upstream message.
	using MessageHandler = std::function<void(const std::string&, const std::string&, bool)>;

	// baseURL: "ws://host:port[/path]"; each client's "uri" is joined to it. An upstream message over
	// maxMessageSize closes its connection (1009): the link could not carry it.
	UpstreamWS(boost::asio::io_context& ioc, std::string baseURL, size_t maxConnections, size_t maxMessageSize,
	           MessageHandler onMessage);
	~UpstreamWS();

	// Starts a connection for uid; refused at once (handler on the I/O thread) past maxConnections,
	// for a uid already present or for a URL that cannot be used.
	void Open(const std::string& uid, const std::string& uri, OpenHandler handler);
	// Frames held back per connection until it opens; more are refused.
	static constexpr size_t MaxPending = 64;

	// Sends one frame, binary or text, to uid's upstream (held back while it opens, with its opcode);
	// false when there is none or too much is held back.
	bool Send(const std::string& uid, const std::string& payload, bool bBinary);
	// Closes uid's connection, if any.
	void Close(const std::string& uid);
	// Closes every connection (the link they belonged to has gone).
	void CloseAll();
	size_t Count() const;

	// base and uri joined by exactly one slash; base alone for an empty uri.
	static std::string JoinURL(const std::string& base, const std::string& uri);

private:
	struct Impl;
	std::shared_ptr<Impl> mImpl;
};
} // namespace nodeagent
