/*
 * Runs UpstreamHTTP against small HTTP servers on the loopback address and checks both ends: the
 * request the server received and the JSON answer the caller gets. One server answers a single
 * request per connection with raw bytes, which allows broken answers; the other reads on after an
 * answer and counts connections, which makes reuse visible. Each server runs its io_context on a
 * thread of its own while the test thread calls Forward, so what both threads touch is behind a
 * mutex or atomic. The cases are mostly tables, with a new server for each row that needs one.
 */
#include "nodeagent/UpstreamHTTP.h"

#include "serverhub/ServerHubUtils.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace
{
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using nodeagent::UpstreamHTTP;
using nodeagent::UpstreamSettings;
using Request = http::request<http::string_body>;

// A local HTTP server on 127.0.0.1 that answers each request with the raw bytes its reply function
// gives, or keeps the connection open without a word when it gives nothing.
class TestUpstream
{
public:
	using Reply = std::function<std::optional<std::string>(const Request&)>;

	// Port 0 lets the system pick a free port, so tests running side by side do not collide.
	explicit TestUpstream(Reply reply)
	    : mReply(std::move(reply)), mAcceptor(mIoc, {asio::ip::address_v4::loopback(), 0})
	{
		mPort = mAcceptor.local_endpoint().port();
		// The first accept has to be queued before the thread starts, because run() returns at
		// once when the context has no work.
		Accept();
		mThread = std::thread([this] { mIoc.run(); });
	}

	// An accept is normally pending, so run() would not end without stop(). The join comes before
	// the members are destroyed, since handlers on that thread use them through this.
	~TestUpstream()
	{
		mIoc.stop();
		mThread.join();
	}

	uint16_t Port() const { return mPort; }

	// Returns a copy made under the lock, as the server thread may append while the test reads.
	std::vector<Request> Requests() const
	{
		std::lock_guard<std::mutex> lock(mMutex);
		return mRequests;
	}

private:
	// Holds what the asynchronous operations work on. Each handler captures the shared pointer, so
	// the socket and buffers live until the last operation on them has finished.
	struct Connection
	{
		explicit Connection(tcp::socket s) : Socket(std::move(s)) {}
		tcp::socket Socket;
		beast::flat_buffer Buffer;
		Request Received;
		std::string Answer;
	};

	void Accept()
	{
		mAcceptor.async_accept(
		    [this](const beast::error_code& ec, tcp::socket socket)
		    {
			    if (ec)
				    return;
			    auto con = std::make_shared<Connection>(std::move(socket));
			    http::async_read(con->Socket, con->Buffer, con->Received,
			                     [this, con](const beast::error_code& readError, size_t)
			                     { OnRequest(con, readError); });
			    // The next accept is queued without waiting for the request just started, so one
			    // thread can serve several connections at once.
			    Accept();
		    });
	}

	void OnRequest(const std::shared_ptr<Connection>& con, const beast::error_code& ec)
	{
		if (ec)
			return;
		{
			// The request is recorded before any answer goes out, so a test that holds the answer
			// also finds the request in Requests().
			std::lock_guard<std::mutex> lock(mMutex);
			mRequests.push_back(con->Received);
		}
		// Runs on the server thread and outside the lock, so a slow reply function does not block
		// Requests().
		const std::optional<std::string> answer = mReply(con->Received);
		if (!answer)
		{
			// Held until the server stops.
			mSilent.push_back(con);
			return;
		}
		// The write refers to these bytes until it completes, so they have to live in the
		// connection and not in the local variable.
		con->Answer = *answer;
		asio::async_write(con->Socket, asio::buffer(con->Answer),
		                  [con](const beast::error_code&, size_t)
		                  {
			                  beast::error_code ignored;
			                  // Ending the sending side tells the agent that nothing more will
			                  // come. This is what turns a short body or an empty answer into an
			                  // error at once instead of a timeout. The connection is not read
			                  // again, so it serves one request.
			                  con->Socket.shutdown(tcp::socket::shutdown_send, ignored);
		                  });
	}

	Reply mReply;
	asio::io_context mIoc;
	tcp::acceptor mAcceptor;
	uint16_t mPort = 0;
	// Used by the server thread alone while it runs, so it needs no lock. Without this reference
	// the socket would close when OnRequest returns, and the agent would see a closed connection
	// instead of silence.
	std::vector<std::shared_ptr<Connection>> mSilent;
	mutable std::mutex mMutex;
	std::vector<Request> mRequests;
	std::thread mThread;
};

// A parse error is reported with the text but does not stop the test; the caller goes on with
// whatever value was read.
Json::Value Parse(const std::string& text)
{
	Json::Value value;
	Json::CharReaderBuilder builder;
	std::string errors;
	std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
	EXPECT_TRUE(reader->parse(text.data(), text.data() + text.size(), &value, &errors)) << errors << "\n" << text;
	return value;
}

std::string Replace(std::string text, const std::string& what, const std::string& with)
{
	// The search resumes behind the inserted text, so a replacement that contains the searched
	// text cannot loop forever. The searched text must not be empty, as it would then be found
	// again and again.
	for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + with.size()))
		text.replace(at, what.size(), with);
	return text;
}

