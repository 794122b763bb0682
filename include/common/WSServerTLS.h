#pragma once
// The TLS WebSocket/HTTPS server: the "tls" section of the configuration, the Diffie-Hellman
// parameter file (generated with the openssl tool when missing) and the OpenSSL context of the
// incoming connections, one per connection or one shared by all.
//
// Contexts are built on the listener threads, while websocketpp prepares the next connection
// before each accept (on_tls_init). A context that cannot be built would stop accepting, so the
// builder never throws and never returns null: a step that fails is logged at Error and the rest
// still apply.
//
// Security modes on OpenSSL 3: "modern-security" false lowers the context's security level to 0,
// so that TLS 1.0 and 1.1 handshakes work as intended; true keeps the platform's level and turns
// TLS 1.0 and 1.1 off by option, whatever level the system's OpenSSL configuration sets.

#include "common/WSServer.h"

#include <websocketpp/config/asio.hpp>

#include <filesystem>
#include <memory>
#include <mutex>
#include <string>

class WSServerTLS : public WSServerBase
{
public:
	using server = websocketpp::server<websocketpp::config::asio_tls>;
	using connection_ptr = server::connection_ptr;
	using SSL_context_ptr = std::shared_ptr<boost::asio::ssl::context>;
	using FFillHTTPResponse = std::function<void(const connection_ptr&)>;

	static const char* const ModernCipherList;
	static const char* const IntermediateCipherList;

	WSServerTLS();
	~WSServerTLS() override;

	void OnConfigLoaded(const std::filesystem::path& filename) override;
	// Makes sure of the DH file, installs the TLS and socket handlers and initialises the transport;
	// 0 the first time, 1 (nothing done) after.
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

	// Each runs on the connection's strand; false when the connection is already gone.
	bool PostClose(websocketpp::connection_hdl hdl, websocketpp::close::status::value code, const std::string& reason);
	bool PostPing(websocketpp::connection_hdl hdl, const std::string& payload);
	bool PostHTTPResponse(websocketpp::connection_hdl hdl, FFillHTTPResponse fill);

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

private:
	// Generates the DH file unless it exists (always with "tls.generate-dh-params-always"), then
	// checks that it loads.
	void PrepareDHParams();
	SSL_context_ptr CreateContextOrFallback(websocketpp::connection_hdl hdl) const;

	std::mutex mContextMutex;
	// Written by InitServer before the listener threads start; read-only after.
	bool bDHParamsUsable = true;
	std::shared_ptr<wsdetail::AcceptLoop<server>> mAcceptLoop;
};
