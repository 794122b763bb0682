#pragma once
// The TLS WebSocket/HTTPS server: the "tls" section of the configuration, the Diffie-Hellman
// parameter file (generated with the openssl tool when missing), the OpenSSL context of the
// incoming connections (one per connection or one shared by all), and the transport.
//
// Transport: Asio owns the listening socket, each connection, its TLS stream and its timers. HTTP/1.1
// is read and answered by the server itself (keep-alive, pipelining, chunked bodies, 100-continue;
// see HTTPExchange.h for what a handler sees); a WebSocket upgrade hands the connection to a
// websocketpp connection of Native(), whose handlers (open, message, close, validate, ...) are
// installed as for any websocketpp endpoint. Every call into a connection runs on its strand: from
// other threads use PostClose, PostPing and PostSend, and HTTPExchange::Respond for deferred answers.
//
// Contexts are built on the listener threads when a connection is accepted (on_tls_init). A context
// that cannot be built would stop accepting, so the builder never throws and never returns null: a
// step that fails is logged at Error and the rest still apply.
//
// Security modes on OpenSSL 3: "modern-security" false lowers the context's security level to 0,
// so that TLS 1.0 and 1.1 handshakes work as intended; true keeps the platform's level and turns
// TLS 1.0 and 1.1 off by option, whatever level the system's OpenSSL configuration sets.

#include "common/HTTPExchange.h"
#include "common/StreamTransport.h"
#include "common/TLSResumption.h"
#include "common/WSServer.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>

#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace wsdetail
{
struct SessionShared;
class TLSSession;
class TLSAcceptLoop;
} // namespace wsdetail

class WSServerTLS : public WSServerBase
{
public:
	using server = wsdetail::StreamServer;
	using connection_ptr = server::connection_ptr;
	using SSL_context_ptr = std::shared_ptr<boost::asio::ssl::context>;
	using FHTTPHandler = std::function<void(const HTTPExchangePtr&)>;
	using FUpgradeHandler = std::function<bool(const HTTPExchangePtr&)>;

	// Transport limits; the owner may change them before Start.
	struct TransportSettings
	{
		// The TLS handshake, and each request's head from its first byte.
		std::chrono::milliseconds HandshakeTimeout{5000};
		// An idle keep-alive connection, and a write that makes no progress.
		std::chrono::milliseconds KeepAliveTimeout{60000};
		uint64_t MaxBodySize = 16 * 1024 * 1024;
		// Requests on one connection; the last one's answer closes it.
		uint64_t MaxRequests = 1000;
	};

	static const char* const ModernCipherList;
	static const char* const IntermediateCipherList;

	WSServerTLS();
	~WSServerTLS() override;

	void OnConfigLoaded(const std::filesystem::path& filename) override;
	// Makes sure of the DH file; 0 the first time, 1 (nothing done) after.
	int InitServer() override;
	void RunServer() override;
	void PreRun() override;
	void PreStop() override;
	std::error_code Listen() override;
	int BoundPort() const override;

	// Called from on_tls_init on a listener thread, for every connection or once for all with
	// "tls.single-context". Contract for overrides: call this version first, add settings to its
	// context, and return that context: never null and never by throwing (log a warning and return
	// the context as configured so far).
	virtual SSL_context_ptr create_tls_context(websocketpp::connection_hdl hdl) const;

	// The endpoint's TLS-init handler. Falls back to this class's context when an override throws or
	// returns null; null only when OpenSSL cannot allocate a context at all.
	SSL_context_ptr on_tls_init(websocketpp::connection_hdl hdl);
	std::string get_password() const { return mPrivateKeyPass; }

	// Before Start: the handler of every request that is not a WebSocket upgrade, on the
	// connection's strand. What it throws is logged and answered 500.
	void SetHTTPHandler(FHTTPHandler handler);
	// Before Start: called with every upgrade request, on the connection's strand, before the
	// WebSocket handshake. True lets the handshake go on; false sends the exchange's answer (at
	// once: it cannot be deferred) and closes the connection after it. What it throws is logged
	// and answered 500.
	void SetUpgradeHandler(FUpgradeHandler handler);
	void SetTransportSettings(const TransportSettings& settings) { mTransport = settings; }
	// Before Start: contexts ask peers for a client certificate and verify it against caFile (whose
	// names are also the acceptable CAs sent to the peer); none or a bad one never fails the
	// handshake, handlers see the outcome in PeerIdentity. Empty: no certificate is asked for.
	void RequestClientCertificates(std::filesystem::path caFile) { mClientCAFile = std::move(caFile); }
	const std::filesystem::path& ClientCAFile() const { return mClientCAFile; }
	const TransportSettings& GetTransportSettings() const { return mTransport; }

