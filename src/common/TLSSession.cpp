#include "TLSSession.h"

#include "common/HTTPRules.h"
#include "common/KelUtils.h"

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/websocket/rfc6455.hpp>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <algorithm>
#include <utility>

namespace wsdetail
{
namespace http = boost::beast::http;

namespace
{
// Coalesced into one write: small answers and frames leave in as few TLS records as they fit.
constexpr size_t CoalesceLimit = 64 * 1024;
constexpr size_t MaxWriteBuffers = 16;

// A header line a handler set may not split the answer: names are tokens, values have no line ends.
bool SafeHeader(std::string_view name, std::string_view value)
{
	return httprules::IsToken(name) && value.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}
} // namespace

TLSSession::TLSSession(std::shared_ptr<SessionShared> shared, Socket socket, ContextPtr context)
    : mShared(std::move(shared)), mContext(std::move(context)),
      mStrand(boost::asio::make_strand(static_cast<boost::asio::io_context&>(socket.get_executor().context()))),
      mStream(std::move(socket), *mContext), mTimer(mStrand)
{
	++mShared->Live;
}

TLSSession::~TLSSession()
{
	--mShared->Live;
}

void TLSSession::Start()
{
	boost::system::error_code ec;
	auto& socket = mStream.next_layer();
	socket.set_option(boost::asio::ip::tcp::no_delay(true), ec);
	const auto remote = socket.remote_endpoint(ec);
	if (!ec)
		mRemote = remote.address().to_string() + ":" + std::to_string(remote.port());
	boost::asio::dispatch(mStrand,
	                      [self = shared_from_this()]
	                      {
		                      self->SetReadDeadline(Clock::now() + self->mShared->HandshakeTimeout);
		                      self->mStream.async_handshake(
		                          boost::asio::ssl::stream_base::server,
		                          boost::asio::bind_executor(self->mStrand, [self](const boost::system::error_code& e)
		                                                     { self->OnHandshake(e); }));
	                      });
}

void TLSSession::OnHandshake(const boost::system::error_code& ec)
{
	if (mState != EState::Handshake)
		return;
	if (ec)
	{
		mShared->HandshakeFailures.fetch_add(1, std::memory_order_relaxed);
		mShared->Owner.Log(logs::Verbose, "TLS handshake with %s failed: %s", mRemote.c_str(), ec.message().c_str());
		End();
		return;
	}
	mShared->Handshakes.fetch_add(1, std::memory_order_relaxed);
	mState = EState::HTTP;
	if (mShared->bStopping)
	{
		End();
		return;
	}
	ReadPeerIdentity();
	// The first request's head is due within the handshake timeout, like the TLS handshake.
	SetReadDeadline(Clock::now() + mShared->HandshakeTimeout);
	ReadMore();
}

void TLSSession::ReadPeerIdentity()
{
	SSL* ssl = mStream.native_handle();
	X509* cert = SSL_get0_peer_certificate(ssl);
	if (cert == nullptr)
		return;
	mPeer.bPresented = true;
	mPeer.bVerified = SSL_get_verify_result(ssl) == X509_V_OK;
	BIO* out = BIO_new(BIO_s_mem());
	if (out == nullptr)
		return;
	if (X509_NAME_print_ex(out, X509_get_subject_name(cert), 0, XN_FLAG_RFC2253) >= 0)
	{
		char* data = nullptr;
		const long size = BIO_get_mem_data(out, &data);
		if (data != nullptr && size > 0)
			mPeer.Subject.assign(data, static_cast<size_t>(size));
	}
	BIO_free(out);
}

// ---- reading ----

bool TLSSession::ReadingPaused() const
{
	switch (mState)
	{
		case EState::HTTP:
			return bNoMoreRequests || bUpgradePending || mWaiting.size() >= MaxPipelined ||
			       mOutputBytes.load() > OutputPause;
		case EState::WebSocket:
			// Bytes websocketpp has not taken yet: it takes them when it reads again.
			return mInput.size() > 0;
		default:
			return true;
	}
}

void TLSSession::ReadMore()
{
	if (bReading || ReadingPaused())
		return;
	bReading = true;
	mStream.async_read_some(
	    mInput.prepare(ReadChunk),
	    boost::asio::bind_executor(mStrand, [self = shared_from_this()](const boost::system::error_code& ec,
	                                                                    size_t bytes) { self->OnRead(ec, bytes); }));
}

void TLSSession::OnRead(const boost::system::error_code& ec, size_t bytes)
{
	bReading = false;
	if (mState == EState::Closed)
		return;
	if (mState == EState::Closing)
	{
		// Lingering: what the peer still sends is dropped.
		if (ec)
			End();
		else
			Linger();
		return;
	}
	if (ec)
	{
		if (ec != boost::asio::error::eof && ec != boost::asio::ssl::error::stream_truncated)
			mShared->Owner.Log(logs::Verbose, "Connection from %s ended: %s", mRemote.c_str(), ec.message().c_str());
		End();
		return;
	}
	mInput.commit(bytes);
	FeedInput();
	ReadMore();
}

void TLSSession::FeedInput()
{
	if (bReading)
		return;
	if (mState == EState::HTTP)
		ParseRequests();
	else if (mState == EState::WebSocket)
	{
		const auto data = mInput.data();
		FeedWebSocket(static_cast<const char*>(data.data()), data.size());
	}
}

void TLSSession::ParseRequests()
{
	// A read in flight owns the input buffer's free space (consuming everything moves it); its
	// completion parses what came.
	if (bReading)
		return;
	while (mState == EState::HTTP && !ReadingPaused() && mInput.size() > 0)
	{
		if (!mParser)
		{
			mParser.emplace();
			mParser->header_limit(MaxHeadSize);
			mParser->body_limit(mShared->MaxBodySize);
			bHeadSeen = false;
			// The head is due within the handshake timeout of its first byte.
			SetReadDeadline(Clock::now() + mShared->HandshakeTimeout);
		}
		boost::beast::error_code ec;
		const size_t used = mParser->put(mInput.data(), ec);
		if (ec && ec != http::error::need_more)
		{
			mInput.consume(mInput.size());
			RefuseRequest(ec == http::error::body_limit ? 413 : ec == http::error::header_limit ? 431 : 400);
			return;
		}
		if (!bHeadSeen && mParser->is_header_done())
		{
			bHeadSeen = true;
			if (boost::beast::websocket::is_upgrade(mParser->get()))
			{
				if (!mParser->is_done())
				{
					mInput.consume(mInput.size());
					RefuseRequest(400);
					return;
				}
				// websocketpp reads the request itself: the head's own bytes, exactly.
				mUpgradeHead.assign(static_cast<const char*>(mInput.data().data()), used);
				mInput.consume(used);
				mUpgradeRequest = mParser->release();
				mParser.reset();
				bUpgradePending = true;
				SetReadDeadline(Clock::time_point::max());
				MaybeStartWebSocket();
				return;
			}
			const auto expect = mParser->get()[http::field::expect];
			if (!mParser->is_done() &&
			    kelutils::EqualsNoCase(std::string_view(expect.data(), expect.size()), "100-continue") &&
			    mWaiting.empty())
			{
				Enqueue("HTTP/1.1 100 Continue\r\n\r\n");
				StartWrite();
			}
		}
		mInput.consume(used);
		if (mParser->is_done())
		{
			Dispatch(mParser->release());
			mParser.reset();
			WriteReadyAnswers();
			continue;
		}
		if (used == 0)
			break;
		// Body bytes keep the connection alive; a head still has its deadline.
		if (bHeadSeen)
			SetReadDeadline(Clock::now() + mShared->KeepAliveTimeout);
	}
	if (mState != EState::HTTP || mParser)
		return;
	// Between requests: idle while nothing waits for an answer.
	if (mWaiting.empty())
		SetReadDeadline(Clock::now() + mShared->KeepAliveTimeout);
	else
		SetReadDeadline(Clock::time_point::max());
	StartWrite();
}

void TLSSession::RefuseRequest(unsigned status)
{
	mParser.reset();
	bNoMoreRequests = true;
	SetReadDeadline(Clock::time_point::max());
	auto exchange = std::make_shared<HTTPExchange>(weak_from_this(), mStrand, HTTPExchange::Request(), mRemote);
	exchange->SetStatus(status);
	exchange->MarkReady();
	mWaiting.push_back({exchange, false, false, false});
	WriteReadyAnswers();
	StartWrite();
}

void TLSSession::Dispatch(HTTPExchange::Request&& request)
{
	++mRequests;
	Waiting waiting;
	waiting.bKeepAlive = request.keep_alive() && mRequests < mShared->MaxRequests && !mShared->bStopping;
	waiting.bHead = request.method() == http::verb::head;
	waiting.bHTTP10 = request.version() < 11;
	if (!waiting.bKeepAlive)
		bNoMoreRequests = true;
	waiting.Exchange = std::make_shared<HTTPExchange>(weak_from_this(), mStrand, std::move(request), mRemote, mPeer);
	mWaiting.push_back(waiting);
	const HTTPExchangePtr& exchange = waiting.Exchange;
	try
	{
		if (mShared->HTTPHandler)
			mShared->HTTPHandler(exchange);
		else
			exchange->SetStatus(404);
	}
	catch (const std::exception& e)
	{
		mShared->Owner.Log(logs::Error, "Exception in the HTTP handler: %s", logs::EscapeForLog(e.what()).c_str());
		exchange->SetStatus(500);
		exchange->SetBody({});
		exchange->MarkReady();
	}
	if (!exchange->IsDeferred())
		exchange->MarkReady();
}

void TLSSession::AnswerReady(const HTTPExchangePtr& exchange)
{
	if (mState != EState::HTTP)
		return;
	exchange->MarkReady();
	WriteReadyAnswers();
	StartWrite();
	Resume();
}

void TLSSession::WriteReadyAnswers()
{
	while (!mWaiting.empty() && mWaiting.front().Exchange->IsReady())
	{
		Waiting waiting = std::move(mWaiting.front());
		mWaiting.pop_front();
		if (mShared->bStopping)
			waiting.bKeepAlive = false;
		waiting.Exchange->MarkSent();
		WriteAnswer(*waiting.Exchange, waiting);
		if (!waiting.bKeepAlive)
		{
			// Nothing after this answer: requests read after it are dropped unanswered.
			for (auto& rest : mWaiting)
				rest.Exchange->ConnectionEnded();
			mWaiting.clear();
			bNoMoreRequests = true;
			CloseAfterWrite();
			return;
		}
	}
}

void TLSSession::WriteAnswer(HTTPExchange& exchange, const Waiting& waiting)
{
	const unsigned code = exchange.Status();
	std::string reason = exchange.Reason();
	if (reason.empty() || reason.find_first_of("\r\n") != std::string::npos)
		reason = httprules::ReasonPhrase(code);
	const bool bNoBody = code / 100 == 1 || code == 204 || code == 304;
	std::string& body = exchange.AnswerBody();
	const bool bBodyInline = !bNoBody && !waiting.bHead && body.size() <= CoalesceLimit / 4;

	std::string out;
	out.reserve(256 + (bBodyInline ? body.size() : 0));
	out += "HTTP/1.1 ";
	out += std::to_string(code);
	out += ' ';
	out += reason;
	out += "\r\n";
	bool bServer = false;
	for (const auto& [name, value] : exchange.AnswerHeaders())
	{
		// Framing is the transport's: never taken from a handler.
		if (httprules::IsFraming(name) || !SafeHeader(name, value))
			continue;
		bServer = bServer || kelutils::EqualsNoCase(name, "Server");
		out += name;
		out += ": ";
		out += value;
		out += "\r\n";
	}
	if (!bServer && !mShared->ServerName.empty())
	{
		out += "Server: ";
		out += mShared->ServerName;
		out += "\r\n";
	}
	if (!bNoBody)
	{
		// A HEAD answer announces the length of the body a GET would get, when the handler knows it.
		const auto& headLength = exchange.HeadLength();
		out += "Content-Length: ";
		out += std::to_string(waiting.bHead && headLength ? *headLength : body.size());
		out += "\r\n";
	}
	if (!waiting.bKeepAlive)
		out += "Connection: close\r\n";
	else if (waiting.bHTTP10)
		out += "Connection: keep-alive\r\n";
	out += "\r\n";
	if (bBodyInline)
		out += body;
	Enqueue(std::move(out));
	if (!bNoBody && !waiting.bHead && !bBodyInline)
		Enqueue(std::move(body));
}

void TLSSession::Resume()
{
	if (mState == EState::HTTP)
	{
		if (bUpgradePending)
			MaybeStartWebSocket();
		else
			ParseRequests();
	}
	ReadMore();
}

// ---- WebSocket ----

void TLSSession::MaybeStartWebSocket()
{
	if (bUpgradePending && mWaiting.empty() && mState == EState::HTTP)
		StartWebSocket();
}

bool TLSSession::AdmitUpgrade()
{
	HTTPExchange::Request request = std::move(mUpgradeRequest);
	mUpgradeRequest = {};
	if (!mShared->UpgradeHandler)
		return true;
	const bool bHTTP10 = request.version() < 11;
	auto exchange = std::make_shared<HTTPExchange>(weak_from_this(), mStrand, std::move(request), mRemote, mPeer);
	try
	{
		if (mShared->UpgradeHandler(exchange))
			return true;
	}
	catch (const std::exception& e)
	{
		mShared->Owner.Log(logs::Error, "Exception in the upgrade handler: %s", logs::EscapeForLog(e.what()).c_str());
		exchange->SetStatus(500);
		exchange->SetBody({});
	}
	mUpgradeHead.clear();
	bNoMoreRequests = true;
	exchange->MarkReady();
	mWaiting.push_back({exchange, false, false, bHTTP10});
	WriteReadyAnswers();
	StartWrite();
	return false;
}

void TLSSession::StartWebSocket()
{
	bUpgradePending = false;
	if (!AdmitUpgrade())
		return;
	StreamServer::connection_ptr con;
	try
	{
		websocketpp::lib::error_code ec;
		con = mShared->Endpoint.get_connection();
	}
	catch (const std::exception& e)
	{
		mShared->Owner.Log(logs::Error, "Could not prepare a WebSocket connection: %s", e.what());
	}
	if (!con)
	{
		End();
		return;
	}
	con->Attach(mStrand, weak_from_this());
	con->SetPeer(mPeer);
	con->set_secure(true);
	con->set_remote_endpoint(mRemote);
	const std::weak_ptr<TLSSession> weak = weak_from_this();
	con->set_vector_write_handler(
	    [weak](websocketpp::connection_hdl, const std::vector<websocketpp::transport::buffer>& buffers)
	    {
		    if (auto self = weak.lock())
			    self->WriteFrames(buffers);
		    return websocketpp::lib::error_code();
	    });
	con->set_write_handler(
	    [weak](websocketpp::connection_hdl, const char* data, size_t size)
	    {
		    if (auto self = weak.lock())
			    self->WriteBytes(data, size);
		    return websocketpp::lib::error_code();
	    });
	con->set_shutdown_handler(
	    [weak](websocketpp::connection_hdl)
	    {
		    if (auto self = weak.lock())
			    self->OnWebSocketShutdown();
		    return websocketpp::lib::error_code();
	    });
	mState = EState::WebSocket;
	mWebSocket = con;
	SetReadDeadline(Clock::time_point::max());
	++mInWebSocket;
	try
	{
		con->start();
	}
	catch (const std::exception& e)
	{
		mShared->Owner.Log(logs::Error, "Could not start a WebSocket connection: %s", e.what());
	}
	--mInWebSocket;
	const std::string head = std::move(mUpgradeHead);
	mUpgradeHead.clear();
	mUpgradeHead.shrink_to_fit();
	FeedWebSocket(head.data(), head.size());
	FeedInput();
	if (mInput.size() == 0)
		mInput.shrink_to_fit();
}

void TLSSession::FeedWebSocket(const char* data, size_t size)
{
	if (size == 0 || !mWebSocket || mState != EState::WebSocket)
		return;
	// The input buffer's bytes are consumed by what websocketpp takes; others are fed in full.
	const bool bFromInput = mInput.size() > 0 && data == static_cast<const char*>(mInput.data().data());
	size_t taken = 0;
	++mInWebSocket;
	try
	{
		taken = mWebSocket->read_all(data, size);
	}
	catch (const std::exception& e)
	{
		mShared->Owner.Log(logs::Error, "WebSocket input from %s failed: %s", mRemote.c_str(), e.what());
	}
	--mInWebSocket;
	if (!bFromInput)
		return;
	mInput.consume(taken);
	// An idle WebSocket keeps no read buffer of its own (websocketpp keeps one).
	if (mInput.size() == 0)
		mInput.shrink_to_fit();
}

void TLSSession::WriteFrames(const std::vector<websocketpp::transport::buffer>& buffers)
{
	if (mState == EState::Closed)
		return;
	size_t total = 0;
	for (const auto& buffer : buffers)
		total += buffer.len;
	std::string out;
	out.reserve(total);
	for (const auto& buffer : buffers)
		out.append(buffer.buf, buffer.len);
	Enqueue(std::move(out));
	StartWrite();
}

void TLSSession::WriteBytes(const char* data, size_t size)
{
	if (mState == EState::Closed)
		return;
	Enqueue(std::string(data, size));
	StartWrite();
}

void TLSSession::OnWebSocketShutdown()
{
	if (mState == EState::WebSocket)
		CloseAfterWrite();
}

// ---- writing ----

void TLSSession::Enqueue(std::string&& data)
{
	if (data.empty() || mState == EState::Closed)
		return;
	mOutputBytes += data.size();
	if (mOutput.size() > mInFlight && mOutput.back().size() + data.size() <= CoalesceLimit)
		mOutput.back() += data;
	else
		mOutput.push_back(std::move(data));
}

void TLSSession::StartWrite()
{
	if (bWriting || mOutput.empty() || mState == EState::Closed)
		return;
	mWriteBuffers.clear();
	for (mInFlight = 0; mInFlight < mOutput.size() && mInFlight < MaxWriteBuffers; ++mInFlight)
		mWriteBuffers.emplace_back(boost::asio::buffer(mOutput[mInFlight]));
	bWriting = true;
	if (mWriteDeadline == Clock::time_point::max())
		SetWriteDeadline(Clock::now() + mShared->KeepAliveTimeout);
	boost::asio::async_write(
	    mStream, mWriteBuffers,
	    boost::asio::bind_executor(mStrand, [self = shared_from_this()](const boost::system::error_code& ec,
	                                                                    size_t bytes) { self->OnWrite(ec, bytes); }));
}

void TLSSession::OnWrite(const boost::system::error_code& ec, size_t bytes)
{
	bWriting = false;
	if (mState == EState::Closed)
		return;
	if (ec)
	{
		mShared->Owner.Log(logs::Verbose, "Writing to %s failed: %s", mRemote.c_str(), ec.message().c_str());
		End();
		return;
	}
	mOutputBytes -= bytes;
	mOutput.erase(mOutput.begin(), mOutput.begin() + static_cast<std::ptrdiff_t>(mInFlight));
	mInFlight = 0;
	if (!mOutput.empty())
	{
		SetWriteDeadline(Clock::now() + mShared->KeepAliveTimeout);
		StartWrite();
		return;
	}
	SetWriteDeadline(Clock::time_point::max());
	if (bCloseAfterWrite)
	{
		BeginShutdown();
		return;
	}
	Resume();
}

// ---- deadlines ----

void TLSSession::SetReadDeadline(Clock::time_point when)
{
	mReadDeadline = when;
	ArmTimer();
}

void TLSSession::SetWriteDeadline(Clock::time_point when)
{
	mWriteDeadline = when;
	ArmTimer();
}

void TLSSession::ArmTimer()
{
	if (mState == EState::Closed)
		return;
	// Armed until the session ends, without a deadline when none is set: the timer's handler may be
	// all that holds the session, while no read is pending and answers are awaited.
	const auto next = std::min(mReadDeadline, mWriteDeadline);
	// A timer that fires earlier finds nothing due and re-arms for the rest.
	if (bTimerArmed && mArmedFor <= next)
		return;
	mArmedFor = next;
	bTimerArmed = true;
	mTimer.expires_at(next);
	mTimer.async_wait(boost::asio::bind_executor(
	    mStrand, [self = shared_from_this()](const boost::system::error_code& ec) { self->OnTimer(ec); }));
}

void TLSSession::OnTimer(const boost::system::error_code& ec)
{
	// Cancelled: re-armed for an earlier deadline, or the session ended.
	if (ec == boost::asio::error::operation_aborted || mState == EState::Closed)
		return;
	bTimerArmed = false;
	const auto now = Clock::now();
	if (mReadDeadline <= now || mWriteDeadline <= now)
	{
		if (mState == EState::Closing)
			mShared->Owner.Log(logs::VeryVerbose, "Connection from %s closed after lingering", mRemote.c_str());
		else if (mWriteDeadline <= now)
			mShared->Owner.Log(logs::Info, "Closing the connection from %s: nothing written for %lld ms",
			                   mRemote.c_str(), static_cast<long long>(mShared->KeepAliveTimeout.count()));
		else
			mShared->Owner.Log(logs::Verbose, "Closing the connection from %s: it timed out waiting for data",
			                   mRemote.c_str());
		End();
		return;
	}
	ArmTimer();
}

// ---- ending ----

void TLSSession::RequestStop()
{
	switch (mState)
	{
		case EState::Handshake:
			End();
			break;
		case EState::HTTP:
			bNoMoreRequests = true;
			if (mWaiting.empty())
			{
				mParser.reset();
				CloseAfterWrite();
			}
			break;
		default:
			// WebSockets are closed by their owner, with a close code.
			break;
	}
}

void TLSSession::CloseAfterWrite()
{
	bCloseAfterWrite = true;
	if (!bWriting && mOutput.empty())
		BeginShutdown();
}

void TLSSession::BeginShutdown()
{
	if (mState == EState::Closing || mState == EState::Closed)
		return;
	mState = EState::Closing;
	// Quiet: the session stays resumable without waiting for the peer's close_notify.
	SSL* ssl = mStream.native_handle();
	SSL_set_quiet_shutdown(ssl, 1);
	SSL_shutdown(ssl);
	boost::system::error_code ec;
	mStream.next_layer().shutdown(Socket::shutdown_send, ec);
	if (ec)
	{
		boost::asio::post(mStrand, [self = shared_from_this()] { self->End(); });
		return;
	}
	SetWriteDeadline(Clock::time_point::max());
	SetReadDeadline(Clock::now() + LingerTime);
	if (!bReading)
		Linger();
}

void TLSSession::Linger()
{
	bReading = true;
	// Not the input buffer: a WebSocket's shutdown comes while its input is being fed.
	if (!mLingerBuffer)
		mLingerBuffer = std::make_unique<char[]>(LingerChunk);
	mStream.next_layer().async_read_some(
	    boost::asio::buffer(mLingerBuffer.get(), LingerChunk),
	    boost::asio::bind_executor(mStrand,
	                               [self = shared_from_this()](const boost::system::error_code& ec, size_t)
	                               {
		                               self->bReading = false;
		                               if (self->mState != EState::Closing)
			                               return;
		                               if (ec)
			                               self->End();
		                               else
			                               self->Linger();
	                               }));
}

void TLSSession::End()
{
	if (mState == EState::Closed)
		return;
	if (mInWebSocket > 0)
	{
		// websocketpp holds its read lock in the call under way.
		boost::asio::post(mStrand, [self = shared_from_this()] { self->End(); });
		return;
	}
	mState = EState::Closed;
	boost::system::error_code ec;
	mTimer.cancel();
	mStream.next_layer().close(ec);
	mParser.reset();
	std::deque<Waiting> waiting;
	waiting.swap(mWaiting);
	for (auto& item : waiting)
		item.Exchange->ConnectionEnded();
	mOutput.clear();
	mInFlight = 0;
	mOutputBytes = 0;
	if (auto con = std::move(mWebSocket))
	{
		try
		{
			con->eof();
		}
		catch (const std::exception& e)
		{
			mShared->Owner.Log(logs::Error, "Ending a WebSocket connection from %s failed: %s", mRemote.c_str(),
			                   e.what());
		}
		con->CancelTimers();
	}
}
} // namespace wsdetail