// A received request's head as "Name: value" lines, in order.
std::string Fields(const Request& request)
{
	std::string out;
	for (const auto& field : request)
		out += std::string(field.name_string()) + ": " + std::string(field.value()) + "\n";
	return out;
}

// Includes the zero byte and bytes that are not valid UTF-8, so a body of these survives only if
// it is packed for the JSON and unpacked again correctly.
std::string AllBytes()
{
	std::string bytes;
	for (int b = 0; b < 256; ++b)
		bytes.push_back(static_cast<char>(b));
	return bytes;
}

// Echoes the request's body back as bytes.
std::optional<std::string> Echo(const Request& request)
{
	return "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Length: " +
	       std::to_string(request.body().size()) + "\r\n\r\n" + request.body();
}

// Wraps the text as a given answer. An empty string still counts as one: the server sends nothing
// and ends the stream, whereas an empty optional keeps the connection open in silence.
std::optional<std::string> Fixed(const std::string& answer)
{
	return answer;
}

// The body limit of 4096 is small so that a 5000 byte answer is enough to exceed it. The base path
// ends in a slash, and the tests send uris with and without a leading one to see that they join
// the same way.
UpstreamSettings Settings(uint16_t port, unsigned timeoutMs = 2000)
{
	UpstreamSettings settings;
	settings.Port = port;
	settings.BasePath = "/app/";
	settings.TimeoutMs = timeoutMs;
	settings.MaxBodySize = 4096;
	return settings;
}

// One exchange seen from both sides: what the caller hands to Forward, what the server must
// receive, and what the caller must get back.
struct ForwardCase
{
	const char* Label;
	Json::Value Data;
	TestUpstream::Reply Reply;
	// The upstream's view; {port} stands for its port.
	std::string SentHead;
	std::string SentTarget;
	// The bytes as they arrive at the server, after a packed body has been unpacked.
	std::string SentBody;
	// The whole answer.
	Json::Value Answer;
};

