/*
 * Runs a websocketpp server's TLS side: it builds the TLS contexts, accepts sockets and starts a
 * session on each. Settings come in through OnConfigLoaded, InitServer prepares the DH parameters,
 * Listen opens the port, and PreRun freezes the settings into a shared block and starts the accept
 * thread. Each accepted socket is posted to the threads running mIO, where on_tls_init supplies
 * its context and a TLSSession takes over. Work on an open connection is posted to its session's
 * strand. PreStop ends accepting first and only then asks the live sessions to stop.
 */
#include "common/WSServerTLS.h"

#include "TLSSession.h"
#include "WSServerDetail.h"
#include "common/KelUtils.h"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <optional>
#include <vector>

// POSIX leaves this declaration to the program. Passing it to posix_spawnp gives openssl the
// server's own environment.
extern char** environ;

namespace fs = std::filesystem;
using boost::asio::ssl::context;

// OpenSSL cipher string for TLS 1.2 and below; TLS 1.3 suites are configured separately. Each
// suite named here uses an ephemeral key exchange, so without DH parameters the ECDHE ones remain.
// An entry with "!" removes its ciphers for good, wherever it stands.
const char* const WSServerTLS::ModernCipherList =
    "ECDHE-RSA-AES128-GCM-SHA256:ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES256-GCM-SHA384:ECDHE-ECDSA-AES256-GCM-"
    "SHA384:DHE-RSA-AES128-GCM-SHA256:DHE-DSS-AES128-GCM-SHA256:kEDH+AESGCM:ECDHE-RSA-AES128-SHA256:ECDHE-ECDSA-"
    "AES128-SHA256:ECDHE-RSA-AES128-SHA:ECDHE-ECDSA-AES128-SHA:ECDHE-RSA-AES256-SHA384:ECDHE-ECDSA-AES256-SHA384:"
    "ECDHE-RSA-AES256-SHA:ECDHE-ECDSA-AES256-SHA:DHE-RSA-AES128-SHA256:DHE-RSA-AES128-SHA:DHE-DSS-AES128-SHA256:DHE-"
    "RSA-AES256-SHA256:DHE-DSS-AES256-SHA:DHE-RSA-AES256-SHA:!aNULL:!eNULL:!EXPORT:!DES:!RC4:!3DES:!MD5:!PSK";

// Starts with the same suites as the modern list, then adds ones with plain RSA key exchange and
// finally AES, CAMELLIA and DES-CBC3-SHA. That last one is why "!3DES" must not be among the
// exclusions here.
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
	// A sibling of the target, so the rename stays inside one filesystem and replaces the file in
	// a single step. The process ID keeps two servers apart: dh.pem in process 412 is written as
	// dh.pem.tmp412.
	fs::path temporary = path;
	temporary += ".tmp" + std::to_string(getpid());
	std::vector<std::string> args{"openssl", "dhparam", "-out", temporary.string(), std::to_string(bits)};
	// Holds pointers into the strings of args, so args must be complete before this is filled and
	// must not change until the spawn.
	std::vector<char*> argv;
	for (auto& arg : args)
		argv.push_back(arg.data());
	argv.push_back(nullptr);

	// Common exit for every failure after this point: it records the reason and deletes the
	// partial file. The result of the delete goes into its own error code, so it cannot replace
	// the reason.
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
	// posix_spawnp returns the error number instead of setting errno, so strerror gets the return
	// value.
	if (spawnError != 0)
		return fail(std::string("openssl could not be started: ") + std::strerror(spawnError));
	int status = 0;
	// A signal can interrupt the wait with EINTR while openssl still runs, so the wait is
	// repeated. It also reaps the child, which would otherwise remain as a zombie.
	while (waitpid(pid, &status, 0) < 0)
		if (errno != EINTR)
			return fail(std::string("waiting for openssl failed: ") + std::strerror(errno));
	if (WIFSIGNALED(status))
		return fail("openssl was killed by signal " + std::to_string(WTERMSIG(status)));
	// WEXITSTATUS means something only after a normal exit, which is why death by a signal is
	// handled before this.
	if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
		return fail("openssl exited with status " + std::to_string(WEXITSTATUS(status)));
	std::error_code ec;
	// On an error file_size returns the largest uintmax_t, not 0, so a missing file is caught by
	// the ec test and an empty one by the comparison.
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
	// Nothing is served from this context. It only shows whether OpenSSL takes the file, so that
	// create_tls_context need not fail on it for every connection.
	context probe(context::tls_server);
	if (!bModernSecurity)
		SSL_CTX_set_security_level(probe.native_handle(), 0);
	boost::system::error_code ec;
	probe.use_tmp_dh_file(path.string(), ec);
	// The reason is already in ec; entries left in the thread's OpenSSL queue could be taken for
	// the error of a later call.
	ERR_clear_error();
	if (ec)
		error = ec.message();
	return !ec;
}
} // namespace

