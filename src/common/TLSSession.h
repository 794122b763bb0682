#pragma once
// One accepted TCP connection of the TLS server: its TLS, its HTTP/1.1 exchanges and, after an
// upgrade, its WebSocket connection. Included only by the TLS server's sources.
//
// Everything here runs on the session's strand, except QueuedBytes and the pending-byte counters.
// TLS runs straight on the socket (TLSSocket): one pump reads, writes and handshakes as far as the
// socket allows, and waits for the readiness the blocked call asked for: at most one wait for
// readable and one for writable. Reading always asks OpenSSL first, so that records it has read
// ahead never wait behind a readiness wait. What is read goes into a buffer of the thread, and only
// bytes left unused stay with the session; output is written at once and only what the socket
// refuses is queued. A session without I/O for IdleRelease gives its buffers back (OpenSSL's
// records, input, queues), so that an idle connection costs little memory.
//
// One timer serves every deadline: the TLS handshake and each request head must arrive within the
// handshake timeout, an idle keep-alive connection ends after the keep-alive timeout, and so does a
// write that makes no progress for that long. Moving a deadline later costs nothing; the timer is
// re-armed only for an earlier one. It stays armed until the session ends, without a deadline when
// none is set: a request waiting for its answer after the last one of the connection has no read
// pending, and the timer's handler is then what keeps the session alive.
//
// HTTP: requests are parsed in order from what was read, up to MaxPipelined waiting for their
// answers; answers leave in request order. Reading pauses while that many wait, while more than
// OutputPause bytes wait to be written (a peer that does not read its answers) and after the last
// request of the connection. A WebSocket upgrade waits until every earlier request is answered,
// then the request's bytes and whatever followed them go to a websocketpp connection.
//
// Ending: a graceful end flushes the output, sends no close_notify (quiet), shuts down the sending
// side and reads what the peer still sends for at most LingerTime, so that a peer still sending
// (a refused body, pipelined requests) gets the answer before the reset. Abrupt ends close at once:
// the waits are cancelled, the SSL freed, then the socket closed. Either way the WebSocket
// connection is told (eof) and its timers are cancelled, so that no connection object outlives its
// socket.