// Checks the whole request head and the whole answer object, so a header that is added, lost or
// reordered on the way to the upstream fails the test as well.
TEST(UpstreamHTTPTest, ForwardsRequestAndAnswer)
{
	const std::string bytes = AllBytes();
	// With "utf8" false the body travels packed inside the JSON. The server must see the 256 raw
	// bytes, which its Content-Length confirms, and its echo must come back packed in the same
	// form.
	Json::Value binary = Parse(R"({"method": "PUT", "uri": "blob", "utf8": false})");
	binary["body"] = serverhub::BinToUTF8(bytes);
	Json::Value binaryAnswer = Parse(R"({"statusCode": 200, "statusMsg": "OK", "utf8": false,
		"headers": {"Content-Type": "application/octet-stream"}})");
	binaryAnswer["body"] = serverhub::BinToUTF8(bytes);

	// In every row the Host header names the upstream, even where the caller sent "hub".
	// Content-Length is computed from the bytes of the body, not its characters: "name=välue" has
	// 10 characters but counts 11, as ä takes two bytes in UTF-8. Requests without a body carry
	// none.
	const ForwardCase cases[] = {
	    {"GET with a query",
	     Parse(R"({"method": "GET", "uri": "api/items?x=1", "headers": {"Accept": "text/plain", "Host": "hub"}})"),
	     [](const Request&)
	     { return Fixed("HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 5\r\n\r\nitems"); },
	     "Accept: text/plain\nHost: 127.0.0.1:{port}\n", "/app/api/items?x=1", "",
	     Parse(R"({"statusCode": 200, "statusMsg": "OK", "headers": {"Content-Type": "text/plain"},
	               "body": "items", "utf8": true})")},
	    {"POST with a body",
	     Parse(
	         R"({"method": "POST", "uri": "/form", "headers": {"Content-Type": "text/plain"}, "body": "name=välue"})"),
	     [](const Request&)
	     { return Fixed("HTTP/1.1 201 Created\r\nLocation: /form/1\r\nContent-Length: 4\r\n\r\ndone"); },
	     "Content-Type: text/plain\nHost: 127.0.0.1:{port}\nContent-Length: 11\n", "/app/form", "name=välue",
	     Parse(R"({"statusCode": 201, "statusMsg": "Created", "headers": {"Location": "/form/1"},
	               "body": "done", "utf8": true})")},
	    {"binary body both ways", binary, Echo, "Host: 127.0.0.1:{port}\nContent-Length: 256\n", "/app/blob", bytes,
	     binaryAnswer},
	    {"chunked answer", Parse(R"({"method": "GET", "uri": ""})"),
	     [](const Request&)
	     {
		     // The two chunks of 5 and 6 bytes arrive joined as "hello world". Transfer-Encoding
		     // is gone from the answer because the body is no longer chunked, and the trailer
		     // field appears among the ordinary headers.
		     return Fixed("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"
		                  "5\r\nhello\r\n6\r\n world\r\n0\r\nX-Trailer: 1\r\n\r\n");
	     },
	     "Host: 127.0.0.1:{port}\n", "/app/", "",
	     Parse(R"({"statusCode": 200, "statusMsg": "OK", "headers": {"X-Trailer": "1"}, "body": "hello world",
	               "utf8": true})")},
	    {"hop-by-hop headers dropped both ways",
	     Parse(R"({"method": "GET", "uri": "h", "headers": {"Connection": "X-Hop", "X-Hop": "1", "Keep-Alive": "5",
	               "TE": "trailers", "Upgrade": "websocket", "Transfer-Encoding": "chunked",
	               "Proxy-Authorization": "secret", "Expect": "100-continue", "Content-Length": "99",
	               "X-Kept": "yes"}})"),
	     [](const Request&)
	     {
		     // X-Hop is dropped because the Connection header lists it, the others because they
		     // concern a single connection. The two cookie fields differ in case but are the same
		     // header, so their values are joined with a comma in a single member.
		     return Fixed("HTTP/1.1 200 OK\r\nConnection: close, X-Hop\r\nX-Hop: 1\r\nKeep-Alive: timeout=5\r\n"
		                  "Proxy-Authenticate: Basic\r\nUpgrade: h2c\r\nTrailer: X-T\r\nSet-Cookie: a=1\r\n"
		                  "X-Kept: yes\r\nset-cookie: b=2\r\nContent-Length: 2\r\n\r\nok");
	     },
	     "X-Kept: yes\nHost: 127.0.0.1:{port}\n", "/app/h", "",
	     Parse(R"({"statusCode": 200, "statusMsg": "OK", "headers": {"Set-Cookie": "a=1, b=2", "X-Kept": "yes"},
	               "body": "ok", "utf8": true})")},
	    {"404 with its reason", Parse(R"({"method": "DELETE", "uri": "items/7"})"),
	     [](const Request&) { return Fixed("HTTP/1.1 404 No Such Item\r\nContent-Length: 0\r\n\r\n"); },
	     "Host: 127.0.0.1:{port}\n", "/app/items/7", "",
	     Parse(R"({"statusCode": 404, "statusMsg": "No Such Item", "headers": {}, "body": "", "utf8": true})")},
	    {"reason and header values that are not UTF-8", Parse(R"({"method": "GET", "uri": "l1"})"),
	     [](const Request&)
	     { return Fixed("HTTP/1.1 200 O\xe9K\r\nX-Name: Ren\xe9\r\nX-Text: R\xc3\xa9\r\nContent-Length: 0\r\n\r\n"); },
	     "Host: 127.0.0.1:{port}\n", "/app/l1", "",
	     Parse(R"({"statusCode": 200, "statusMsg": "O?K", "headers": {"X-Name": "Ren?", "X-Text": "Ré"}, "body": "",
	               "utf8": true})")},
	    {"HEAD answer without its body, with the length a GET would get", Parse(R"({"method": "HEAD", "uri": "x"})"),
	     [](const Request&) { return Fixed("HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n"); },
	     "Host: 127.0.0.1:{port}\n", "/app/x", "",
	     Parse(R"({"statusCode": 200, "statusMsg": "OK", "headers": {"Content-Length": "1000"}, "body": "",
	               "utf8": true})")},
	};
	for (const ForwardCase& c : cases)
	{
		SCOPED_TRACE(c.Label);
		// A new server for each row, so the recorded requests belong to this row alone.
		TestUpstream upstream(c.Reply);
		const std::string port = std::to_string(upstream.Port());
		const Json::Value answer = UpstreamHTTP(Settings(upstream.Port())).Forward(c.Data);
		EXPECT_EQ(answer, c.Answer) << answer.toStyledString();
		const std::vector<Request> sent = upstream.Requests();
		// Stops the test here if the count is wrong, since the checks below index the first
		// request.
		ASSERT_EQ(sent.size(), 1u);
		EXPECT_EQ(sent[0].method_string(), c.Data["method"].asString());
		EXPECT_EQ(sent[0].target(), c.SentTarget);
		EXPECT_EQ(Fields(sent[0]), Replace(c.SentHead, "{port}", port));
		EXPECT_EQ(sent[0].body(), c.SentBody);
	}
}

