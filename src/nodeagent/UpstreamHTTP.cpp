// Flow of one forwarded request, all on one strand of the caller's io_context: the request is built
// and checked first (a bad one is answered 400 at once); then an idle kept-alive connection is taken
// from the pool, or resolve and connect; write, read. A single deadline timer covers the whole
// exchange: when it fires it closes the socket, and the pending operation ends with
// operation_aborted, which is answered 504. Finish runs at most once; the session lives as long as
// a handler holds it. A connection whose answer was read whole and may be kept goes back to the
// pool.
//
// Only requests that may be repeated (GET, HEAD, OPTIONS, PUT, DELETE) use a kept connection: the
// upstream may close one just as it is reused, and such a request is then sent once more on a new
// connection, as long as nothing of an answer came. Others always get a new connection.

#include "nodeagent/UpstreamHTTP.h"

#include "nodeagent/UpstreamRequest.h"

#include "common/HTTPRules.h"
#include "common/KelUtils.h"
#include "serverhub/ServerHubUtils.h"

#include <boost/asio/dispatch.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string_view>
#include <utility>
#include <vector>

namespace nodeagent
{
namespace
{
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using Request = UpstreamRequest;

std::string_view View(beast::string_view text)
{
	return {text.data(), text.size()};
}

// Reason and header values may carry bytes that are not UTF-8 (obs-text), which JSON text cannot.
std::string AsText(beast::string_view text)
{
	std::string out(text.data(), text.size());
	if (!serverhub::IsValidUTF8(out))
		std::replace_if(
		    out.begin(), out.end(), [](char c) { return static_cast<unsigned char>(c) >= 0x80; }, '?');
	return out;
}

Json::Value Answer(int status, const std::string& reason, const std::string& text)
{
	Json::Value answer(Json::objectValue);
	answer["statusCode"] = status;
	answer["statusMsg"] = reason;
	answer["headers"]["Content-Type"] = "text/plain; charset=utf-8";
	answer["body"] = text;
	answer["utf8"] = true;
	return answer;
}

Json::Value BadRequest(const std::string& text)
{
	return Answer(400, "Bad Request", "Invalid request: " + text);
}

Json::Value BadGateway(const std::string& text)
{
	return Answer(502, "Bad Gateway", text);
}

// The upstream's response as the hub's answer payload. The answer to a HEAD request keeps its
// Content-Length, the length a GET would get: the hub passes it on.
Json::Value ResponseAnswer(const http::response<http::string_body>& response, bool bHead)
{
	Json::Value answer(Json::objectValue);
	answer["statusCode"] = static_cast<int>(response.result_int());
	answer["statusMsg"] = AsText(response.reason());
	std::vector<std::string> connection;
	for (const auto& field : response)
		if (kelutils::EqualsNoCase(View(field.name_string()), "Connection"))
			connection.emplace_back(field.value());
	const std::set<std::string> named = NamedInConnection(connection);
	Json::Value headers(Json::objectValue);
	// The hub's headers are an object: a repeated header is one member, its values joined.
	std::map<std::string, std::string> memberOf;
	for (const auto& field : response)
	{
		const std::string name(field.name_string());
		const bool bHeadLength = bHead && kelutils::EqualsNoCase(name, "Content-Length");
		if (IsHopByHop(name, named) || (httprules::IsFraming(name) && !bHeadLength))
			continue;
		const auto [it, bNew] = memberOf.emplace(kelutils::LowerCase(name), name);
		Json::Value& member = headers[it->second];
		member = bNew ? AsText(field.value()) : member.asString() + ", " + AsText(field.value());
	}
	answer["headers"] = headers;
	const std::string& body = response.body();
	if (serverhub::IsValidUTF8(body))
	{
		answer["body"] = body;
		answer["utf8"] = true;
	}
	else
	{
		answer["body"] = serverhub::BinToUTF8(body);
		answer["utf8"] = false;
	}
	return answer;
}

bool MayRepeat(http::verb method)
{
	return method == http::verb::get || method == http::verb::head || method == http::verb::options ||
	       method == http::verb::put || method == http::verb::delete_;
}
} // namespace

// Idle connections to the upstream whose last answer was read whole, newest last. Shared by the
// sessions of one UpstreamHTTP, on any thread.
class UpstreamHTTP::ConnectionPool
{
public:
	static constexpr size_t MaxIdle = 32;
	static constexpr std::chrono::seconds MaxIdleTime{30};