WSServerTLS::WSServerTLS() : mResumption(std::make_unique<TLSResumption>())
{
	// Adds the "tls" section to the schema, whose values OnConfigLoaded later reads.
	Schema() += TLSSchema();
}

void WSServerTLS::OnConfigLoaded(const fs::path& filename)
{
	WSServerBase::OnConfigLoaded(filename);
	const fs::path base = GetConfig(JsonPath("tls.shared-directory")).asString() + "/";
	// Relative names are taken from the shared directory, absolute ones stay as they are: with
	// "certs", "server.pem" becomes "certs/server.pem" while "/etc/server.pem" is unchanged.
	auto resolve = [&base](const fs::path& file) { return file.is_relative() ? base / file : file; };
	bRegenSecurityFileOnStart = GetConfig(JsonPath("tls.generate-dh-params-always")).asBool();
	bModernSecurity = GetConfig(JsonPath("tls.modern-security")).asBool();
	mSecurityFile = resolve(GetConfig(JsonPath("tls.dh-params")).asString());
	mDHParamsSize = GetConfig(JsonPath("tls.dh-params-size")).asInt();
	mCertificateFile = resolve(GetConfig(JsonPath("tls.certificate")).asString());
	mPrivateKeyFile = resolve(GetConfig(JsonPath("tls.private-key")).asString());
	// The match is exact, so "key.der" is read as ASN.1 while "key.DER" or any other extension is
	// read as PEM. The certificate has no such choice: it is loaded as a PEM chain.
	mPrivateKeyFormat = mPrivateKeyFile.extension() == ".der" ? context::asn1 : context::pem;
	mPrivateKeyPass = GetConfig(JsonPath("tls.private-key-password")).asString();
	bSingleTLSContext = GetConfig(JsonPath("tls.single-context")).asBool();
}

// Blocks the start until openssl has finished. No failure here is fatal: the outcome is kept in
// bDHParamsUsable, which decides whether contexts load the file at all.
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
	// Tested even after a failed generation, because GenerateDHFile leaves an existing file in
	// place and that one may still load.
	bDHParamsUsable = LoadsDHFile(mSecurityFile, bModernSecurity, error);
	if (!bDHParamsUsable)
		Log(logs::Error,
		    "No usable DH param file at %s (%s): starting without DH params, only ECDHE key exchange works.",
		    mSecurityFile.c_str(), error.c_str());
}

// Returns 0 when it did the work and 1 when it had been done already, so a second call does not
// generate the DH file again.
int WSServerTLS::InitServer()
{
	if (bInitialized)
		return 1;
	PrepareDHParams();
	bInitialized = true;
	return 0;
}