	// Each runs on the connection's strand; false when the connection is already gone.
	bool PostClose(websocketpp::connection_hdl hdl, websocketpp::close::status::value code, const std::string& reason);
	bool PostPing(websocketpp::connection_hdl hdl, const std::string& payload);
	// Any thread: one frame, queued on the connection's strand; an error when the connection is gone.
	std::error_code PostSend(websocketpp::connection_hdl hdl, std::string payload,
	                         websocketpp::frame::opcode::value opcode = websocketpp::frame::opcode::text);
	// Any thread: the bytes queued for the connection and not yet written; 0 when it is gone.
	size_t QueuedBytes(websocketpp::connection_hdl hdl);
	// Any thread: true the first time it is called for a connection that is still there, so that
	// an owner whose bound the peer's queue passed acts on it once.
	bool MarkSendOverflow(websocketpp::connection_hdl hdl);
	// The event loop of the listener threads (timers of owners run there too).
	boost::asio::io_context& IOContext() { return mIO; }
	// Whether the event loop has ended (every connection gone after PreStop) or was stopped.
	bool IOStopped() const { return mIO.stopped(); }
	// Ends the event loop now, whatever connections remain.
	void StopOutright()
	{
		mIO.stop();
		mAcceptIO.stop();
	}
	// Connections open now (accepted and not yet ended).
	uint32_t LiveConnections() const;
	// TLS handshakes of the current run (since Listen), for monitoring.
	struct TransportCounters
	{
		uint64_t Handshakes = 0;
		uint64_t HandshakeFailures = 0;
		// Connections that ended, and that gave their buffers back after a while without I/O.
		uint64_t Ended = 0;
		uint64_t IdleReleases = 0;
	};
	TransportCounters GetTransportCounters() const;

	const std::filesystem::path& CertificateFile() const { return mCertificateFile; }
	const std::filesystem::path& PrivateKeyFile() const { return mPrivateKeyFile; }
	const std::filesystem::path& DHParamsFile() const { return mSecurityFile; }
	const std::string& PrivateKeyPassword() const { return mPrivateKeyPass; }
	boost::asio::ssl::context_base::file_format PrivateKeyFormat() const { return mPrivateKeyFormat; }
	// False once InitServer found no DH file it can load: contexts are then built without one.
	bool HasDHParams() const { return bDHParamsUsable; }
	server& Native() { return mServer; }
	// Null when the connection is gone.
	connection_ptr ConFromHdl(websocketpp::connection_hdl hdl);
	bool IsSecure() const { return true; }

protected:
	bool bRegenSecurityFileOnStart = false;
	bool bModernSecurity = false;
	int mDHParamsSize = 2048;
	std::filesystem::path mSecurityFile;
	std::filesystem::path mCertificateFile;
	std::filesystem::path mPrivateKeyFile;
	std::string mPrivateKeyPass;
	bool bSingleTLSContext = false;
	boost::asio::ssl::context_base::file_format mPrivateKeyFormat = boost::asio::ssl::context_base::pem;
	// The shared context with "tls.single-context"; made at the first connection, under mContextMutex.
	SSL_context_ptr ctx_;
	server mServer;
	TransportSettings mTransport;
	std::filesystem::path mClientCAFile;

private:
	friend class wsdetail::TLSAcceptLoop;
	// Generates the DH file unless it exists (always with "tls.generate-dh-params-always"), then
	// checks that it loads.
	void PrepareDHParams();
	SSL_context_ptr CreateContextOrFallback(websocketpp::connection_hdl hdl) const;
	void RunAccepts();
	void JoinAcceptThread();
	std::shared_ptr<wsdetail::TLSSession> SessionOf(websocketpp::connection_hdl hdl);

	std::mutex mContextMutex;
	// Written by InitServer before the listener threads start; read-only after.
	bool bDHParamsUsable = true;
	FHTTPHandler mHTTPHandler;
	FUpgradeHandler mUpgradeHandler;
	std::shared_ptr<wsdetail::SessionShared> mShared;
	// Installed on every context, which it must outlive.
	std::unique_ptr<TLSResumption> mResumption;
	// Last: destroyed first, with the handlers (and sessions, and their contexts) they still hold.
	boost::asio::io_context mIO;
	// Accepts complete on a thread of their own: the reactor record that registering a socket
	// allocates (and keeps for reuse once the socket closes) then lies in that thread's heap arena,
	// packed, instead of between the sessions' blocks, whose pages it would keep resident after a
	// crowd of clients leaves. Sessions start on the listener threads. Destroyed before mIO: a
	// pending accept holds a socket of mIO.
	boost::asio::io_context mAcceptIO;
	std::thread mAcceptThread;
	boost::asio::ip::tcp::acceptor mAcceptor{mAcceptIO};
	// Its retry timer belongs to mAcceptIO: released before it (a pending accept may hold it a
	// little longer, until mAcceptIO's shutdown destroys that handler).
	std::shared_ptr<wsdetail::TLSAcceptLoop> mAcceptLoop;
};
