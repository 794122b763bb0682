// The TLS client against the project's TLS server on 127.0.0.1: verification against a CA file, the
// host name check and its refusals, and verification switched off.

#include "kelserver/KelClientTLS.h"

#include "common/WSServerTLS.h"

#include "KelTestServer.h"
#include "NetTestSupport.h"
#include "QuietLogTest.h"
#include "TestUtils.h"

#include <gtest/gtest.h>

#include <openssl/ssl.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

namespace
{
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A self-signed certificate, and its key, for a name that is neither 127.0.0.1 nor localhost.
struct OtherName
{
	fs::path Certificate, Key;
};

const OtherName& OtherNameFiles()
{
	// Built on the first call and shared by later ones. The directory is static too, so the files
	// stay in place after the lambda returns.
	static const OtherName files = []
	{
		static nettest::TempDir dir;
		OtherName f{dir.Path() / "other.pem", dir.Path() / "other-key.pem"};
		// The certificate is its own CA, so a client given it as CA file accepts the chain and
		// only the name can fail. The -nodes option leaves the key without a passphrase, so
		// nothing has to ask for one.
		const auto result = nettest::RunCommand({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout",
		                                         f.Key.string(), "-out", f.Certificate.string(), "-days", "2", "-subj",
		                                         "/CN=other.invalid", "-addext", "subjectAltName=DNS:other.invalid"});
		EXPECT_EQ(result.Status, 0) << result.Output;
		return f;
	}();
	return files;
}

// A TLS server that records the server name (SNI) of each handshake.
class SniServer : public WSServerTLS
{
public:
	SSL_context_ptr create_tls_context(websocketpp::connection_hdl hdl) const override
	{
		SSL_context_ptr ctx = WSServerTLS::create_tls_context(hdl);
		// OpenSSL takes a plain function, so the callback is static and gets this object through
		// the separate argument. The argument is an untyped non-const pointer, hence the
		// const_cast in this const method; the server must outlive the contexts that carry it.
		SSL_CTX_set_tlsext_servername_callback(ctx->native_handle(), &SniServer::OnServerName);
		SSL_CTX_set_tlsext_servername_arg(ctx->native_handle(), const_cast<SniServer*>(this));
		return ctx;
	}
	std::vector<std::string> Names() const
	{
		// Returns a copy made under the lock, since a handshake may append to the list meanwhile.
		std::lock_guard<std::mutex> lock(mMutex);
		return mNames;
	}

private:
	static int OnServerName(SSL* ssl, int*, void* arg)
	{
		const char* name = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name);
		auto* self = static_cast<SniServer*>(arg);
		std::lock_guard<std::mutex> lock(self->mMutex);
		// The name is null when the client sent no SNI, and a std::string cannot be built from
		// null. The handshake goes on in either case.
		self->mNames.push_back(name != nullptr ? name : "(none)");
		return SSL_TLSEXT_ERR_OK;
	}

	mutable std::mutex mMutex;
	std::vector<std::string> mNames;
};

Json::Value Settings(const fs::path& dir, const fs::path& certificate, const fs::path& key)
{
	fs::copy_file(nettest::TestTlsFiles().DH2048, dir / "dh.pem", fs::copy_options::overwrite_existing);
	Json::Value settings(Json::objectValue);
	// Port 0 leaves the choice to the system, so tests ask the running server for its real port.
	settings["port-wss"] = 0;
	settings["tls"]["shared-directory"] = dir.string();
	settings["tls"]["certificate"] = certificate.string();
	settings["tls"]["private-key"] = key.string();
	return settings;
}

class KelClientTLSTest : public QuietLogTest
{
protected:
	void SetUp() override
	{
		QuietLogTest::SetUp();
		const auto& files = nettest::TestTlsFiles();
		mServer.Start(Settings(mDir.Path(), files.Certificate, files.Key));
		mOther.Start(Settings(mOtherDir.Path(), OtherNameFiles().Certificate, OtherNameFiles().Key));
	}
	void TearDown() override
	{
		// The client's lines explain a failure.
		if (HasFailure())
			for (const auto& line : LinesOf("kelclient"))
				std::printf("%s: %s\n", line.Verbosity._to_string(), line.Message.c_str());
		QuietLogTest::TearDown();
	}

	nettest::TempDir mDir, mOtherDir;
	KelTestServer<SniServer> mServer;
	KelTestServer<WSServerTLS> mOther;
};