	~ConnectionPool()
	{
		for (const Idle& idle : mIdle)
			::close(idle.Fd);
	}

	// Gives socket a kept connection that still looks open; false when there is none.
	bool Take(tcp::socket& socket)
	{
		const auto now = std::chrono::steady_clock::now();
		std::lock_guard<std::mutex> lock(mMutex);
		while (!mIdle.empty())
		{
			const Idle idle = mIdle.back();
			mIdle.pop_back();
			// Closed by the upstream (end of stream), or bytes nobody asked for: not to be used.
			char byte = 0;
			const ssize_t peeked = ::recv(idle.Fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
			if (now - idle.Since > MaxIdleTime || peeked >= 0 || (errno != EAGAIN && errno != EWOULDBLOCK))
			{
				::close(idle.Fd);
				continue;
			}
			beast::error_code ec;
			socket.assign(idle.Protocol, idle.Fd, ec);
			if (!ec)
				return true;
			::close(idle.Fd);
		}
		return false;
	}

	// Keeps the connection of socket, which has no operation pending.
	void Put(tcp::socket& socket)
	{
		beast::error_code ec;
		const tcp::endpoint peer = socket.remote_endpoint(ec);
		if (ec)
			return;
		const int fd = socket.release(ec);
		if (ec)
			return;
		std::lock_guard<std::mutex> lock(mMutex);
		if (mIdle.size() >= MaxIdle)
		{
			::close(mIdle.front().Fd);
			mIdle.erase(mIdle.begin());
		}
		mIdle.push_back({fd, peer.protocol(), std::chrono::steady_clock::now()});
	}

	size_t IdleCount() const
	{
		std::lock_guard<std::mutex> lock(mMutex);
		return mIdle.size();
	}

private:
	struct Idle
	{
		int Fd;
		tcp Protocol;
		std::chrono::steady_clock::time_point Since;
	};

	mutable std::mutex mMutex;
	std::vector<Idle> mIdle;
};

namespace
{
class Session : public std::enable_shared_from_this<Session>
{
public:
	Session(asio::io_context& ioc, const UpstreamSettings& settings, std::shared_ptr<UpstreamHTTP::ConnectionPool> pool,
	        UpstreamHTTP::AnswerHandler handler)
	    : mSettings(settings), mPool(std::move(pool)), mStrand(asio::make_strand(ioc)), mResolver(mStrand),
	      mStream(mStrand), mTimer(mStrand), mHandler(std::move(handler))
	{
	}

	void Start(Request request)
	{
		mRequest = std::move(request);
		mParser.emplace();
		mParser->body_limit(mSettings.MaxBodySize);
		mParser->header_limit(static_cast<uint32_t>(std::min<size_t>(mSettings.MaxHeaderSize, UINT32_MAX)));
		// An answer to HEAD announces a body it does not have.
		mParser->skip(mRequest.method() == http::verb::head);
		asio::dispatch(mStrand,
		               [self = shared_from_this()]
		               {
			               self->mTimer.expires_after(std::chrono::milliseconds(self->mSettings.TimeoutMs));
			               self->mTimer.async_wait([self](const beast::error_code& ec) { self->OnDeadline(ec); });
			               if (MayRepeat(self->mRequest.method()) && self->mPool->Take(self->mStream.socket()))
			               {
				               self->mbReused = true;
				               self->Write();
			               }
			               else
				               self->Resolve();
		               });
	}

private:
	std::string Upstream() const { return mSettings.Host + ":" + std::to_string(mSettings.Port); }

