/*
 * Registers the agent with a hub by one HTTPS POST to /reg and hands back what the hub answered.
 * The connection is a chain of asynchronous steps, each started by the handler of the step before,
 * and all run on a local io_context, so the call blocks until the chain ends. Transport and setup
 * failures come back as text in the result's Error; an HTTP status, whatever its value, is left
 * for the caller to judge.
 */
#include "nodeagent/HubRegistration.h"

#include "nodeagent/BinaryRelay.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <json/json.h>
#include <openssl/ssl.h>

#include <exception>

namespace nodeagent
{
namespace beast = boost::beast;
namespace http = boost::beast::http;
namespace ssl = boost::asio::ssl;
using tcp = boost::asio::ip::tcp;

namespace
{
// The hub's answer is a 32-character ID or an empty body: anything longer is not our hub.
constexpr size_t MaxResponseBody = 4096;
// Digits of a Retry-After worth reading: more could overflow, and the caller caps the wait anyway.
constexpr size_t MaxRetryAfterDigits = 9;

std::string RegisterBody(const std::string& name)
{
	// For the name "n1" this gives
	// {"name":"n1","version":{"agent":"serverhub-agent","binary":true}} and a newline.
	Json::Value body(Json::objectValue);
	body["name"] = name;
	body["version"] = Json::Value(Json::objectValue);
	body["version"]["agent"] = "serverhub-agent";
	body["version"]["binary"] = true;
	return Json::FastWriter().write(body);
}
} // namespace

long RetryAfterSeconds(const std::string& value)
{
	// Only plain digits count: "120" gives 120, while an empty value, "-5" or an HTTP date gives
	// 0, so std::stol never throws here.
	if (value.empty() || value.size() > MaxRetryAfterDigits ||
	    value.find_first_not_of("0123456789") != std::string::npos)
		return 0;
	return std::stol(value);
}

RegistrationResult RegisterWithHub(const std::string& host, const std::string& port, const std::string& caFile,
                                   const std::string& name, const AgentCredentials& credentials,
                                   std::chrono::milliseconds timeout)
{
	RegistrationResult result;
	try
	{
		boost::asio::io_context ioc;
		ssl::context ctx(ssl::context::tls_client);
		// A given CA file replaces the system's CAs rather than adding to them.
		if (caFile.empty())
			ctx.set_default_verify_paths();
		else
			ctx.load_verify_file(caFile);
		ctx.set_verify_mode(ssl::verify_peer);
		// The key file is read only when a certificate is set; a bad file throws and ends up in
		// Error.
		if (!credentials.CertificateFile.empty())
		{
			ctx.use_certificate_chain_file(credentials.CertificateFile);
			ctx.use_private_key_file(credentials.KeyFile, ssl::context::pem);
		}

		beast::ssl_stream<beast::tcp_stream> stream(ioc, ctx);
		// Server name indication needs a name, not an address.
		boost::system::error_code addressError;
		boost::asio::ip::make_address(host, addressError);
		if (addressError && !SSL_set_tlsext_host_name(stream.native_handle(), host.c_str()))
			throw std::runtime_error("cannot set the server name");
		// Chain verification alone would accept a certificate issued for another host; this also
		// ties it to the host asked for.
		stream.set_verify_callback(ssl::host_name_verification(host));

		http::request<http::string_body> request{http::verb::post, "/reg", 11};
		request.set(http::field::host, host);
		request.set(http::field::content_type, "application/json");
		if (!credentials.Token.empty())
			request.set(http::field::authorization, "Bearer " + credentials.Token);
		request.body() = RegisterBody(name);
		// Sets Content-Length from the body, so it must come after the body is assigned.
		request.prepare_payload();

		// The handlers hold these locals by reference, so they must stay in scope until ioc.run()
		// returns.
		beast::flat_buffer buffer;
		http::response_parser<http::string_body> parser;
		parser.body_limit(MaxResponseBody);
		boost::system::error_code failure;
		std::string stage = "resolve";

		tcp::resolver resolver(ioc);
		// Set once, not per step: connect, handshake, send and receive share what is left. If
		// lookup and connect take 2 of 5 seconds, 3 remain.
		beast::get_lowest_layer(stream).expires_after(timeout);
		resolver.async_resolve(
		    host, port,
		    [&](const boost::system::error_code& ec, tcp::resolver::results_type endpoints)
		    {
			    if (ec)
				    return void(failure = ec);
			    // Changed before each step starts, so a failure is reported under the step that
			    // was running, as in "connect failed: ...".
			    stage = "connect";
			    beast::get_lowest_layer(stream).async_connect(
			        endpoints,
			        [&](const boost::system::error_code& ec, const tcp::endpoint&)
			        {
				        if (ec)
					        return void(failure = ec);
				        stage = "TLS handshake";
				        stream.async_handshake(
				            ssl::stream_base::client,
				            [&](const boost::system::error_code& ec)
				            {
					            if (ec)
						            return void(failure = ec);
					            stage = "send";
					            http::async_write(stream, request,
					                              [&](const boost::system::error_code& ec, size_t)
					                              {
						                              if (ec)
							                              return void(failure = ec);
						                              stage = "receive";
						                              http::async_read(stream, buffer, parser,
						                                               [&](const boost::system::error_code& ec, size_t)
						                                               {
							                                               if (ec)
								                                               failure = ec;
						                                               });
					                              });
				            });
			        });
		    });
		// Returns once no handler is pending: after the response is read, or after a failed step,
		// which starts no successor.
		ioc.run();
		if (failure)
		{
			result.Error = stage + " failed: " + failure.message();
			return result;
		}
		const auto& response = parser.get();
		result.Status = static_cast<int>(response.result_int());
		result.Reason = std::string(response.reason());
		result.Body = response.body();
		// An absent header reads as empty, which gives 0 here and no binary offer below.
		result.RetryAfter = RetryAfterSeconds(std::string(response[http::field::retry_after]));
		result.Binary = std::string(response[HubBinaryHeader]);
		// The hub closes the connection itself; a failed shutdown changes nothing.
		beast::get_lowest_layer(stream).close();
	}
	catch (const std::exception& e)
	{
		result.Error = e.what();
	}
	return result;
}
} // namespace nodeagent