#include "common/HTTPExchange.h"
#include "common/Logger.h"
#include "common/StreamTransport.h"
#include "common/TLSSocket.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/http/parser.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace wsdetail
{
// What the server shares with its sessions. Settings are written before the listener threads
// start and read-only after.
struct SessionShared
{
	SessionShared(StreamServer& endpoint, const logs::LoggingComponent& owner) : Endpoint(endpoint), Owner(owner) {}

	StreamServer& Endpoint;
	const logs::LoggingComponent& Owner;
	std::function<void(const HTTPExchangePtr&)> HTTPHandler;
	std::function<bool(const HTTPExchangePtr&)> UpgradeHandler;
	std::chrono::milliseconds HandshakeTimeout{5000};
	std::chrono::milliseconds KeepAliveTimeout{60000};
	uint64_t MaxBodySize = 16 * 1024 * 1024;
	uint64_t MaxRequests = 1000;
	std::string ServerName;
	std::atomic<uint32_t> Live{0};
	std::atomic<uint64_t> Handshakes{0};
	std::atomic<uint64_t> HandshakeFailures{0};
	std::atomic<bool> bStopping{false};
	// Sessions that ended; times a session gave its buffers back after IdleRelease without I/O.
	std::atomic<uint64_t> Ended{0};
	std::atomic<uint64_t> IdleReleases{0};

	// Every started session, for a stop: each unlinks itself as it is destroyed.
	std::mutex SessionsMutex;
	TLSSession* FirstSession = nullptr;
};

class TLSSession : public std::enable_shared_from_this<TLSSession>
{
public:
	using Socket = boost::asio::ip::tcp::socket;
	using ContextPtr = std::shared_ptr<boost::asio::ssl::context>;

	static constexpr size_t MaxPipelined = 16;
	static constexpr size_t OutputPause = 256 * 1024;
	static constexpr size_t MaxHeadSize = 16 * 1024;
	static constexpr size_t ReadChunk = 16 * 1024;
	static constexpr std::chrono::seconds LingerTime{1};
	static constexpr std::chrono::seconds IdleRelease{2};
	// Reads in one turn of the pump before it lets other connections of the thread run.
	static constexpr int ReadsPerTurn = 16;

	TLSSession(std::shared_ptr<SessionShared> shared, Socket socket, ContextPtr context);
	~TLSSession();

	// Any thread, once, on a session owned by a shared_ptr; nothing starts once the server stops.
	void Start();
	// Any thread: the started sessions that are still alive.
	static std::vector<std::shared_ptr<TLSSession>> LiveSessions(SessionShared& shared);
	const Strand& GetStrand() const { return mStrand; }

	// Any thread: bytes waiting to be written, counting frames posted to the strand.
	size_t QueuedBytes() const { return mOutputBytes.load() + mPendingBytes.load(); }
	void AddPending(size_t bytes) { mPendingBytes += bytes; }
	void SubPending(size_t bytes) { mPendingBytes -= bytes; }
	// Any thread: true only the first time.
	bool MarkSendOverflow() { return !bSendOverflow.exchange(true); }

	// ---- on the strand ----
	// The server stops: an idle HTTP connection ends, a busy one after its answers.
	void RequestStop();
	// A deferred answer is ready.
	void AnswerReady(const HTTPExchangePtr& exchange);
	// For the WebSocket connection's transport.
	void WriteFrames(const std::vector<websocketpp::transport::buffer>& buffers);
	void WriteBytes(const char* data, size_t size);
	void OnWebSocketShutdown();

private:
	enum class EState
	{
		Handshake,
		HTTP,
		WebSocket,
		Closing,
		Closed
	};
	// What a blocked TLS call waits for.
	enum class EBlock : uint8_t
	{
		None,
		Readable,
		Writable
	};
	using Clock = std::chrono::steady_clock;
	struct Waiting
	{
		HTTPExchangePtr Exchange;
		bool bKeepAlive = true;
		bool bHead = false;
		bool bHTTP10 = false;
	};

	// ---- the pump ----
	void Pump();
	void PumpOnce();
	void Handshake();
	void OnHandshake();
	// What the handshake showed of the peer's certificate.
	void ReadPeerIdentity();
	// One TLS read, its bytes processed; false when nothing was read.
	bool ReadSome();
	bool WantsInput() const;
	bool ReadingPaused() const;
	// Bytes read: processed, what is left kept.
	void Consume(const char* data, size_t size);
	// The kept bytes, after a pause.
	void ConsumeKept();
	// Processes what it can; returns the bytes used.
	size_t Process(const char* data, size_t size);
	// Writes queued output as far as the socket takes it; false when nothing was written.
	bool Flush();
	// Writes [data, data + size) as far as the socket takes it (written: how far), setting
	// mWriteBlock when it refuses the rest; false when the connection failed and has ended.
	bool WriteSome(const char* data, size_t size, size_t& written);
	void ArrangeWaits();
	void OnReadiness(bool bReadable, const boost::system::error_code& ec);
	void NoteActivity();

	// ---- HTTP ----
	size_t ParseRequests(const char* data, size_t size);
	void RefuseRequest(unsigned status);
	void Dispatch(HTTPExchange::Request&& request);
	void WriteReadyAnswers();
	void WriteAnswer(HTTPExchange& exchange, const Waiting& waiting);
	void Resume();

	// ---- WebSocket ----
	void MaybeStartWebSocket();
	// The owner's check of the upgrade request; false after its refusal was queued.
	bool AdmitUpgrade();
	void StartWebSocket();
	size_t FeedWebSocket(const char* data, size_t size);
	// The upgrade's request and response, once the WebSocket is open.
	void ReleaseHandshake();

	void Enqueue(std::string&& data);
	void Enqueue(const char* data, size_t size);

	void SetReadDeadline(Clock::time_point when);
	void SetWriteDeadline(Clock::time_point when);
	void ArmTimer();
	void OnTimer(const boost::system::error_code& ec);
	void ReleaseIdleBuffers();

	// After the output is written.
	void CloseAfterWrite();
	void BeginShutdown();
	void Linger();
	// Abrupt and final; posted when a websocketpp call is under way on this strand.
	void End();

	std::shared_ptr<SessionShared> mShared;
	ContextPtr mContext;
	Strand mStrand;
	Socket mSocket;
	TLSSocket mTLS;
	boost::asio::steady_timer mTimer;
	TLSSession* mPrevSession = nullptr;
	TLSSession* mNextSession = nullptr;
	bool bTracked = false;

	EState mState = EState::Handshake;
	EBlock mReadBlock = EBlock::None;
	EBlock mWriteBlock = EBlock::None;
	bool bWaitingReadable = false;
	bool bWaitingWritable = false;
	bool bPumping = false;
	bool bPumpAgain = false;
	bool bPumpPosted = false;
	// I/O since the last idle check; buffers that an idle check would give back.
	bool bActive = false;
	bool bHoldsBuffers = false;

	bool bTimerArmed = false;
	Clock::time_point mArmedFor = Clock::time_point::max();
	Clock::time_point mReadDeadline = Clock::time_point::max();
	Clock::time_point mWriteDeadline = Clock::time_point::max();
	Clock::time_point mIdleDeadline = Clock::time_point::max();
	std::string mRemote;
	PeerIdentity mPeer;

	// Read and not yet used.
	std::string mInput;
	// What only HTTP needs: from the start until a WebSocket opens, or the end.
	struct HTTPState
	{
		std::optional<boost::beast::http::request_parser<boost::beast::http::string_body>> Parser;
		bool bHeadSeen = false;
		bool bUpgradePending = false;
		// In request order; at most MaxPipelined.
		std::vector<Waiting> Exchanges;
		std::string UpgradeHead;
		HTTPExchange::Request UpgradeRequest;
	};
	std::unique_ptr<HTTPState> mHTTP;
	uint64_t mRequests = 0;
	// No request is read after the current ones (Connection: close, the last allowed, a refusal).
	bool bNoMoreRequests = false;

	StreamServer::connection_ptr mWebSocket;
	// A websocketpp call runs on this strand (ours into it, or its own into the transport's
	// handlers, under its locks): End waits for it to return.
	int mInWebSocket = 0;
	struct InWebSocketCall
	{
		explicit InWebSocketCall(TLSSession& session) : Session(session) { ++Session.mInWebSocket; }
		~InWebSocketCall() { --Session.mInWebSocket; }
		InWebSocketCall(const InWebSocketCall&) = delete;
		InWebSocketCall& operator=(const InWebSocketCall&) = delete;
		TLSSession& Session;
	};
	bool bHandshakeReleased = false;

	// Output the socket did not take yet; the first piece's first mOutputOffset bytes are written.
	std::vector<std::string> mOutput;
	size_t mOutputOffset = 0;
	bool bCloseAfterWrite = false;
	std::atomic<size_t> mOutputBytes{0};
	std::atomic<size_t> mPendingBytes{0};
	std::atomic<bool> bSendOverflow{false};
};
} // namespace wsdetail
