#pragma once
// One HTTP request that the TLS server read and the answer it owes: what an HTTP handler sees.
//
// The handler runs on the connection's strand and may answer at once (set the status, headers and
// body and return) or defer: call Defer() and later Respond() from any thread. Answers leave in the
// order of the requests, whatever order they are completed in. When the connection ends before a
// deferred answer was sent, the close handler runs on the strand, and later answers are dropped.
//
// The answer's setters and getters belong to the strand: inside the handler, inside a Respond()
// fill, or inside the close handler. The request's getters may be called anywhere: it does not
// change once read.

#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace wsdetail
{
class TLSSession;
}

// The client certificate a peer presented in its TLS handshake, if any. The handshake never fails
// for it: whether it verified against the server's CA file is for the routes that care to decide.
struct PeerIdentity
{
	bool bPresented = false;
	bool bVerified = false;
	// The certificate's subject, RFC 2253 ("CN=node-a,O=Example"); empty when none was presented.
	std::string Subject;
};

class HTTPExchange : public std::enable_shared_from_this<HTTPExchange>
{
public:
	using Request = boost::beast::http::request<boost::beast::http::string_body>;
	using Strand = boost::asio::strand<boost::asio::io_context::executor_type>;
	// Header names and values in the order received; a name sent more than once is one entry with
	// the values joined by ", ", under the first spelling of the name.
	using HeaderList = std::vector<std::pair<std::string, std::string>>;

	HTTPExchange(std::weak_ptr<wsdetail::TLSSession> session, Strand strand, Request request, std::string remote,
	             PeerIdentity peer = {});

	const Request& GetRequest() const { return mRequest; }
	std::string_view Method() const;
	std::string_view Target() const;
	const std::string& Body() const { return mRequest.body(); }
	const HeaderList& Headers() const { return mHeaders; }
	// The value of header name (any case), joined as in Headers(); empty when absent.
	std::string_view Header(std::string_view name) const;
	// The address and port of the peer, "address:port".
	const std::string& Remote() const { return mRemote; }
	const PeerIdentity& Peer() const { return mPeer; }
	const Strand& GetStrand() const { return mStrand; }

	// The answer; 200 with an empty body unless set. An empty reason takes the code's usual phrase.
	void SetStatus(unsigned code, std::string reason = {});
	unsigned Status() const { return mStatus; }
	const std::string& Reason() const { return mReason; }
	void AppendHeader(std::string name, std::string value);
	const HeaderList& AnswerHeaders() const { return mAnswerHeaders; }
	void SetBody(std::string body) { mBody = std::move(body); }
	std::string& AnswerBody() { return mBody; }
	// For a HEAD request: the Content-Length of the body a GET would get, announced in place of the
	// empty body's; other requests ignore it.
	void SetHeadLength(uint64_t length) { mHeadLength = length; }
	const std::optional<uint64_t>& HeadLength() const { return mHeadLength; }

	// Inside the handler: the answer comes later, through Respond.
	void Defer() { bDeferred = true; }
	bool IsDeferred() const { return bDeferred; }
	// Any thread: runs fill on the strand and sends the answer; nothing once it was sent or the
	// connection has ended. False when the connection is already gone.
	bool Respond(std::function<void(HTTPExchange&)> fill);
	// Inside the handler: runs on the strand when the connection ends before the answer was sent.
	void SetCloseHandler(std::function<void()> handler) { mCloseHandler = std::move(handler); }

	// ---- for the session ----
	bool IsReady() const { return bReady; }
	void MarkReady() { bReady = true; }
	bool IsSent() const { return bSent; }
	void MarkSent() { bSent = true; }
	// The connection ended first: runs the close handler once.
	void ConnectionEnded();

private:
	std::weak_ptr<wsdetail::TLSSession> mSession;
	Strand mStrand;
	Request mRequest;
	HeaderList mHeaders;
	std::string mRemote;
	PeerIdentity mPeer;
	unsigned mStatus = 200;
	std::string mReason;
	HeaderList mAnswerHeaders;
	std::string mBody;
	std::optional<uint64_t> mHeadLength;
	std::function<void()> mCloseHandler;
	bool bDeferred = false;
	bool bReady = false;
	bool bSent = false;
};

using HTTPExchangePtr = std::shared_ptr<HTTPExchange>;