struct FailureCase
{
	const char* Label;
	// Nothing: no server on the port.
	std::optional<TestUpstream::Reply> Reply;
	// The whole answer; {port} stands for the upstream's port.
	std::string Answer;
};

// Forward reports a failing upstream as a normal answer with status 502 and a plain text body, so
// its caller needs no second path for errors. The whole answer is compared, message included.
TEST(UpstreamHTTPTest, UpstreamFailuresAreAnswers)
{
	// Builds the expected answer as JSON text, because the port is known only once the server runs
	// and is filled in before parsing. The body is inserted without escaping, so it must not
	// contain quotes or backslashes.
	const auto text = [](int status, const char* reason, const std::string& body)
	{
		return std::string(R"({"statusCode": )") + std::to_string(status) + R"(, "statusMsg": ")" + reason +
		       R"(", "headers": {"Content-Type": "text/plain; charset=utf-8"}, "body": ")" + body +
		       R"(", "utf8": true})";
	};
	// The rows differ in how far the answer gets: no connection, no valid start line, no bytes at
	// all, or 3 of 10 announced bytes. A body over the limit is refused whether its size is
	// announced, sent or only found out while reading chunks.
	const FailureCase cases[] = {
	    {"upstream down", std::nullopt,
	     text(502, "Bad Gateway", "Cannot connect to the upstream 127.0.0.1:{port}: Connection refused")},
	    {"garbage", [](const Request&) { return Fixed("SMTP ready\r\n\r\n"); },
	     text(502, "Bad Gateway", "The upstream 127.0.0.1:{port} sent an invalid answer: bad version")},
	    {"closed without an answer", [](const Request&) { return Fixed(""); },
	     text(502, "Bad Gateway", "The upstream 127.0.0.1:{port} closed the connection without an answer")},
	    {"cut short", [](const Request&) { return Fixed("HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc"); },
	     text(502, "Bad Gateway", "The upstream 127.0.0.1:{port} sent an invalid answer: partial message")},
	    {"body over the maximum",
	     [](const Request&)
	     { return Fixed("HTTP/1.1 200 OK\r\nContent-Length: 5000\r\n\r\n" + std::string(5000, 'x')); },
	     text(502, "Bad Gateway", "The answer of the upstream 127.0.0.1:{port} has a body over 4096 bytes")},
	    {"announced body over the maximum",
	     [](const Request&) { return Fixed("HTTP/1.1 200 OK\r\nContent-Length: 1000000000000\r\n\r\n"); },
	     text(502, "Bad Gateway", "The answer of the upstream 127.0.0.1:{port} has a body over 4096 bytes")},
	    {"chunked body over the maximum",
	     [](const Request&)
	     {
		     std::string answer = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
		     // 3e8 is 1000 in hexadecimal. Four chunks make 4000 bytes and still fit, and the
		     // fifth goes past 4096, so the limit has to be applied to the running total and not
		     // to a single chunk.
		     for (int i = 0; i < 5; ++i)
			     answer += "3e8\r\n" + std::string(1000, 'x') + "\r\n";
		     return Fixed(answer + "0\r\n\r\n");
	     },
	     text(502, "Bad Gateway", "The answer of the upstream 127.0.0.1:{port} has a body over 4096 bytes")},
	    {"head over the maximum",
	     [](const Request&)
	     { return Fixed("HTTP/1.1 200 OK\r\nX-Big: " + std::string(70000, 'x') + "\r\nContent-Length: 0\r\n\r\n"); },
	     text(502, "Bad Gateway", "The answer of the upstream 127.0.0.1:{port} has a head over 65536 bytes")},
	    {"interim status",
	     [](const Request&) { return Fixed("HTTP/1.1 101 Switching Protocols\r\nUpgrade: h2c\r\n\r\n"); },
	     text(502, "Bad Gateway", "The upstream 127.0.0.1:{port} answered with status 101")},
	};
	for (const FailureCase& c : cases)
	{
		SCOPED_TRACE(c.Label);
		// Optional because the first row needs a port without a server. It is built in place, as
		// the class can be neither copied nor moved.
		std::optional<TestUpstream> upstream;
		uint16_t port = 0;
		if (c.Reply)
		{
			upstream.emplace(*c.Reply);
			port = upstream->Port();
		}
		else
		{
			// A port that was just free: nothing listens there.
			asio::io_context ioc;
			tcp::acceptor probe(ioc, {asio::ip::address_v4::loopback(), 0});
			// The probe closes at the end of this block, before the request is made, so the
			// connection attempt is refused.
			port = probe.local_endpoint().port();
		}
		const Json::Value answer = UpstreamHTTP(Settings(port)).Forward(Parse(R"({"method": "GET", "uri": "a"})"));
		EXPECT_EQ(answer, Parse(Replace(c.Answer, "{port}", std::to_string(port)))) << answer.toStyledString();
	}
}

