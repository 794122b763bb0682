#include "common/WSServerTLS.h"

#include "WSServerDetail.h"

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

extern char** environ;

namespace fs = std::filesystem;
using boost::asio::ssl::context;

const char* const WSServerTLS::ModernCipherList =
    "ECDHE-RSA-AES128-GCM-SHA256:ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES256-GCM-SHA384:ECDHE-ECDSA-AES256-GCM-"
    "SHA384:DHE-RSA-AES128-GCM-SHA256:DHE-DSS-AES128-GCM-SHA256:kEDH+AESGCM:ECDHE-RSA-AES128-SHA256:ECDHE-ECDSA-"
    "AES128-SHA256:ECDHE-RSA-AES128-SHA:ECDHE-ECDSA-AES128-SHA:ECDHE-RSA-AES256-SHA384:ECDHE-ECDSA-AES256-SHA384:"
    "ECDHE-RSA-AES256-SHA:ECDHE-ECDSA-AES256-SHA:DHE-RSA-AES128-SHA256:DHE-RSA-AES128-SHA:DHE-DSS-AES128-SHA256:DHE-"
    "RSA-AES256-SHA256:DHE-DSS-AES256-SHA:DHE-RSA-AES256-SHA:!aNULL:!eNULL:!EXPORT:!DES:!RC4:!3DES:!MD5:!PSK";

const char* const WSServerTLS::IntermediateCipherList =
    "ECDHE-RSA-AES128-GCM-SHA256:ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES256-GCM-SHA384:ECDHE-ECDSA-AES256-GCM-"
    "SHA384:DHE-RSA-AES128-GCM-SHA256:DHE-DSS-AES128-GCM-SHA256:kEDH+AESGCM:ECDHE-RSA-AES128-SHA256:ECDHE-ECDSA-"
    "AES128-SHA256:ECDHE-RSA-AES128-SHA:ECDHE-ECDSA-AES128-SHA:ECDHE-RSA-AES256-SHA384:ECDHE-ECDSA-AES256-SHA384:"
    "ECDHE-RSA-AES256-SHA:ECDHE-ECDSA-AES256-SHA:DHE-RSA-AES128-SHA256:DHE-RSA-AES128-SHA:DHE-DSS-AES128-SHA256:DHE-"
    "RSA-AES256-SHA256:DHE-DSS-AES256-SHA:DHE-RSA-AES256-SHA:AES128-GCM-SHA256:AES256-GCM-SHA384:AES128-SHA256:"
    "AES256-SHA256:AES128-SHA:AES256-SHA:AES:CAMELLIA:DES-CBC3-SHA:!aNULL:!eNULL:!EXPORT:!DES:!RC4:!MD5:!PSK:!aECDH:!"
    "EDH-DSS-DES-CBC3-SHA:!EDH-RSA-DES-CBC3-SHA:!KRB5-DES-CBC3-SHA";

namespace
{
const JsonSchema& TLSSchema()
{
	// Function-local: constructors of static servers elsewhere may need it.
	static const JsonSchema schema(
	    {{"tls",
	      JsonSchema(
	          {
	              {"shared-directory",
	               JsonSchema(Json::stringValue, "Directory where to look for certificates", ".", false)},
	              {"generate-dh-params-always",
	               JsonSchema(Json::booleanValue, "Generate DH params file on every boot", false, false)},
	              {"modern-security", JsonSchema(Json::booleanValue, "Use TLS 1.2", true, false)},
	              {"dh-params", JsonSchema(Json::stringValue, "Name of DH params file to generate", "dh.pem", false)},
	              {"dh-params-size", JsonSchema(Json::uintValue, "How many DH params to generate", 2048, false)
	                                     .AddConstraint(ValueLimit(ELimitType::MoreThanOrEqual, 1024))},
	              {"certificate", JsonSchema(Json::stringValue, "Name of the certificate file to load")},
	              {"private-key", JsonSchema(Json::stringValue, "Name of the private key file to load")},
	              {"private-key-password",
	               JsonSchema(Json::stringValue,
	                          "If the private key is password protected, give a password for it here", "", false)},
	              {"single-context",
	               JsonSchema(Json::booleanValue,
	                          "Performance optimization to generate single TLS context for all connections", false,
	                          false)},
	          },
	          "TLS configuration", true)}});
	return schema;
}

// Runs "openssl dhparam -out <temporary> <bits>" with openssl from PATH (no shell: the path comes
// from the configuration) and renames the result over path, so that a failed run never leaves an
// empty or partial file that later starts would take for a good one.
bool GenerateDHFile(const fs::path& path, int bits, std::string& error)
{
	fs::path temporary = path;
	temporary += ".tmp" + std::to_string(getpid());
	std::vector<std::string> args{"openssl", "dhparam", "-out", temporary.string(), std::to_string(bits)};
	std::vector<char*> argv;
	for (auto& arg : args)
		argv.push_back(arg.data());
	argv.push_back(nullptr);

	auto fail = [&](const std::string& why)
	{
		error = why;
		std::error_code ignored;
		fs::remove(temporary, ignored);
		return false;
	};
	pid_t pid = 0;
	// posix_spawnp searches PATH like execvp, and is safe in a process that runs threads.
	const int spawnError = posix_spawnp(&pid, "openssl", nullptr, nullptr, argv.data(), environ);
	if (spawnError != 0)
		return fail(std::string("openssl could not be started: ") + std::strerror(spawnError));
	int status = 0;
	while (waitpid(pid, &status, 0) < 0)
		if (errno != EINTR)
			return fail(std::string("waiting for openssl failed: ") + std::strerror(errno));
	if (WIFSIGNALED(status))
		return fail("openssl was killed by signal " + std::to_string(WTERMSIG(status)));
	if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
		return fail("openssl exited with status " + std::to_string(WEXITSTATUS(status)));
	std::error_code ec;
	if (fs::file_size(temporary, ec) == 0 || ec)
		return fail("openssl wrote no parameters");
	fs::rename(temporary, path, ec);
	if (ec)
		return fail("could not rename " + temporary.string() + ": " + ec.message());
	return true;
}

// The DH step alone, on a throw-away context at the same security level as the real ones.
bool LoadsDHFile(const fs::path& path, bool bModernSecurity, std::string& error)
{
	if (!fs::exists(path))
	{
		error = "the file does not exist";
		return false;
	}
	context probe(context::tls_server);
	if (!bModernSecurity)
		SSL_CTX_set_security_level(probe.native_handle(), 0);
	boost::system::error_code ec;
	probe.use_tmp_dh_file(path.string(), ec);
	ERR_clear_error();
	if (ec)
		error = ec.message();
	return !ec;
}
} // namespace