// Builds a context from the loaded configuration and returns it even if some steps failed. Without
// a single shared context this runs for every connection, on a listener thread, so the files are
// read again each time.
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

	// Both modes shut out SSL 2 and 3. Modern mode also drops TLS 1.0 and 1.1, which leaves 1.2
	// and newer.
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
		// Has to be in place before the key is loaded, since loading an encrypted PEM key calls
		// it. The password is captured by value, so the callback does not depend on this server
		// object.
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
		// Loaded after the certificate on purpose: OpenSSL then checks that the key belongs to it,
		// and a mismatched pair is reported here rather than in handshakes.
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
	// OpenSSL skips names it does not know and returns 1 as long as at least one cipher was
	// selected.
	if (SSL_CTX_set_cipher_list(native, bModernSecurity ? ModernCipherList : IntermediateCipherList) != 1)
	{
		ERR_clear_error();
		Log(logs::Error, "Error setting cipher list");
	}
	if (!mClientCAFile.empty())
	{
		// Asked for, recorded and judged later: a peer without one (or with another CA's) still
		// gets its handshake, as other clients share the port.
		SSL_CTX_set_verify(native, SSL_VERIFY_PEER, [](int, X509_STORE_CTX*) { return 1; });
		// The same file is used twice: here as the authorities that client certificates are
		// checked against, below as the list of names sent to clients to help them pick a
		// certificate. The context takes ownership of that list, so it is not freed here.
		ctx->load_verify_file(mClientCAFile.string(), ec);
		failed(ec, "load the client certificate authority", mClientCAFile);
		if (STACK_OF(X509_NAME)* names = SSL_load_client_CA_file(mClientCAFile.c_str()))
			SSL_CTX_set_client_CA_list(native, names);
		else
		{
			ERR_clear_error();
			Log(logs::Error, "Could not read the client certificate authority names of %s", mClientCAFile.c_str());
		}
	}
	// Shared by every context: a session resumes whichever context served it first.
	if (const std::string failed = mResumption->Install(native); !failed.empty())
	{
		// Install reports success as an empty string. A failure is only logged, and the context is
		// returned all the same.
		ERR_clear_error();
		Log(logs::Error, "Could not set up TLS session resumption: %s", failed.c_str());
	}
	return ctx;
}

// Tries create_tls_context first, which a derived server may replace. A null result and an
// exception both lead to the base version, so the caller gets null only if that one throws too.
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
		// The qualified name bypasses any override, so the code that has just failed is not run
		// again.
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
	// Several listener threads can arrive here at once; without the lock each could build its own
	// context. A null result is not kept as final, since the next connection finds ctx_ empty and
	// tries again.
	std::lock_guard<std::mutex> lock(mContextMutex);
	if (!ctx_)
		ctx_ = CreateContextOrFallback(hdl);
	return ctx_;
}

// ---- the transport ----

namespace wsdetail
{
// One accept (or one retry timer) is pending at a time, on the accept thread, so the loop's steps
// follow each other; the mutex orders them against Stop on the owner's thread. When the accept
// fails (EMFILE, ...) or the connection cap is reached, the loop waits RetryDelay and tries again.
// An accepted socket is handed to the listener threads, which build its context and session; while
// the loop accepts, a work guard keeps the listener threads running when no connection is open.
class TLSAcceptLoop : public std::enable_shared_from_this<TLSAcceptLoop>
{
public:
	// The timer runs on mAcceptIO, so its retries fire on the accept thread like the accepts
	// themselves.
	explicit TLSAcceptLoop(WSServerTLS& server) : mServer(server), mRetry(server.mAcceptIO) {}

	// The loop must already be held by a shared_ptr, because AcceptNext calls shared_from_this.
	// The work guard is set before the first accept, so the listener threads have a reason to stay
	// from the beginning.
	void Start()
	{
		std::lock_guard<std::mutex> lock(mMutex);
		bStopped = false;
		mKeepRunning.emplace(mServer.mIO.get_executor());
		AcceptNext();
	}

	void Stop()
	{
		std::lock_guard<std::mutex> lock(mMutex);
		// Set before the cancel and the close: a handler that was already queued with a success
		// code cannot be cancelled any more and recognises the stop by this flag. A second call,
		// as from PreStop and then the destructor, finds nothing left to do.
		bStopped = true;
		mRetry.cancel();
		boost::system::error_code ec;
		mServer.mAcceptor.close(ec);
		mKeepRunning.reset();
	}

private:
	using Socket = boost::asio::ip::tcp::socket;

	// Under mMutex.
	void AcceptNext()
	{
		if (bStopped || !mServer.mAcceptor.is_open())
			return;
		const uint32_t cap = mServer.MaxConnections();
		// Sockets on their way to a listener thread count as well, or a burst could pass the cap
		// before its sessions exist. With a cap of 100, 97 live and 3 starting connections already
		// make the loop wait.
		if (mServer.LiveConnections() + mStarting.load() >= cap)
		{
			mReports.Report(mServer, AcceptReports::CapReached, logs::Warning,
			                "Connection limit %u reached: new connections wait.", cap);
			// A connection that ends does not wake the loop; the timer looks again after
			// RetryDelay.
			RetryLater();
			return;
		}
		// The socket belongs to the listener threads' loop; the reactor registers it here.
		mServer.mAcceptor.async_accept(Socket::executor_type(mServer.mIO.get_executor()),
		                               [self = shared_from_this()](const boost::system::error_code& ec, Socket socket)
		                               { self->OnAccept(ec, std::move(socket)); });
	}