// The server takes the request and then stays silent, so only the agent's own timer can end the
// call. The status is 504 here, unlike the 502 of the other upstream failures.
TEST(UpstreamHTTPTest, SilentUpstreamTimesOut)
{
	TestUpstream upstream([](const Request&) { return std::optional<std::string>(); });
	const auto start = std::chrono::steady_clock::now();
	const Json::Value answer =
	    UpstreamHTTP(Settings(upstream.Port(), 300)).Forward(Parse(R"({"method": "GET", "uri": "slow"})"));
	const auto elapsed = std::chrono::steady_clock::now() - start;
	EXPECT_EQ(answer["statusCode"], 504);
	EXPECT_EQ(answer["statusMsg"], "Gateway Timeout");
	EXPECT_EQ(answer["body"],
	          "The upstream 127.0.0.1:" + std::to_string(upstream.Port()) + " did not answer within 300 ms");
	EXPECT_GE(elapsed, std::chrono::milliseconds(300));
	// The upper bound is the helper's default timeout, so passing it shows that the 300 ms given
	// above were used.
	EXPECT_LT(elapsed, std::chrono::milliseconds(2000));
	// The request did reach the server, and it was not sent a second time after the timeout.
	EXPECT_EQ(upstream.Requests().size(), 1u);
}