	void OnDeadline(const beast::error_code& ec)
	{
		if (ec || mbDone)
			return;
		mbTimedOut = true;
		mResolver.cancel();
		beast::error_code ignored;
		mStream.socket().close(ignored);
	}

	// Whatever an operation reports after the deadline, the answer is the timeout: Finish keeps the
	// first answer it is given.
	bool Failed(const beast::error_code& ec)
	{
		if (mbTimedOut)
		{
			Finish(Answer(504, "Gateway Timeout",
			              "The upstream " + Upstream() + " did not answer within " +
			                  std::to_string(mSettings.TimeoutMs) + " ms"));
			return true;
		}
		return static_cast<bool>(ec);
	}

	void Resolve()
	{
		mResolver.async_resolve(
		    mSettings.Host, std::to_string(mSettings.Port),
		    [self = shared_from_this()](const beast::error_code& ec, const tcp::resolver::results_type& results)
		    { self->OnResolved(ec, results); });
	}

	// A kept connection failed before any of an answer came: the upstream closed it as it was
	// reused. The request goes once more, on a new connection.
	bool RetryFresh(const beast::error_code& ec)
	{
		if (!mbReused || mbTimedOut || !ec || mBuffer.size() != 0 || mParser->got_some())
			return false;
		mbReused = false;
		beast::error_code ignored;
		mStream.socket().close(ignored);
		mParser.emplace();
		mParser->body_limit(mSettings.MaxBodySize);
		mParser->header_limit(static_cast<uint32_t>(std::min<size_t>(mSettings.MaxHeaderSize, UINT32_MAX)));
		mParser->skip(mRequest.method() == http::verb::head);
		Resolve();
		return true;
	}

	void OnResolved(const beast::error_code& ec, const tcp::resolver::results_type& results)
	{
		if (Failed(ec))
		{
			Finish(BadGateway("Cannot resolve the upstream " + Upstream() + ": " + ec.message()));
			return;
		}
		mStream.async_connect(results, [self = shared_from_this()](const beast::error_code& ec2, const auto&)
		                      { self->OnConnected(ec2); });
	}

	void OnConnected(const beast::error_code& ec)
	{
		if (Failed(ec))
		{
			Finish(BadGateway("Cannot connect to the upstream " + Upstream() + ": " + ec.message()));
			return;
		}
		Write();
	}

	void Write()
	{
		http::async_write(mStream, mRequest,
		                  [self = shared_from_this()](const beast::error_code& ec2, size_t) { self->OnWritten(ec2); });
	}

	void OnWritten(const beast::error_code& ec)
	{
		if (RetryFresh(ec))
			return;
		if (Failed(ec))
		{
			Finish(BadGateway("Cannot send the request to the upstream " + Upstream() + ": " + ec.message()));
			return;
		}
		http::async_read_header(mStream, mBuffer, *mParser,
		                        [self = shared_from_this()](const beast::error_code& ec2, size_t)
		                        { self->OnHeader(ec2); });
	}

	// The head is read on its own: when a whole read takes head and body in one go, Beast's parser
	// forgets that a Content-Length is over the body limit and reads the body anyway.
	void OnHeader(beast::error_code ec)
	{
		if (!ec && mParser->content_length().value_or(0) > mSettings.MaxBodySize)
			ec = http::error::body_limit;
		if ((ec == http::error::end_of_stream || ec == asio::error::connection_reset) && RetryFresh(ec))
			return;
		if (Failed(ec))
		{
			Finish(BadGateway(ReadError(ec)));
			return;
		}
		http::async_read(mStream, mBuffer, *mParser,
		                 [self = shared_from_this()](const beast::error_code& ec2, size_t) { self->OnRead(ec2); });
	}