	void OnAccept(const boost::system::error_code& ec, Socket socket)
	{
		std::lock_guard<std::mutex> lock(mMutex);
		// Returning drops the socket, which closes a connection accepted just as the server
		// stopped.
		if (bStopped || ec == boost::asio::error::operation_aborted)
			return;
		if (ec)
		{
			mReports.Fail(mServer, "Could not accept a connection: %s; accepting again in %d ms", ec.message().c_str(),
			              int(RetryDelay.count()));
			RetryLater();
			return;
		}
		// Counted before the post, as a listener thread may run StartSession at once. Its
		// decrement would otherwise come first and wrap the unsigned counter from 0 to 4294967295.
		++mStarting;
		boost::asio::post(mServer.mIO, [self = shared_from_this(), socket = std::move(socket)]() mutable
		                  { self->StartSession(std::move(socket)); });
		mReports.Succeed(mServer);
		// Still under mMutex, as AcceptNext requires, and after the increment, so the cap check
		// includes the socket just handed over.
		AcceptNext();
	}

	// On a listener thread.
	void StartSession(Socket socket)
	{
		// Declared outside the try block because the handler needs it to keep mStarting right. If
		// it is still null, the exception came before the decrement and the handler makes up for
		// it; if it is set, Start threw and the count has already been lowered.
		std::shared_ptr<TLSSession> session;
		std::string failure;
		try
		{
			// Runs code of derived servers.
			if (auto context = mServer.on_tls_init(websocketpp::connection_hdl()))
				// Not made with its count: a weak pointer left somewhere keeps only the count.
				session.reset(new TLSSession(mServer.mShared, std::move(socket), std::move(context)));
			else
				failure = "it has no TLS context";
			// Counted as live from here on.
			--mStarting;
			if (session)
				session->Start();
		}
		catch (const std::exception& e)
		{
			if (!session)
				--mStarting;
			failure = e.what();
		}
		if (!failure.empty())
		{
			// mReports is shared with the accept thread. The lock is taken only for the report, so
			// a slow context build does not hold up accepting.
			std::lock_guard<std::mutex> lock(mMutex);
			mReports.Report(mServer, AcceptReports::AcceptFailed, logs::Error,
			                "Could not start a connection: %s; it is closed.", failure.c_str());
		}
	}

	// Under mMutex.
	void RetryLater()
	{
		mRetry.expires_after(RetryDelay);
		mRetry.async_wait(
		    [self = shared_from_this()](const boost::system::error_code& ec)
		    {
			    // An error means the wait was cancelled, as Stop does. If the timer had already
			    // expired by then, AcceptNext still sees bStopped under the lock.
			    if (ec)
				    return;
			    std::lock_guard<std::mutex> lock(self->mMutex);
			    self->AcceptNext();
		    });
	}

	WSServerTLS& mServer;
	// Guards bStopped, mReports, mRetry and mKeepRunning, which are touched from the owner's,
	// accept and listener threads.
	std::mutex mMutex;
	boost::asio::steady_timer mRetry;
	AcceptReports mReports;
	// Optional so that Stop can release it: the listener threads then return once the remaining
	// sessions have no more work.
	std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> mKeepRunning;
	// Accepted and handed to the listener threads, not yet counted as live.
	std::atomic<uint32_t> mStarting{0};
	bool bStopped = false;
};
} // namespace wsdetail

// Covers a server destroyed without PreStop. The accept thread uses this object, so it must be
// gone before the members are.
WSServerTLS::~WSServerTLS()
{
	if (mAcceptLoop)
		mAcceptLoop->Stop();
	JoinAcceptThread();
}

// PreRun copies the handler into the shared block, so a change made while the server runs takes
// effect with the next run.
void WSServerTLS::SetHTTPHandler(FHTTPHandler handler)
{
	mHTTPHandler = std::move(handler);
}

void WSServerTLS::SetUpgradeHandler(FUpgradeHandler handler)
{
	mUpgradeHandler = std::move(handler);
}

// Reads the current run's block and gives 0 before the first PreRun.
uint32_t WSServerTLS::LiveConnections() const
{
	return mShared ? mShared->Live.load() : 0;
}

