#pragma once
// Shared by the server suites: a scratch directory, a bounded run of an outside program, the TLS
// files the suites need (made with the openssl tool once per run) and a small blocking client that
// speaks TCP or TLS, HTTP and WebSocket frames. No websocketpp here: that keeps this file cheap.

#include <openssl/ssl.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace nettest
{
using namespace std::chrono_literals;

// A fresh directory under the system's temporary one, removed with its content.
class TempDir
{
public:
	TempDir();
	TempDir(const TempDir&) = delete;
	TempDir& operator=(const TempDir&) = delete;
	~TempDir();
	const std::filesystem::path& Path() const { return mPath; }

private:
	std::filesystem::path mPath;
};

struct CommandResult
{
	// The exit status; -1 when the program did not start, was killed or timed out.
	int Status = -1;
	bool bTimedOut = false;
	// Standard output and error together.
	std::string Output;
};

// Runs argv (searched on PATH) with standard input fed from input; killed by its PID at the deadline.
CommandResult RunCommand(const std::vector<std::string>& argv, std::chrono::milliseconds timeout = 20s,
                         const std::string& input = "");

std::string ReadFile(const std::filesystem::path& path);
void WriteFile(const std::filesystem::path& path, const std::string& text);

// Test certificates and keys, made once per test program (about a second) in a temporary directory.
struct TlsFiles
{
	std::filesystem::path Dir;
	// Self-signed for localhost and 127.0.0.1, with its key (PEM, no password).
	std::filesystem::path Certificate, Key;
	// The same key as PEM encrypted with KeyPassword, and as DER.
	std::filesystem::path EncryptedKey, DerKey;
	std::string KeyPassword;
	// ffdhe2048 parameters (accepted) and 1024-bit ones (refused at OpenSSL 3's default level).
	std::filesystem::path DH2048, DH1024;
};
const TlsFiles& TestTlsFiles();

// Client certificates in dir (EC keys: quick to make), for "cert-authority" tests:
//   ca.pem / ca.key      a CA ("CN=test nodes CA")
//   node.pem / node.key  signed by it, subject "CN=node-a,O=Example"
//   node-b.pem / .key    signed by it, subject "CN=node-b,O=Example"
//   other.pem / .key     self-signed, subject "CN=node-a" (another CA's)
// Throws std::runtime_error with openssl's output when a step fails.
void MakeClientCertificates(const std::filesystem::path& dir);

// A directory holding a stub "openssl" for PATH: it appends its arguments to <dir>/openssl.args,
// then copies TestTlsFiles().DH2048 to the file after "-out", or exits with 3 when failing.
std::filesystem::path MakeStubOpenSSL(const std::filesystem::path& dir, bool bFailing);

// One blocking connection to 127.0.0.1, over TLS or not. Every read and write has a deadline.
class TestClient
{
public:
	// With tlsMax (e.g. TLS1_VERSION), the handshake offers at most that version.
	TestClient(int port, bool bTls, std::chrono::milliseconds timeout = 5s, int tlsMax = 0,
	           const char* cipherList = nullptr);
	TestClient(const TestClient&) = delete;
	TestClient& operator=(const TestClient&) = delete;
	~TestClient();

	// Connected (and the handshake done, over TLS).
	bool Ok() const { return bOk; }
	const std::string& Error() const { return mError; }

	bool Write(const std::string& data);
	// Reads until the text contains delimiter; what came after it stays buffered.
	bool ReadUntil(const std::string& delimiter, std::string& out);
	// Exactly n bytes; what came after them stays buffered.
	bool ReadExactly(size_t n, std::string& out);
	// Everything until the peer closes.
	std::string ReadToEnd();
	// A read found the connection ended by the peer (rather than timed out).
	bool PeerClosed() const { return bPeerClosed; }

	// The upgrade request for path; true on "101".
	bool WsHandshake(const std::string& path);
	// One masked frame.
	bool WsSend(uint8_t opcode, const std::string& payload);
	// The bytes of an upgrade request (headers: extra lines, each ending in CRLF) and of a masked
	// frame, for writes that carry several.
	static std::string WsUpgrade(const std::string& path, const std::string& headers = "");
	static std::string WsFrame(uint8_t opcode, const std::string& payload);
	// One frame (payload up to 16 MiB).
	bool WsRead(uint8_t& opcode, std::string& payload);

	int Fd() const { return mFd; }

private:
	bool ReadSome();

	int mFd = -1;
	SSL_CTX* mCtx = nullptr;
	SSL* mSsl = nullptr;
	bool bOk = false;
	bool bPeerClosed = false;
	std::string mError;
	std::string mBuffer;
};

// One HTTP/1.1 GET that asks the server to close after it; the whole answer (headers and body).
std::string HttpGet(int port, bool bTls, const std::string& path);
} // namespace nettest