WSServerTLS::WSServerTLS()
{
	Schema() += TLSSchema();
}

WSServerTLS::~WSServerTLS() = default;

void WSServerTLS::OnConfigLoaded(const fs::path& filename)
{
	WSServerBase::OnConfigLoaded(filename);
	const fs::path base = GetConfig(JsonPath("tls.shared-directory")).asString() + "/";
	auto resolve = [&base](const fs::path& file) { return file.is_relative() ? base / file : file; };
	bRegenSecurityFileOnStart = GetConfig(JsonPath("tls.generate-dh-params-always")).asBool();
	bModernSecurity = GetConfig(JsonPath("tls.modern-security")).asBool();
	mSecurityFile = resolve(GetConfig(JsonPath("tls.dh-params")).asString());
	mDHParamsSize = GetConfig(JsonPath("tls.dh-params-size")).asInt();
	mCertificateFile = resolve(GetConfig(JsonPath("tls.certificate")).asString());
	mPrivateKeyFile = resolve(GetConfig(JsonPath("tls.private-key")).asString());
	mPrivateKeyFormat = mPrivateKeyFile.extension() == ".der" ? context::asn1 : context::pem;
	mPrivateKeyPass = GetConfig(JsonPath("tls.private-key-password")).asString();
	bSingleTLSContext = GetConfig(JsonPath("tls.single-context")).asBool();
}

void WSServerTLS::PrepareDHParams()
{
	std::string error;
	if (bRegenSecurityFileOnStart || !fs::exists(mSecurityFile))
	{
		Log(logs::Important, "Generating DH param file (%d) at %s... This will take a while, pe patient!\n",
		    mDHParamsSize, mSecurityFile.c_str());
		if (GenerateDHFile(mSecurityFile, mDHParamsSize, error))
			Log(logs::Important, "DONE!");
		else
			Log(logs::Error, "Could not generate the DH param file %s: %s", mSecurityFile.c_str(), error.c_str());
	}
	bDHParamsUsable = LoadsDHFile(mSecurityFile, bModernSecurity, error);
	if (!bDHParamsUsable)
		Log(logs::Error,
		    "No usable DH param file at %s (%s): starting without DH params, only ECDHE key exchange works.",
		    mSecurityFile.c_str(), error.c_str());
}

int WSServerTLS::InitServer()
{
	if (bInitialized)
		return 1;
	PrepareDHParams();
	mServer.set_tls_init_handler([this](websocketpp::connection_hdl hdl) { return on_tls_init(hdl); });
	mServer.set_tcp_pre_bind_handler([this](const auto& acceptor)
	                                 { return wsdetail::PrepareAcceptor(*acceptor, true, *this); });
	mServer.set_tcp_pre_init_handler([this](websocketpp::connection_hdl hdl) { wsdetail::SetNoDelay(mServer, hdl); });
	mServer.set_reuse_addr(true);
	mServer.init_asio();
	bInitialized = true;
	return 0;
}