// The counters are loaded one after another with relaxed order, so while sessions are active the
// four values may belong to slightly different moments.
WSServerTLS::TransportCounters WSServerTLS::GetTransportCounters() const
{
	TransportCounters counters;
	if (mShared)
	{
		counters.Handshakes = mShared->Handshakes.load(std::memory_order_relaxed);
		counters.HandshakeFailures = mShared->HandshakeFailures.load(std::memory_order_relaxed);
		counters.Ended = mShared->Ended.load(std::memory_order_relaxed);
		counters.IdleReleases = mShared->IdleReleases.load(std::memory_order_relaxed);
	}
	return counters;
}

// An exception leaves run() without stopping the io_context, so the thread can simply call it
// again. The function returns when run() ends normally.
void WSServerTLS::RunServer()
{
	for (;;)
	{
		try
		{
			mIO.run();
			return;
		}
		catch (const std::exception& e)
		{
			Log(logs::Error, "Exception in a listener thread: %s", e.what());
		}
	}
}

// Expects Listen to have opened the acceptor: with a closed one AcceptNext does nothing and the
// accept thread ends at once.
void WSServerTLS::PreRun()
{
	// An io_context that has stopped makes run() return immediately until it is restarted, which
	// matters when the server is started a second time.
	if (mIO.stopped())
		mIO.restart();
	// Sessions of an earlier run keep the settings they started with.
	auto shared = std::make_shared<wsdetail::SessionShared>(mServer, *this);
	shared->HTTPHandler = mHTTPHandler;
	shared->UpgradeHandler = mUpgradeHandler;
	shared->HandshakeTimeout = mTransport.HandshakeTimeout;
	shared->KeepAliveTimeout = mTransport.KeepAliveTimeout;
	shared->MaxBodySize = mTransport.MaxBodySize;
	// At least one request is allowed per connection: a setting of 0 becomes 1.
	shared->MaxRequests = std::max<uint64_t>(1, mTransport.MaxRequests);
	shared->ServerName = mServer.get_user_agent();
	mShared = std::move(shared);
	if (mAcceptIO.stopped())
		mAcceptIO.restart();
	mAcceptLoop = std::make_shared<wsdetail::TLSAcceptLoop>(*this);
	// The first accept is queued before the thread starts; run() would otherwise find no work and
	// return.
	mAcceptLoop->Start();
	mAcceptThread = std::thread([this] { RunAccepts(); });
	kelutils::SetThreadName(mAcceptThread, "accept");
}

void WSServerTLS::RunAccepts()
{
	for (;;)
	{
		try
		{
			mAcceptIO.run();
			return;
		}
		catch (const std::exception& e)
		{
			Log(logs::Error, "Exception in the accept thread: %s", e.what());
		}
	}
}

void WSServerTLS::JoinAcceptThread()
{
	if (!mAcceptThread.joinable())
		return;
	// A thread cannot join itself, so when the stop comes from the accept thread it is detached
	// and ends on its own.
	if (mAcceptThread.get_id() == std::this_thread::get_id())
		mAcceptThread.detach();
	else
		mAcceptThread.join();
}

void WSServerTLS::PreStop()
{
	if (mAcceptLoop)
		mAcceptLoop->Stop();
	// With the listening socket closed and the retry timer cancelled, its loop has nothing left.
	JoinAcceptThread();
	if (!mShared)
		return;
	mShared->bStopping = true;
	// Each stop runs on the session's strand, in turn with its other handlers, and the captured
	// pointer keeps the session alive until then. PreStop returns without waiting for them.
	for (const auto& session : wsdetail::TLSSession::LiveSessions(*mShared))
		boost::asio::post(session->GetStrand(), [session] { session->RequestStop(); });
}