TEST_F(KelClientTLSTest, ConnectsWithTheCAFile)
{
	const auto& files = nettest::TestTlsFiles();
	for (const std::string host : {"127.0.0.1", "localhost"})
	{
		SCOPED_TRACE(host);
		// Shrinking the history to 0 drops the lines of the previous round; without it the exact
		// line counts below would add up over the loop.
		logs::Logger::SetCachedHistorySize(0);
		logs::Logger::SetCachedHistorySize(1000);
		KelClientTLS client("tls client");
		EXPECT_TRUE(client.Secure());
		EXPECT_TRUE(client.VerifyPeer());
		client.SetCAFile(files.Certificate.string());
		const std::string address = host + ":" + std::to_string(mServer.Port());
		client.SetAddress(address);
		std::atomic<int> greetings{0};
		client.OnInitialized.bindLocal([&](const Json::Value&) { ++greetings; });
		ASSERT_TRUE(client.Connect("node"));
		EXPECT_TRUE(WaitUntil([&] { return greetings == 1; }));
		EXPECT_EQ(CountLines("kelclient", logs::Info, "Connecting to wss://" + address + "/node..."), 1u);
		// The handler captures the counter by reference, so the client is stopped before the
		// counter goes out of scope.
		client.Stop();
		// The name the certificate is checked against goes out as SNI.
		EXPECT_EQ(mServer.Get().Names().back(), host);
	}
}

TEST_F(KelClientTLSTest, RefusesWhatItCannotVerify)
{
	const std::string testCA = nettest::TestTlsFiles().Certificate.string();
	const std::string otherCA = OtherNameFiles().Certificate.string();
	struct Case
	{
		const char* Label;
		bool bOtherServer;
		std::string CAFile;
		bool bVerify;
		bool bConnects;
	};
	// Each refusal isolates one cause. The first row trusts the very certificate that the server
	// shows, so only the host name check can refuse; the third uses the right address but a CA
	// that did not sign the certificate. The last two rows meet the same obstacles with
	// verification off and must connect.
	const Case cases[] = {
	    {"certificate for another name", true, otherCA, true, false},
	    {"CA not in the system's store", false, "", true, false},
	    {"another server's CA", false, otherCA, true, false},
	    {"verification off, another name", true, "", false, true},
	    {"verification off, unknown CA", false, "", false, true},
	};
	for (const auto& c : cases)
	{
		SCOPED_TRACE(c.Label);
		logs::Logger::SetCachedHistorySize(0);
		logs::Logger::SetCachedHistorySize(1000);
		KelClientTLS client("tls client");
		client.SetCAFile(c.CAFile);
		client.SetVerifyPeer(c.bVerify);
		const std::string address = "127.0.0.1:" + std::to_string(c.bOtherServer ? mOther.Port() : mServer.Port());
		client.SetAddress(address);
		EXPECT_EQ(client.Connect("node"), c.bConnects);
		client.Stop();
		// A refused connection logs this once and a successful one not at all: the first row
		// expects 1 line, the fourth 0.
		EXPECT_EQ(CountLines("kelclient", logs::Warning,
		                     "Could not connect to Kel Server at " + address +
		                         " due to reasons unknown to mankind ( / TLS handshake failed)"),
		          c.bConnects ? 0u : 1u);
		// Tied to the setting and not to the outcome: the warning is expected once whenever
		// verification is off.
		EXPECT_EQ(CountLines("kelclient", logs::Warning, "Certificate verification is off: any server is trusted"),
		          c.bVerify ? 0u : 1u);
	}
}

TEST_F(KelClientTLSTest, UnreadableCAFileRefusesEveryServer)
{
	KelClientTLS client("tls client");
	// Nothing creates this file, so loading it fails. The server is the one that the matching CA
	// file would accept, which leaves the failed load as the reason for the refusal: the client
	// must not go on without its CAs.
	const std::string missing = (mDir.Path() / "missing.pem").string();
	client.SetCAFile(missing);
	client.SetAddress("127.0.0.1:" + std::to_string(mServer.Port()));
	EXPECT_FALSE(client.Connect("node"));
	client.Stop();
	EXPECT_EQ(CountLines("kelclient", logs::Error,
	                     "Could not load the trusted CAs from " + missing + ": No such file or directory"),
	          1u);
}
} // namespace