WSServerTLS::SSL_context_ptr WSServerTLS::create_tls_context(websocketpp::connection_hdl) const
{
	auto ctx = std::make_shared<context>(context::tls_server);
	SSL_CTX* native = ctx->native_handle();
	// Each step on its own: one that fails is logged and the others still apply (above all the
	// cipher list, which would otherwise fall back to OpenSSL's default).
	auto failed = [this](const boost::system::error_code& ec, const char* step, const fs::path& file)
	{
		if (!ec)
			return;
		// Leave no error behind in this thread's queue for the next handshake to misread.
		ERR_clear_error();
		if (file.empty())
			Log(logs::Error, "Could not %s: %s", step, ec.message().c_str());
		else
			Log(logs::Error, "Could not %s %s: %s", step, file.c_str(), ec.message().c_str());
	};
	boost::system::error_code ec;

	context::options options =
	    context::default_workarounds | context::no_sslv2 | context::no_sslv3 | context::single_dh_use;
	// TLS 1.1 too: a system configuration may lower the security level that would refuse it.
	if (bModernSecurity)
		options |= context::no_tlsv1 | context::no_tlsv1_1;
	ctx->set_options(options, ec);
	failed(ec, "set the protocol options", {});
	// OpenSSL 3's default level refuses TLS 1.0 and 1.1 whatever the options say.
	if (!bModernSecurity)
		SSL_CTX_set_security_level(native, 0);

	if (mPrivateKeyFormat == context::pem)
	{
		ctx->set_password_callback(
		    [password = get_password()](std::size_t, context::password_purpose) { return password; }, ec);
		failed(ec, "set the private key password callback", {});
	}
	if (fs::exists(mCertificateFile))
	{
		ctx->use_certificate_chain_file(mCertificateFile.string(), ec);
		failed(ec, "load the certificate chain", mCertificateFile);
	}
	else
		Log(logs::Warning, "Certificate file %s does not exist!", mCertificateFile.c_str());
	if (fs::exists(mPrivateKeyFile))
	{
		ctx->use_private_key_file(mPrivateKeyFile.string(), mPrivateKeyFormat, ec);
		failed(ec, "load the private key", mPrivateKeyFile);
	}
	else
		Log(logs::Warning, "Private key file %s does not exist!", mPrivateKeyFile.c_str());
	if (bDHParamsUsable)
	{
		ctx->use_tmp_dh_file(mSecurityFile.string(), ec);
		failed(ec, "load the DH params", mSecurityFile);
	}
	if (SSL_CTX_set_cipher_list(native, bModernSecurity ? ModernCipherList : IntermediateCipherList) != 1)
	{
		ERR_clear_error();
		Log(logs::Error, "Error setting cipher list");
	}
	return ctx;
}

WSServerTLS::SSL_context_ptr WSServerTLS::CreateContextOrFallback(websocketpp::connection_hdl hdl) const
{
	try
	{
		if (auto ctx = create_tls_context(hdl))
			return ctx;
		Log(logs::Error, "No TLS context was built: the connection gets the base settings.");
	}
	catch (const std::exception& e)
	{
		Log(logs::Error, "Could not build a TLS context (%s): the connection gets the base settings.", e.what());
	}
	catch (...)
	{
		Log(logs::Error, "Could not build a TLS context: the connection gets the base settings.");
	}
	try
	{
		return WSServerTLS::create_tls_context(hdl);
	}
	catch (const std::exception& e)
	{
		Log(logs::Error, "Could not create a TLS context: %s", e.what());
	}
	return nullptr;
}

WSServerTLS::SSL_context_ptr WSServerTLS::on_tls_init(websocketpp::connection_hdl hdl)
{
	if (!bSingleTLSContext)
		return CreateContextOrFallback(hdl);
	std::lock_guard<std::mutex> lock(mContextMutex);
	if (!ctx_)
		ctx_ = CreateContextOrFallback(hdl);
	return ctx_;
}

void WSServerTLS::RunServer()
{
	wsdetail::Run(mServer, *this);
}

void WSServerTLS::PreRun()
{
	mAcceptLoop = std::make_shared<wsdetail::AcceptLoop<server>>(mServer, *this, mMaxConnections);
	mAcceptLoop->Start();
}

void WSServerTLS::PreStop()
{
	wsdetail::StopAccepting(mServer, mAcceptLoop);
}

std::error_code WSServerTLS::Listen()
{
	return wsdetail::Listen(mServer, mPort);
}

int WSServerTLS::BoundPort() const
{
	return wsdetail::BoundPort(mServer);
}

bool WSServerTLS::PostClose(websocketpp::connection_hdl hdl, websocketpp::close::status::value code,
                            const std::string& reason)
{
	return wsdetail::PostClose(mServer, hdl, code, reason);
}

bool WSServerTLS::PostPing(websocketpp::connection_hdl hdl, const std::string& payload)
{
	return wsdetail::PostPing(mServer, hdl, payload);
}

bool WSServerTLS::PostHTTPResponse(websocketpp::connection_hdl hdl, FFillHTTPResponse fill)
{
	return wsdetail::PostHTTPResponse(mServer, hdl, std::move(fill));
}

WSServerTLS::connection_ptr WSServerTLS::ConFromHdl(websocketpp::connection_hdl hdl)
{
	return wsdetail::ConFromHdl(mServer, hdl);
}
