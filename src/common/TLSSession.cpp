#include "TLSSession.h"

#include "common/HTTPRules.h"
#include "common/KelUtils.h"

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/websocket/rfc6455.hpp>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

namespace wsdetail
{
namespace http = boost::beast::http;

namespace
{
// Coalesced into one piece of output: small answers and frames leave in as few TLS records as
// they fit.
constexpr size_t CoalesceLimit = 64 * 1024;
// Frames up to this size are gathered in the thread's staging buffer and written from there.
constexpr size_t StagingSize = 16 * 1024;

// A header line a handler set may not split the answer: names are tokens, values have no line ends.
bool SafeHeader(std::string_view name, std::string_view value)
{
	return httprules::IsToken(name) && value.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

// The thread's read buffer: a session keeps only what it could not use.
char* ReadBuffer()
{
	thread_local std::unique_ptr<char[]> buffer(new char[TLSSession::ReadChunk]);
	return buffer.get();
}

char* StagingBuffer()
{
	thread_local std::unique_ptr<char[]> buffer(new char[StagingSize]);
	return buffer.get();
}

// A whole request head is in [data, data + size): the parser gets heads only whole, so that the
// bytes an upgrade hands to websocketpp are exactly the head's.
bool HeadComplete(const char* data, size_t size)
{
	return std::string_view(data, size).find("\r\n\r\n") != std::string_view::npos;
}
} // namespace

TLSSession::TLSSession(std::shared_ptr<SessionShared> shared, Socket socket, ContextPtr context)
    : mShared(std::move(shared)), mContext(std::move(context)),
      mStrand(boost::asio::make_strand(static_cast<boost::asio::io_context&>(socket.get_executor().context()))),
      mSocket(std::move(socket)), mTimer(mStrand), mHTTP(std::make_unique<HTTPState>())
{
	++mShared->Live;
}

TLSSession::~TLSSession()
{
	if (bTracked)
	{
		std::lock_guard<std::mutex> lock(mShared->SessionsMutex);
		if (mPrevSession)
			mPrevSession->mNextSession = mNextSession;
		else
			mShared->FirstSession = mNextSession;
		if (mNextSession)
			mNextSession->mPrevSession = mPrevSession;
	}
	--mShared->Live;
}

std::vector<std::shared_ptr<TLSSession>> TLSSession::LiveSessions(SessionShared& shared)
{
	std::vector<std::shared_ptr<TLSSession>> live;
	std::lock_guard<std::mutex> lock(shared.SessionsMutex);
	// A session whose last owner is gone fails to lock, and unlinks itself once this lock is free.
	for (TLSSession* session = shared.FirstSession; session; session = session->mNextSession)
		if (auto locked = session->weak_from_this().lock())
			live.push_back(std::move(locked));
	return live;
}

void TLSSession::Start()
{
	{
		std::lock_guard<std::mutex> lock(mShared->SessionsMutex);
		// Accepted as the server stopped, after it told every session: closed unstarted.
		if (mShared->bStopping)
			return;
		mNextSession = mShared->FirstSession;
		if (mNextSession)
			mNextSession->mPrevSession = this;
		mShared->FirstSession = this;
		bTracked = true;
	}
	boost::system::error_code ec;
	mSocket.set_option(boost::asio::ip::tcp::no_delay(true), ec);
	mSocket.non_blocking(true, ec);
	const auto remote = mSocket.remote_endpoint(ec);
	if (!ec)
		mRemote = remote.address().to_string() + ":" + std::to_string(remote.port());
	boost::asio::dispatch(
	    mStrand,
	    [self = shared_from_this()]
	    {
		    self->SetReadDeadline(Clock::now() + self->mShared->HandshakeTimeout);
		    if (!self->mTLS.Open(self->mContext->native_handle(), self->mSocket.native_handle(), true))
		    {
			    self->mShared->HandshakeFailures.fetch_add(1, std::memory_order_relaxed);
			    self->mShared->Owner.Log(logs::Error, "TLS with %s could not start: %s", self->mRemote.c_str(),
			                             self->mTLS.Error().c_str());
			    self->End();
			    return;
		    }
		    self->Pump();
	    });
}

// ---- the pump ----

void TLSSession::Pump()
{
	if (bPumping)
	{
		bPumpAgain = true;
		return;
	}
	bPumping = true;
	do
	{
		bPumpAgain = false;
		PumpOnce();
	} while (bPumpAgain && mState != EState::Closed);
	bPumping = false;
	ArrangeWaits();
}

void TLSSession::PumpOnce()
{
	if (mState == EState::Handshake)
	{
		Handshake();
		if (mState == EState::Handshake)
			return;
	}
	Flush();
	// Bytes kept while reading paused go first.
	if (!mInput.empty() && WantsInput())
		ConsumeKept();
	for (int reads = 0; ReadSome(); ++reads)
	{
		Flush();
		if (reads + 1 == ReadsPerTurn && mState != EState::Closed)
		{
			// A peer that keeps sending lets the thread's other connections run in between.
			if (!bPumpPosted)
			{
				bPumpPosted = true;
				boost::asio::post(mStrand,
				                  [self = shared_from_this()]
				                  {
					                  self->bPumpPosted = false;
					                  if (self->mState != EState::Closed)
						                  self->Pump();
				                  });
			}
			return;
		}
	}
}

void TLSSession::Handshake()
{
	if (mReadBlock != EBlock::None)
		return;
	switch (mTLS.Handshake())
	{
		case TLSSocket::EStatus::Done:
			OnHandshake();
			return;
		case TLSSocket::EStatus::WantRead:
			mReadBlock = EBlock::Readable;
			return;
		case TLSSocket::EStatus::WantWrite:
			// TLS 1.3 tickets are written during the handshake.
			mReadBlock = EBlock::Writable;
			return;
		case TLSSocket::EStatus::Closed:
		case TLSSocket::EStatus::Failed:
			mShared->HandshakeFailures.fetch_add(1, std::memory_order_relaxed);
			mShared->Owner.Log(logs::Verbose, "TLS handshake with %s failed: %s", mRemote.c_str(),
			                   mTLS.Error().empty() ? "the peer ended the connection" : mTLS.Error().c_str());
			End();
			return;
	}
}

void TLSSession::OnHandshake()
{
	mShared->Handshakes.fetch_add(1, std::memory_order_relaxed);
	mState = EState::HTTP;
	if (mShared->bStopping)
	{
		End();
		return;
	}
	ReadPeerIdentity();
	NoteActivity();
	// The first request's head is due within the handshake timeout, like the TLS handshake.
	SetReadDeadline(Clock::now() + mShared->HandshakeTimeout);
}

void TLSSession::ReadPeerIdentity()
{
	SSL* ssl = mTLS.Native();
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

bool TLSSession::ReadingPaused() const
{
	switch (mState)
	{
		case EState::HTTP:
			return bNoMoreRequests || mHTTP->bUpgradePending || mHTTP->Exchanges.size() >= MaxPipelined ||
			       mOutputBytes.load() > OutputPause;
		case EState::WebSocket:
			// Bytes websocketpp has not taken yet: it takes them when it reads again.
			return !mInput.empty();
		default:
			return true;
	}
}

bool TLSSession::WantsInput() const
{
	return (mState == EState::HTTP || mState == EState::WebSocket) && !ReadingPaused();
}

bool TLSSession::ReadSome()
{
	if (mReadBlock != EBlock::None || !WantsInput())
		return false;
	char* buffer = ReadBuffer();
	const auto result = mTLS.Read(buffer, ReadChunk);
	switch (result.Status)
	{
		case TLSSocket::EStatus::Done:
			NoteActivity();
			Consume(buffer, result.Bytes);
			return true;
		case TLSSocket::EStatus::WantRead:
			mReadBlock = EBlock::Readable;
			return false;
		case TLSSocket::EStatus::WantWrite:
			// A key update's answer, say, waits for room to write.
			mReadBlock = EBlock::Writable;
			return false;
		case TLSSocket::EStatus::Closed:
			End();
			return false;
		case TLSSocket::EStatus::Failed:
			mShared->Owner.Log(logs::Verbose, "Connection from %s ended: %s", mRemote.c_str(), mTLS.Error().c_str());
			End();
			return false;
	}
	return false;
}

void TLSSession::Consume(const char* data, size_t size)
{
	if (!mInput.empty())
	{
		mInput.append(data, size);
		ConsumeKept();
		return;
	}
	const size_t used = Process(data, size);
	if (used < size && (mState == EState::HTTP || mState == EState::WebSocket))
		mInput.assign(data + used, size - used);
}

void TLSSession::ConsumeKept()
{
	if (mInput.empty())
		return;
	// Processing never reads, so the kept bytes stay where they are until it returns.
	const size_t used = Process(mInput.data(), mInput.size());
	mInput.erase(0, std::min(used, mInput.size()));
}

size_t TLSSession::Process(const char* data, size_t size)
{
	if (mState == EState::HTTP)
		return ParseRequests(data, size);
	if (mState == EState::WebSocket)
		return FeedWebSocket(data, size);
	// Closing or closed: dropped.
	return size;
}

bool TLSSession::WriteSome(const char* data, size_t size, size_t& written)
{
	written = 0;
	while (written < size)
	{
		const auto result = mTLS.Write(data + written, size - written);
		switch (result.Status)
		{
			case TLSSocket::EStatus::Done:
				written += result.Bytes;
				continue;
			case TLSSocket::EStatus::WantWrite:
				mWriteBlock = EBlock::Writable;
				return true;
			case TLSSocket::EStatus::WantRead:
				mWriteBlock = EBlock::Readable;
				return true;
			case TLSSocket::EStatus::Closed:
			case TLSSocket::EStatus::Failed:
				mShared->Owner.Log(logs::Verbose, "Writing to %s failed: %s", mRemote.c_str(),
				                   mTLS.Error().empty() ? "the peer ended the connection" : mTLS.Error().c_str());
				End();
				return false;
		}
	}
	return true;
}

bool TLSSession::Flush()
{
	bool bWrote = false;
	while (!mOutput.empty() && mWriteBlock == EBlock::None && mState != EState::Closed)
	{
		const std::string& front = mOutput.front();
		size_t written = 0;
		// An ended session has no queue left to account for.
		if (!WriteSome(front.data() + mOutputOffset, front.size() - mOutputOffset, written))
			return bWrote;
		bWrote = bWrote || written > 0;
		mOutputOffset += written;
		mOutputBytes -= written;
		if (mOutputOffset == front.size())
		{
			mOutput.erase(mOutput.begin());
			mOutputOffset = 0;
		}
	}
	if (mState == EState::Closed)
		return bWrote;
	if (bWrote)
		NoteActivity();
	if (!mOutput.empty())
	{
		// A write that makes no progress for the keep-alive timeout ends the connection.
		if (bWrote || mWriteDeadline == Clock::time_point::max())
			SetWriteDeadline(Clock::now() + mShared->KeepAliveTimeout);
		// Outside the pump (an answer or a frame from elsewhere) nobody else would wait for room.
		if (!bPumping)
			ArrangeWaits();
		return bWrote;
	}
	if (mWriteDeadline != Clock::time_point::max())
		SetWriteDeadline(Clock::time_point::max());
	if (bCloseAfterWrite)
		BeginShutdown();
	return bWrote;
}

void TLSSession::ArrangeWaits()
{
	if (mState == EState::Closed)
		return;
	const bool bReadable =
	    mReadBlock == EBlock::Readable || mWriteBlock == EBlock::Readable || mState == EState::Closing;
	const bool bWritable = mReadBlock == EBlock::Writable || mWriteBlock == EBlock::Writable;
	if (bReadable && !bWaitingReadable)
	{
		bWaitingReadable = true;
		mSocket.async_wait(Socket::wait_read,
		                   boost::asio::bind_executor(mStrand, [self = shared_from_this()](const auto& ec)
		                                              { self->OnReadiness(true, ec); }));
	}
	if (bWritable && !bWaitingWritable)
	{
		bWaitingWritable = true;
		mSocket.async_wait(Socket::wait_write,
		                   boost::asio::bind_executor(mStrand, [self = shared_from_this()](const auto& ec)
		                                              { self->OnReadiness(false, ec); }));
	}
}

void TLSSession::OnReadiness(bool bReadable, const boost::system::error_code& ec)
{
	(bReadable ? bWaitingReadable : bWaitingWritable) = false;
	if (mState == EState::Closed)
		return;
	if (ec)
	{
		mShared->Owner.Log(logs::Verbose, "Waiting on the connection from %s failed: %s", mRemote.c_str(),
		                   ec.message().c_str());
		End();
		return;
	}
	const EBlock ready = bReadable ? EBlock::Readable : EBlock::Writable;
	if (mReadBlock == ready)
		mReadBlock = EBlock::None;
	if (mWriteBlock == ready)
		mWriteBlock = EBlock::None;
	if (mState == EState::Closing)
	{
		if (bReadable)
			Linger();
		if (mState == EState::Closing)
			ArrangeWaits();
		return;
	}
	Pump();
}

void TLSSession::NoteActivity()
{
	bActive = true;
	if (bHoldsBuffers)
		return;
	bHoldsBuffers = true;
	mIdleDeadline = Clock::now() + IdleRelease;
	ArmTimer();
}

void TLSSession::ReleaseIdleBuffers()
{
	mIdleDeadline = Clock::time_point::max();
	if (bActive)
	{
		// Busy since the last look: look again later.
		bActive = false;
		mIdleDeadline = Clock::now() + IdleRelease;
		return;
	}
	bHoldsBuffers = false;
	if (mState != EState::HTTP && mState != EState::WebSocket)
		return;
	mTLS.FreeBuffers();
	if (mInput.empty())
		std::string().swap(mInput);
	if (mOutput.empty())
		std::vector<std::string>().swap(mOutput);
	if (mHTTP && mHTTP->Exchanges.empty())
		std::vector<Waiting>().swap(mHTTP->Exchanges);
	mShared->IdleReleases.fetch_add(1, std::memory_order_relaxed);
}

// ---- HTTP ----

size_t TLSSession::ParseRequests(const char* data, size_t size)
{
	size_t offset = 0;
	while (mState == EState::HTTP && !ReadingPaused() && offset < size)
	{
		if (!mHTTP->Parser)
		{
			mHTTP->Parser.emplace();
			mHTTP->Parser->header_limit(MaxHeadSize);
			mHTTP->Parser->body_limit(mShared->MaxBodySize);
			mHTTP->bHeadSeen = false;
			// The head is due within the handshake timeout of its first byte.
			SetReadDeadline(Clock::now() + mShared->HandshakeTimeout);
		}
		const char* at = data + offset;
		const size_t left = size - offset;
		if (!mHTTP->bHeadSeen && !HeadComplete(at, left))
		{
			if (left > MaxHeadSize)
			{
				RefuseRequest(431);
				return size;
			}
			break;
		}
		boost::beast::error_code ec;
		const size_t used = mHTTP->Parser->put(boost::asio::buffer(at, left), ec);
		if (ec && ec != http::error::need_more)
		{
			RefuseRequest(ec == http::error::body_limit ? 413 : ec == http::error::header_limit ? 431 : 400);
			return size;
		}
		if (!mHTTP->bHeadSeen && mHTTP->Parser->is_header_done())
		{
			mHTTP->bHeadSeen = true;
			if (boost::beast::websocket::is_upgrade(mHTTP->Parser->get()))
			{
				if (!mHTTP->Parser->is_done())
				{
					RefuseRequest(400);
					return size;
				}
				// websocketpp reads the request itself: the head's own bytes, exactly.
				mHTTP->UpgradeHead.assign(at, used);
				offset += used;
				mHTTP->UpgradeRequest = mHTTP->Parser->release();
				mHTTP->Parser.reset();
				mHTTP->bUpgradePending = true;
				SetReadDeadline(Clock::time_point::max());
				MaybeStartWebSocket();
				// Bytes after the head are the WebSocket's, once it runs.
				if (mState == EState::WebSocket && offset < size)
					offset += FeedWebSocket(data + offset, size - offset);
				return offset;
			}
			const auto expect = mHTTP->Parser->get()[http::field::expect];
			if (!mHTTP->Parser->is_done() &&
			    kelutils::EqualsNoCase(std::string_view(expect.data(), expect.size()), "100-continue") &&
			    mHTTP->Exchanges.empty())
			{
				Enqueue("HTTP/1.1 100 Continue\r\n\r\n");
				Flush();
			}
		}
		offset += used;
		if (mHTTP->Parser->is_done())
		{
			Dispatch(mHTTP->Parser->release());
			mHTTP->Parser.reset();
			WriteReadyAnswers();
			continue;
		}
		if (used == 0)
			break;
		// Body bytes keep the connection alive; a head still has its deadline.
		if (mHTTP->bHeadSeen)
			SetReadDeadline(Clock::now() + mShared->KeepAliveTimeout);
	}
	if (mState != EState::HTTP || mHTTP->Parser)
		return offset;
	// Between requests: idle while nothing waits for an answer.
	if (mHTTP->Exchanges.empty())
		SetReadDeadline(Clock::now() + mShared->KeepAliveTimeout);
	else
		SetReadDeadline(Clock::time_point::max());
	return offset;
}

void TLSSession::RefuseRequest(unsigned status)
{
	mHTTP->Parser.reset();
	bNoMoreRequests = true;
	SetReadDeadline(Clock::time_point::max());
	auto exchange = std::make_shared<HTTPExchange>(weak_from_this(), mStrand, HTTPExchange::Request(), mRemote);
	exchange->SetStatus(status);
	exchange->MarkReady();
	mHTTP->Exchanges.push_back({exchange, false, false, false});
	WriteReadyAnswers();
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
	mHTTP->Exchanges.push_back(waiting);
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
	Resume();
}

void TLSSession::WriteReadyAnswers()
{
	while (!mHTTP->Exchanges.empty() && mHTTP->Exchanges.front().Exchange->IsReady())
	{
		Waiting waiting = std::move(mHTTP->Exchanges.front());
		mHTTP->Exchanges.erase(mHTTP->Exchanges.begin());
		if (mShared->bStopping)
			waiting.bKeepAlive = false;
		waiting.Exchange->MarkSent();
		WriteAnswer(*waiting.Exchange, waiting);
		if (!waiting.bKeepAlive)
		{
			// Nothing after this answer: requests read after it are dropped unanswered.
			for (auto& rest : mHTTP->Exchanges)
				rest.Exchange->ConnectionEnded();
			mHTTP->Exchanges.clear();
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
	if (mState != EState::HTTP)
		return;
	if (mHTTP->bUpgradePending)
		MaybeStartWebSocket();
	Pump();
}

// ---- WebSocket ----

void TLSSession::MaybeStartWebSocket()
{
	if (mHTTP->bUpgradePending && mHTTP->Exchanges.empty() && mState == EState::HTTP)
		StartWebSocket();
}

bool TLSSession::AdmitUpgrade()
{
	HTTPExchange::Request request = std::move(mHTTP->UpgradeRequest);
	mHTTP->UpgradeRequest = {};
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
	mHTTP->UpgradeHead.clear();
	bNoMoreRequests = true;
	exchange->MarkReady();
	mHTTP->Exchanges.push_back({exchange, false, false, bHTTP10});
	WriteReadyAnswers();
	return false;
}

void TLSSession::StartWebSocket()
{
	mHTTP->bUpgradePending = false;
	if (!AdmitUpgrade())
		return;
	StreamServer::connection_ptr con;
	try
	{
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
	std::string head;
	head.swap(mHTTP->UpgradeHead);
	// An open WebSocket never reads another request.
	mHTTP.reset();
	FeedWebSocket(head.data(), head.size());
}

size_t TLSSession::FeedWebSocket(const char* data, size_t size)
{
	if (size == 0 || !mWebSocket || mState != EState::WebSocket)
		return size;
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
	if (!bHandshakeReleased && mWebSocket && mWebSocket->get_state() == websocketpp::session::state::open)
		ReleaseHandshake();
	return taken;
}

void TLSSession::ReleaseHandshake()
{
	bHandshakeReleased = true;
	// The open handler has read what it needs of them; an open connection never reads them again,
	// and they are some of what every idle WebSocket would hold.
	using Connection = StreamServer::connection_type;
	const_cast<Connection::request_type&>(mWebSocket->get_request()) = Connection::request_type();
	const_cast<Connection::response_type&>(mWebSocket->get_response()) = Connection::response_type();
}

void TLSSession::WriteFrames(const std::vector<websocketpp::transport::buffer>& buffers)
{
	// Nothing goes out once the TLS stream is shut down.
	if (mState == EState::Closed || mState == EState::Closing)
		return;
	// Called by websocketpp under its locks (a close, a send): a failed write ends the session
	// after the call returns.
	const InWebSocketCall call(*this);
	size_t total = 0;
	for (const auto& buffer : buffers)
		total += buffer.len;
	if (total == 0)
		return;
	if (!mOutput.empty() || mWriteBlock != EBlock::None || total > StagingSize)
	{
		std::string out;
		out.reserve(total);
		for (const auto& buffer : buffers)
			out.append(buffer.buf, buffer.len);
		Enqueue(std::move(out));
		Flush();
		return;
	}
	// Nothing queued: gathered on the thread and written from there; only what the socket refuses
	// is kept.
	char* staging = StagingBuffer();
	size_t at = 0;
	for (const auto& buffer : buffers)
	{
		std::memcpy(staging + at, buffer.buf, buffer.len);
		at += buffer.len;
	}
	Enqueue(staging, total);
}

void TLSSession::WriteBytes(const char* data, size_t size)
{
	if (mState == EState::Closed || mState == EState::Closing || size == 0)
		return;
	const InWebSocketCall call(*this);
	if (!mOutput.empty() || mWriteBlock != EBlock::None)
	{
		Enqueue(std::string(data, size));
		Flush();
		return;
	}
	Enqueue(data, size);
}

void TLSSession::OnWebSocketShutdown()
{
	const InWebSocketCall call(*this);
	if (mState == EState::WebSocket)
		CloseAfterWrite();
}

// ---- writing ----

void TLSSession::Enqueue(std::string&& data)
{
	if (data.empty() || mState == EState::Closed)
		return;
	mOutputBytes += data.size();
	// Not into a piece partly written or waiting for its retry.
	const bool bBackOpen =
	    mOutput.size() > 1 || (mOutput.size() == 1 && mOutputOffset == 0 && mWriteBlock == EBlock::None);
	if (bBackOpen && mOutput.back().size() + data.size() <= CoalesceLimit)
		mOutput.back() += data;
	else
		mOutput.push_back(std::move(data));
}

void TLSSession::Enqueue(const char* data, size_t size)
{
	// Written at once from where it is when nothing waits before it.
	if (mOutput.empty() && mWriteBlock == EBlock::None && mState != EState::Closed)
	{
		size_t at = 0;
		if (!WriteSome(data, size, at))
			return;
		if (at > 0)
			NoteActivity();
		if (at == size)
		{
			// Nothing kept: as if a queue had just been written.
			mOutput.clear();
			Flush();
			return;
		}
		// The rest is retried from the queue (the same bytes, moved).
		mOutputBytes += size - at;
		mOutput.emplace_back(data + at, size - at);
		mOutputOffset = 0;
		Flush();
		return;
	}
	Enqueue(std::string(data, size));
	Flush();
}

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
	const auto next = std::min({mReadDeadline, mWriteDeadline, mIdleDeadline});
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
	if (mIdleDeadline <= now)
		ReleaseIdleBuffers();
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
			if (mHTTP->Exchanges.empty())
			{
				mHTTP->Parser.reset();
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
	if (mOutput.empty())
		BeginShutdown();
}

void TLSSession::BeginShutdown()
{
	if (mState == EState::Closing || mState == EState::Closed)
		return;
	mState = EState::Closing;
	// Quiet: the session stays resumable without waiting for the peer's close_notify.
	mTLS.QuietShutdown();
	boost::system::error_code ec;
	mSocket.shutdown(Socket::shutdown_send, ec);
	if (ec)
	{
		boost::asio::post(mStrand, [self = shared_from_this()] { self->End(); });
		return;
	}
	mReadBlock = EBlock::None;
	mWriteBlock = EBlock::None;
	SetWriteDeadline(Clock::time_point::max());
	SetReadDeadline(Clock::now() + LingerTime);
	if (!bPumping)
		ArrangeWaits();
}

void TLSSession::Linger()
{
	// What the peer still sends is dropped, raw: TLS is done with.
	char* buffer = ReadBuffer();
	for (;;)
	{
		const ssize_t got = ::recv(mSocket.native_handle(), buffer, ReadChunk, 0);
		if (got > 0)
			continue;
		if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))
			return;
		End();
		return;
	}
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
	mShared->Ended.fetch_add(1, std::memory_order_relaxed);
	boost::system::error_code ec;
	mTimer.cancel();
	// The waits end first, then the TLS state, then the descriptor.
	mSocket.cancel(ec);
	mTLS.Free();
	mSocket.close(ec);
	// Kept (emptied) while HTTP code may still be on the stack above this call.
	if (mHTTP)
	{
		mHTTP->Parser.reset();
		std::vector<Waiting> waiting;
		waiting.swap(mHTTP->Exchanges);
		for (auto& item : waiting)
			item.Exchange->ConnectionEnded();
	}
	mOutput.clear();
	mOutputOffset = 0;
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