// Requests that cannot be written as valid HTTP are answered with status 400. The line break cases
// matter most: passed on unchanged, they would add a header of the caller's choosing to the
// request.
TEST(UpstreamHTTPTest, InvalidRequestsAreRefused)
{
	// In these raw strings \r\n is a JSON escape, so Parse turns it into real control characters
	// before Forward sees it. The last row fails by its length: packing 7 bytes gives 8 characters
	// and 8 bytes give 10, so 9 characters match no body.
	const struct
	{
		const char* Data;
		const char* Error;
	} cases[] = {
	    {R"([])", "the request is not an object"},
	    {R"({"uri": "a"})", R"("method" is not an HTTP method)"},
	    {R"({"method": "GE T"})", R"("method" is not an HTTP method)"},
	    {R"({"method": "CONNECT", "uri": "a:443"})", "CONNECT cannot be forwarded"},
	    {R"({"method": "GET", "uri": "a b"})", R"("uri" is not a request target)"},
	    {R"({"method": "GET", "uri": "a\tb HTTP/1.1"})", R"("uri" is not a request target)"},
	    {R"({"method": "GET", "uri": "a\r\nX-Injected: 1"})", R"("uri" is not a request target)"},
	    {R"({"method": "GET", "headers": []})", R"("headers" is not an object)"},
	    {R"({"method": "GET", "headers": {"X-A": "1\r\nX-Injected: 1"}})", R"(header "X-A" cannot be sent)"},
	    {R"({"method": "GET", "headers": {"X A": "1"}})", R"(header "X A" cannot be sent)"},
	    {R"({"method": "GET", "headers": {"X-A": 1}})", R"(header "X-A" cannot be sent)"},
	    {R"({"method": "GET", "body": 1})", R"("body" is not a string)"},
	    {R"({"method": "POST", "body": "é", "utf8": false})", R"("body" is not a packed body)"},
	    {R"({"method": "POST", "body": "abcdefghi", "utf8": false})", R"("body" is not a packed body)"},
	};
	// Refused before any connection: nothing listens on port 9.
	UpstreamSettings settings = Settings(9);
	for (const auto& c : cases)
	{
		SCOPED_TRACE(c.Data);
		// An attempt to connect would end in another status than 400, so this answer also shows
		// that the check comes first.
		const Json::Value answer = UpstreamHTTP(settings).Forward(Parse(c.Data));
		Json::Value expected = Parse(R"({"statusCode": 400, "statusMsg": "Bad Request",
			"headers": {"Content-Type": "text/plain; charset=utf-8"}, "utf8": true})");
		expected["body"] = std::string("Invalid request: ") + c.Error;
		EXPECT_EQ(answer, expected) << answer.toStyledString();
	}
}

// Many requests at once on an io_context run by two threads: each answer reaches its own handler.
TEST(UpstreamHTTPTest, ConcurrentRequestsOnSharedContext)
{
	// Sends the request's target back as the body, so every answer tells which request it belongs
	// to.
	TestUpstream upstream(
	    [](const Request& request)
	    {
		    return Fixed("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(request.target().size()) + "\r\n\r\n" +
		                 std::string(request.target()));
	    });
	const UpstreamHTTP forwarder(Settings(upstream.Port()));
	constexpr int count = 20;
	asio::io_context ioc;
	std::mutex mutex;
	// Sized in advance, so the handlers fill existing elements in whatever order the answers
	// arrive.
	std::vector<std::string> bodies(count);
	std::atomic<int> answered{0};
	for (int i = 0; i < count; ++i)
	{
		Json::Value data = Parse(R"({"method": "GET"})");
		data["uri"] = "r" + std::to_string(i);
		// All requests are started before either thread runs the context, so they overlap. The
		// index is captured by value because the loop changes it; the rest is captured by
		// reference and outlives both runs.
		forwarder.AsyncForward(ioc, data,
		                       [&, i](Json::Value answer)
		                       {
			                       // Handlers may run on either of the two threads at the same
			                       // time.
			                       std::lock_guard<std::mutex> lock(mutex);
			                       bodies[i] = answer["body"].asString();
			                       ++answered;
		                       });
	}
	// Started only after the requests are queued, as run() returns when there is no work left.
	// That is also why no stop() is needed: both calls return once the last answer is handled, and
	// after the join the results can be read without the lock.
	std::thread second([&] { ioc.run(); });
	ioc.run();
	second.join();
	// Catches a handler that was not called, and also one that was called twice.
	EXPECT_EQ(answered, count);
	for (int i = 0; i < count; ++i)
		EXPECT_EQ(bodies[i], "/app/r" + std::to_string(i));
}
} // namespace

namespace
{
// An upstream that keeps its connections: each request on a connection is answered as policy says,
// given the connection's number (from 1) and the request's number on it (from 1).
class KeepingUpstream
{
public:
	enum class EAction
	{
		Answer,            // the answer, the connection stays open
		AnswerThenClose,   // the answer, then the upstream closes without saying so before
		CloseWithoutAnswer // the request is read, the connection closed
	};
	// What to do with one request. The default is a complete HTTP/1.1 answer with its length,
	// after which a connection can be kept.
	struct Step
	{
		EAction Action = EAction::Answer;
		std::string Answer = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
	};
	using Policy = std::function<Step(int connection, int request)>;