	void OnRead(const beast::error_code& ec)
	{
		if (Failed(ec))
		{
			Finish(BadGateway(ReadError(ec)));
			return;
		}
		const http::response<http::string_body>& response = mParser->get();
		// The hub sends only final statuses; an interim one here would be the upstream's mistake.
		if (response.result_int() < 200 || response.result_int() > 599)
		{
			Finish(BadGateway("The upstream " + Upstream() + " answered with status " +
			                  std::to_string(response.result_int())));
			return;
		}
		Json::Value answer;
		try
		{
			answer = ResponseAnswer(response, mRequest.method() == http::verb::head);
		}
		catch (const std::exception& e)
		{
			answer = BadGateway("Cannot pass on the answer of the upstream " + Upstream() + ": " + e.what());
		}
		// Read whole, nothing after it, and the upstream keeps it open: the next request may use it.
		bKeep = response.keep_alive() && mParser->is_done() && mBuffer.size() == 0;
		Finish(std::move(answer));
	}

	std::string ReadError(const beast::error_code& ec) const
	{
		if (ec == http::error::body_limit)
			return "The answer of the upstream " + Upstream() + " has a body over " +
			       std::to_string(mSettings.MaxBodySize) + " bytes";
		if (ec == http::error::header_limit)
			return "The answer of the upstream " + Upstream() + " has a head over " +
			       std::to_string(mSettings.MaxHeaderSize) + " bytes";
		if (ec == http::error::end_of_stream)
			return "The upstream " + Upstream() + " closed the connection without an answer";
		return "The upstream " + Upstream() + " sent an invalid answer: " + ec.message();
	}

	void Finish(Json::Value answer)
	{
		if (mbDone)
			return;
		mbDone = true;
		mTimer.cancel();
		if (bKeep && !mbTimedOut)
			mPool->Put(mStream.socket());
		beast::error_code ignored;
		if (mStream.socket().is_open())
		{
			mStream.socket().shutdown(tcp::socket::shutdown_both, ignored);
			mStream.socket().close(ignored);
		}
		UpstreamHTTP::AnswerHandler handler = std::move(mHandler);
		handler(std::move(answer));
	}

	const UpstreamSettings mSettings;
	const std::shared_ptr<UpstreamHTTP::ConnectionPool> mPool;
	asio::strand<asio::io_context::executor_type> mStrand;
	tcp::resolver mResolver;
	beast::tcp_stream mStream;
	asio::steady_timer mTimer;
	UpstreamHTTP::AnswerHandler mHandler;
	Request mRequest;
	std::optional<http::response_parser<http::string_body>> mParser;
	beast::flat_buffer mBuffer;
	// Touched only on the strand.
	bool mbDone = false;
	bool mbTimedOut = false;
	// On a connection from the pool (until a retry replaces it).
	bool mbReused = false;
	bool bKeep = false;
};
} // namespace

UpstreamHTTP::UpstreamHTTP(UpstreamSettings settings)
    : mSettings(std::move(settings)), mPool(std::make_shared<ConnectionPool>())
{
}

UpstreamHTTP::~UpstreamHTTP() = default;

Json::Value UpstreamHTTP::ErrorAnswer(int status, const std::string& reason, const std::string& text)
{
	return Answer(status, reason, text);
}

size_t UpstreamHTTP::IdleConnections() const
{
	return mPool->IdleCount();
}

void UpstreamHTTP::AsyncForward(asio::io_context& ioc, const Json::Value& request, AnswerHandler handler) const
{
	Request upstreamRequest;
	std::string error;
	bool bBuilt = false;
	try
	{
		bBuilt = BuildUpstreamRequest(mSettings, request, upstreamRequest, error);
	}
	catch (const std::exception& e)
	{
		error = e.what();
	}
	if (!bBuilt)
	{
		asio::post(ioc, [handler = std::move(handler), answer = BadRequest(error)]() mutable
		           { handler(std::move(answer)); });
		return;
	}
	std::make_shared<Session>(ioc, mSettings, mPool, std::move(handler))->Start(std::move(upstreamRequest));
}

Json::Value UpstreamHTTP::Forward(const Json::Value& request) const
{
	asio::io_context ioc;
	Json::Value answer;
	AsyncForward(ioc, request, [&answer](Json::Value result) { answer = std::move(result); });
	ioc.run();
	return answer;
}
} // namespace nodeagent
