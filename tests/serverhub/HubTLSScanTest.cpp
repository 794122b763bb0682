// What a TLS scanner sees of the real serverhub program: sslscan against the hub on 127.0.0.1, in
// modern mode (the default) and in legacy mode, whose TLS 1.0 is the positive control that shows
// the scan can see an old protocol at all (Debian's OpenSSL has no SSLv2/3, RC4 or EXPORT ciphers,
// so their absence proves nothing).

#include "HubProcessSupport.h"

#include <gtest/gtest.h>

#include <signal.h>

#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

using namespace hubtest;

namespace
{
namespace fs = std::filesystem;

struct Scan
{
	// "TLSv1.0" -> "enabled", ...
	std::map<std::string, std::string> Protocols;
	// "TLSv1.2 ECDHE-RSA-AES128-GCM-SHA256 128", ...
	std::vector<std::string> Ciphers;
	std::map<std::string, int> CiphersPerProtocol;
	std::string Output;
};

Scan Parse(const std::string& output)
{
	static const std::regex protocol(R"(^(SSLv[23]|TLSv1\.[0-3]) +(enabled|disabled)$)");
	static const std::regex cipher(R"(^(?:Preferred|Accepted) +(\S+) +([0-9]+) bits +(\S+))");
	Scan scan;
	std::istringstream lines(output);
	std::string line;
	std::smatch m;
	while (std::getline(lines, line))
	{
		if (std::regex_search(line, m, protocol))
			scan.Protocols[m[1]] = m[2];
		else if (std::regex_search(line, m, cipher))
		{
			scan.Ciphers.push_back(m[1].str() + " " + m[3].str() + " " + m[2].str());
			++scan.CiphersPerProtocol[m[1]];
		}
	}
	return scan;
}

// Ciphers without encryption (eNULL, 0 bits) or without authentication (aNULL: anonymous DH/ECDH).
bool IsNullOrAnonymous(const std::string& cipher)
{
	static const std::regex weak(R"((NULL|ADH|AECDH|anon|\s0$))");
	return std::regex_search(cipher, weak);
}

std::string Joined(const std::map<std::string, std::string>& protocols)
{
	std::string text;
	for (const auto& [name, state] : protocols)
		text += name + " " + state + "\n";
	return text;
}

class HubTLSScan : public ::testing::Test
{
protected:
	void SetUp() override
	{
		if (nettest::RunCommand({"sslscan", "--version"}, 10s).Status != 0)
			GTEST_SKIP() << "sslscan is not installed (Debian package sslscan; scripts/install-deps installs it)";
	}

	// The hub's configuration with "tls" settings extra.
	fs::path WriteConfig(const std::string& extraTLS)
	{
		const auto& tls = nettest::TestTlsFiles();
		const std::string section = "\"tls\": {\"certificate\": \"" + tls.Certificate.string() +
		                            "\", \"private-key\": \"" + tls.Key.string() + "\", \"dh-params\": \"" +
		                            tls.DH2048.string() + "\"" + extraTLS + "}";
		const fs::path path = mDir.Path() / "hub.conf";
		nettest::WriteFile(path, HubConfig(0, section, {"tls"}));
		return path;
	}

	Scan ScanHub(const std::string& extraTLS, std::vector<std::string> env = {})
	{
		Hub hub(mDir.Path(), WriteConfig(extraTLS), std::move(env));
		const int port = hub.WaitForPort();
		EXPECT_NE(port, 0) << hub.Output();
		if (port == 0)
			return {};
		const nettest::CommandResult result =
		    nettest::RunCommand({"sslscan", "--no-colour", "127.0.0.1:" + std::to_string(port)}, 60s);
		EXPECT_EQ(result.Status, 0) << result.Output;
		EXPECT_EQ(hub.StopWith(SIGTERM), SIGTERM) << hub.Output();
		Scan scan = Parse(result.Output);
		scan.Output = result.Output;
		EXPECT_EQ(scan.Protocols.size(), 6u) << result.Output;
		EXPECT_FALSE(scan.Ciphers.empty()) << result.Output;
		for (const std::string& cipher : scan.Ciphers)
			EXPECT_FALSE(IsNullOrAnonymous(cipher)) << cipher;
		return scan;
	}

	nettest::TempDir mDir;
};

// An OpenSSL configuration as some machines have for old clients: every context starts at security
// level 0, which lets TLS 1.0 and 1.1 through unless the protocol options shut them out.
std::string PermissiveOpenSSLConfig(const fs::path& dir)
{
	const fs::path path = dir / "openssl.cnf";
	nettest::WriteFile(path, "openssl_conf = default_conf\n"
	                         "[default_conf]\nssl_conf = ssl_sect\n"
	                         "[ssl_sect]\nsystem_default = system_default_sect\n"
	                         "[system_default_sect]\nCipherString = DEFAULT:@SECLEVEL=0\n");
	return "OPENSSL_CONF=" + path.string();
}

const char* const ModernProtocols = "SSLv2 disabled\nSSLv3 disabled\nTLSv1.0 disabled\nTLSv1.1 disabled\n"
                                    "TLSv1.2 enabled\nTLSv1.3 enabled\n";
} // namespace

TEST_F(HubTLSScan, ModernModeOffersExactlyTLS12And13)
{
	struct Case
	{
		const char* Label;
		std::vector<std::string> Env;
	};
	const Case cases[] = {
	    {"the platform's OpenSSL configuration", {}},
	    {"an OpenSSL configuration at security level 0", {PermissiveOpenSSLConfig(mDir.Path())}},
	};
	for (const auto& c : cases)
	{
		SCOPED_TRACE(c.Label);
		const Scan scan = ScanHub("", c.Env);
		EXPECT_EQ(Joined(scan.Protocols), ModernProtocols) << scan.Output;
		for (const std::string& cipher : scan.Ciphers)
			EXPECT_TRUE(cipher.rfind("TLSv1.2 ", 0) == 0 || cipher.rfind("TLSv1.3 ", 0) == 0) << cipher;
	}
}

// The positive control: the same scan sees TLS 1.0 (and 1.1) when the hub offers them.
TEST_F(HubTLSScan, LegacyModeShowsTLS10)
{
	Scan scan = ScanHub(", \"modern-security\": false");
	EXPECT_EQ(Joined(scan.Protocols),
	          "SSLv2 disabled\nSSLv3 disabled\nTLSv1.0 enabled\nTLSv1.1 enabled\nTLSv1.2 enabled\nTLSv1.3 enabled\n")
	    << scan.Output;
	EXPECT_GT(scan.CiphersPerProtocol["TLSv1.0"], 0) << scan.Output;
}