// Every step runs only if the ones before it succeeded, and the first error is returned. Port 0
// lets the system choose a port, which BoundPort then reports.
std::error_code WSServerTLS::Listen()
{
	// Checked before the casts to uint16_t, which would turn 65536 into 0 and so into a port
	// chosen by the system.
	if (mPort < 0 || mPort > 65535)
		return std::make_error_code(std::errc::invalid_argument);
	using boost::asio::ip::tcp;
	boost::system::error_code ec;
	if (mAcceptor.is_open())
		mAcceptor.close(ec);
	// Both address families where the system allows it, as the IPv6 socket's default is here.
	tcp::endpoint endpoint(tcp::v6(), static_cast<uint16_t>(mPort));
	mAcceptor.open(endpoint.protocol(), ec);
	if (ec == boost::asio::error::address_family_not_supported)
	{
		endpoint = tcp::endpoint(tcp::v4(), static_cast<uint16_t>(mPort));
		mAcceptor.open(endpoint.protocol(), ec);
	}
	// Socket options have to be set before bind. This one lets a restarted server take the port
	// while connections of the previous run are still in TIME_WAIT.
	if (!ec)
		mAcceptor.set_option(boost::asio::socket_base::reuse_address(true), ec);
	if (!ec && wsdetail::PrepareAcceptor(mAcceptor, true, *this))
		ec = boost::asio::error::invalid_argument;
	if (!ec)
		mAcceptor.bind(endpoint, ec);
	if (!ec)
		mAcceptor.listen(boost::asio::socket_base::max_listen_connections, ec);
	if (ec)
	{
		// Separate from ec, so closing does not overwrite the error to be returned.
		boost::system::error_code ignored;
		mAcceptor.close(ignored);
	}
	return ec;
}

int WSServerTLS::BoundPort() const
{
	if (!mAcceptor.is_open())
		return 0;
	boost::system::error_code ec;
	const auto local = mAcceptor.local_endpoint(ec);
	return ec ? 0 : local.port();
}

std::shared_ptr<wsdetail::TLSSession> WSServerTLS::SessionOf(websocketpp::connection_hdl hdl)
{
	const auto con = ConFromHdl(hdl);
	return con ? con->Session() : nullptr;
}

// True means that the close was queued, not that it happened: the call runs later on the strand,
// and its error is dropped. The captured con keeps the connection alive until then.
bool WSServerTLS::PostClose(websocketpp::connection_hdl hdl, websocketpp::close::status::value code,
                            const std::string& reason)
{
	auto con = ConFromHdl(hdl);
	auto session = con ? con->Session() : nullptr;
	if (!session)
		return false;
	boost::asio::post(session->GetStrand(),
	                  [con, code, reason]
	                  {
		                  websocketpp::lib::error_code ec;
		                  con->close(code, reason, ec);
	                  });
	return true;
}

// Works like PostClose: false if there is no session, otherwise the ping is queued and a later
// error is dropped.
bool WSServerTLS::PostPing(websocketpp::connection_hdl hdl, const std::string& payload)
{
	auto con = ConFromHdl(hdl);
	auto session = con ? con->Session() : nullptr;
	if (!session)
		return false;
	boost::asio::post(session->GetStrand(),
	                  [con, payload]
	                  {
		                  websocketpp::lib::error_code ec;
		                  con->ping(payload, ec);
	                  });
	return true;
}

std::error_code WSServerTLS::PostSend(websocketpp::connection_hdl hdl, std::string payload,
                                      websocketpp::frame::opcode::value opcode)
{
	auto con = ConFromHdl(hdl);
	auto session = con ? con->Session() : nullptr;
	if (!session)
		return websocketpp::error::make_error_code(websocketpp::error::bad_connection);
	// Read before the payload is moved into the handler. The size is added on the caller's thread,
	// so the backlog grows at once: three messages of 1000 bytes posted before the strand runs add
	// 3000 pending bytes.
	const size_t size = payload.size();
	session->AddPending(size);
	boost::asio::post(session->GetStrand(),
	                  [con, session, opcode, payload = std::move(payload)]
	                  {
		                  session->SubPending(payload.size());
		                  con->send(payload, opcode);
	                  });
	return {};
}

// A connection that is gone also gives 0, so 0 alone does not prove that everything was sent.
size_t WSServerTLS::QueuedBytes(websocketpp::connection_hdl hdl)
{
	const auto session = SessionOf(hdl);
	return session ? session->QueuedBytes() : 0;
}

bool WSServerTLS::MarkSendOverflow(websocketpp::connection_hdl hdl)
{
	const auto session = SessionOf(hdl);
	return session && session->MarkSendOverflow();
}

// Yields null for a handle whose connection no longer exists; callers test for that, and the error
// code is dropped.
WSServerTLS::connection_ptr WSServerTLS::ConFromHdl(websocketpp::connection_hdl hdl)
{
	websocketpp::lib::error_code ec;
	return mServer.get_con_from_hdl(hdl, ec);
}