	explicit KeepingUpstream(Policy policy)
	    : mPolicy(std::move(policy)), mAcceptor(mIoc, {asio::ip::address_v4::loopback(), 0})
	{
		mPort = mAcceptor.local_endpoint().port();
		Accept();
		mThread = std::thread([this] { mIoc.run(); });
	}
	// Kept connections usually have a read pending, so the context would not run out of work by
	// itself. stop() abandons these reads, and the join ends the thread before the members go
	// away.
	~KeepingUpstream()
	{
		mIoc.stop();
		mThread.join();
	}

	uint16_t Port() const { return mPort; }
	// This and the request count are atomic because the server thread raises them while the test
	// thread reads them.
	int Connections() const { return mConnections.load(); }
	int Requests() const { return mRequests.load(); }

private:
	struct Connection
	{
		explicit Connection(tcp::socket s, int number) : Socket(std::move(s)), Number(number) {}
		tcp::socket Socket;
		int Number;
		int Served = 0;
		// Belongs to the connection and not to one request, since a read may take in bytes that
		// follow the current message and the next read has to start with them.
		beast::flat_buffer Buffer;
		Request Received;
		std::string Answer;
	};

	void Accept()
	{
		mAcceptor.async_accept(
		    [this](const beast::error_code& ec, tcp::socket socket)
		    {
			    if (ec)
				    return;
			    // The counter is raised before it is passed on, so the first connection has number
			    // 1.
			    Read(std::make_shared<Connection>(std::move(socket), ++mConnections));
			    Accept();
		    });
	}

	// One turn of a connection: read a request, ask the policy, write the answer, and start over
	// from the write's handler. The turns of a connection do not overlap, so its fields need no
	// lock.
	void Read(const std::shared_ptr<Connection>& con)
	{
		// Starts from an empty message, so that no header or body of the previous request is left
		// in the next one.
		con->Received = {};
		http::async_read(con->Socket, con->Buffer, con->Received,
		                 [this, con](const beast::error_code& ec, size_t)
		                 {
			                 // Also the normal end of a connection, when the agent closes it. No
			                 // further read is started, so the last reference goes and the socket
			                 // closes.
			                 if (ec)
				                 return;
			                 // Counted before the policy decides, so a request that is closed on
			                 // without an answer is included.
			                 ++mRequests;
			                 const Step step = mPolicy(con->Number, ++con->Served);
			                 beast::error_code ignored;
			                 if (step.Action == EAction::CloseWithoutAnswer)
			                 {
				                 // The agent has sent its request and sees the stream end before a
				                 // single byte of an answer.
				                 con->Socket.close(ignored);
				                 return;
			                 }
			                 con->Answer = step.Answer;
			                 // An answer to HEAD has no body.
			                 if (con->Received.method() == http::verb::head)
				                 con->Answer = con->Answer.substr(0, con->Answer.find("\r\n\r\n") + 4);
			                 // The step is captured by value because the local one is gone when
			                 // the write completes.
			                 asio::async_write(con->Socket, asio::buffer(con->Answer),
			                                   [this, con, step](const beast::error_code& writeError, size_t)
			                                   {
				                                   beast::error_code ignored2;
				                                   // The close waits for the write to finish, since
				                                   // closing earlier could cut the answer short.
				                                   if (writeError || step.Action == EAction::AnswerThenClose)
					                                   con->Socket.close(ignored2);
				                                   else
					                                   Read(con);
			                                   });
		                 });
	}

	Policy mPolicy;
	asio::io_context mIoc;
	tcp::acceptor mAcceptor;
	uint16_t mPort = 0;
	std::atomic<int> mConnections{0};
	std::atomic<int> mRequests{0};
	std::thread mThread;
};

// A minimal request without headers or body, so the method alone decides whether it may be
// repeated.
Json::Value Get(const std::string& method = "GET")
{
	Json::Value request(Json::objectValue);
	request["method"] = method;
	request["uri"] = "x";
	request["headers"] = Json::Value(Json::objectValue);
	request["body"] = "";
	return request;
}
} // namespace

// Requests one after another share one connection; requests that may not be repeated get their own
// (which later requests may use).
TEST(UpstreamHTTPTest, KeptConnectionsServeLaterRequests)
{
	// The connections made and those left idle, both counted after ten requests.
	struct Case
	{
		const char* Method;
		int Connections;
		size_t Idle;
	};
	// With GET, HEAD and PUT the ten requests follow one another on a single connection. A kept
	// connection may turn out to be closed, which would require sending the request again, so each
	// POST or PATCH opens a new one. These are kept afterwards too, hence ten idle ones.
	for (const Case c :
	     {Case{"GET", 1, 1}, Case{"HEAD", 1, 1}, Case{"PUT", 1, 1}, Case{"POST", 10, 10}, Case{"PATCH", 10, 10}})
	{
		SCOPED_TRACE(c.Method);
		KeepingUpstream upstream([](int, int) { return KeepingUpstream::Step{}; });
		// One object serves all ten requests because it holds the idle connections; a new one for
		// each request would have nothing to reuse.
		UpstreamHTTP http(Settings(upstream.Port()));
		for (int i = 0; i < 10; ++i)
			EXPECT_EQ(http.Forward(Get(c.Method))["statusCode"].asInt(), 200);
		EXPECT_EQ(upstream.Connections(), c.Connections);
		EXPECT_EQ(upstream.Requests(), 10);
		EXPECT_EQ(http.IdleConnections(), c.Idle);
	}
}

// A kept connection the upstream closed is not reused (seen closed before the request, or closed
// on it before any answer: the request goes again on a new one); answers that end the connection,
// or after which it is unclear where the next one begins, leave nothing kept.
TEST(UpstreamHTTPTest, ConnectionsThatEndAreNotReused)
{
	using EAction = KeepingUpstream::EAction;
	// The two counts together tell apart a connection that was dropped at once from one that was
	// kept and then found closed.
	struct Case
	{
		const char* Label;
		KeepingUpstream::Policy Policy;
		int Connections; // after three GETs
		// Connections still kept after the third answer.
		size_t Idle;
	};
	const std::string ok = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
	const Case cases[] = {
	    // The last one stays in the pool until a request finds it closed.
	    {"closed after each answer",
	     [&](int, int) {
		     return KeepingUpstream::Step{EAction::AnswerThenClose, ok};
	     },
	     3, 1},
	    {"closed when reused, before an answer",
	     [&](int, int request) {
		     // The first GET is answered on connection 1. The second is closed on there and goes
		     // again on connection 2, and the third is closed on there and goes again on
		     // connection 3. That makes 3 connections for 3 answers, with the last one idle.
		     return KeepingUpstream::Step{request == 1 ? EAction::Answer : EAction::CloseWithoutAnswer, ok};
	     },
	     3, 1},
	    {"Connection: close",
	     [](int, int)
	     {
		     // The server leaves the connection open here, so it is the header alone that keeps
		     // the agent from storing it.
		     return KeepingUpstream::Step{EAction::Answer,
		                                  "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 2\r\n\r\nok"};
	     },
	     3, 0},
	    {"HTTP/1.0",
	     [](int, int) {
		     // HTTP/1.0 does not keep a connection open unless a header says so, and this answer
		     // has none.
		     return KeepingUpstream::Step{EAction::Answer, "HTTP/1.0 200 OK\r\nContent-Length: 2\r\n\r\nok"};
	     },
	     3, 0},
	    {"more bytes than the answer",
	     [&](int, int) {
		     // The extra bytes arrive with the answer and belong to no request. If the connection
		     // were kept, the next request would take them for the beginning of its own answer.
		     return KeepingUpstream::Step{EAction::Answer, ok + "HTTP/1.1 200 OK\r\n"};
	     },
	     3, 0},
	};
	for (const auto& c : cases)
	{
		SCOPED_TRACE(c.Label);
		KeepingUpstream upstream(c.Policy);
		UpstreamHTTP http(Settings(upstream.Port()));
		for (int i = 0; i < 3; ++i)
		{
			const Json::Value answer = http.Forward(Get());
			// Every GET has to succeed, so a request that was sent again on a new connection looks
			// to the caller like any other.
			EXPECT_EQ(answer["statusCode"].asInt(), 200) << answer.toStyledString();
			EXPECT_EQ(answer["body"].asString(), "ok");
			// The upstream's close reaches the agent before the next request.
			std::this_thread::sleep_for(std::chrono::milliseconds(20));
		}
		EXPECT_EQ(upstream.Connections(), c.Connections);
		EXPECT_EQ(http.IdleConnections(), c.Idle);
	}
}
