/*
 * Provides what network tests need around them: temporary directories, child processes with
 * captured output and a time limit, TLS files made by the openssl tool, and a blocking TCP or TLS
 * client for raw bytes, HTTP and WebSocket frames. The generated files all come from RunCommand;
 * TestTlsFiles shares one set for the process, while MakeClientCertificates fills the directory it
 * is given. TestClient reads through one buffer, from whose front ReadUntil and ReadExactly take
 * their part, so bytes beyond one message wait for the next read. Client failures show as false or
 * an error text, whereas failed file generation throws.
 */
#include "NetTestSupport.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <openssl/err.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>

extern char** environ;

namespace fs = std::filesystem;

namespace nettest
{
TempDir::TempDir()
{
	std::string templ = (fs::temp_directory_path() / "serverhub-net-XXXXXX").string();
	// mkdtemp replaces the XXXXXX in place, so templ must be writable and holds the real name
	// afterwards.
	if (mkdtemp(templ.data()) == nullptr)
		throw std::runtime_error("mkdtemp failed");
	mPath = templ;
}

TempDir::~TempDir()
{
	// The error_code overload keeps a failed removal from throwing out of the destructor, which
	// would end the program.
	std::error_code ec;
	fs::remove_all(mPath, ec);
}

// Output receives stdout and stderr merged. Status is set only when the child exits by itself in
// time; a failed start, a signal or a time-out leaves its initial value. argv needs at least the
// program name.
CommandResult RunCommand(const std::vector<std::string>& argv, std::chrono::milliseconds timeout,
                         const std::string& input)
{
	CommandResult result;
	int in[2], out[2];
	// Close-on-exec keeps the parent's pipe ends out of the child. If the child inherited in[1],
	// it would never see the end of its own input. The dup2 copies made below do not carry the
	// flag.
	if (pipe2(in, O_CLOEXEC) != 0)
		return result;
	if (pipe2(out, O_CLOEXEC) != 0)
	{
		close(in[0]);
		close(in[1]);
		return result;
	}
	posix_spawn_file_actions_t actions;
	posix_spawn_file_actions_init(&actions);
	posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
	posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
	posix_spawn_file_actions_adddup2(&actions, out[1], STDERR_FILENO);
	// posix_spawnp takes non-const char pointers. cargs points into these copies, so args must not
	// change or go away before the spawn.
	std::vector<std::string> args = argv;
	std::vector<char*> cargs;
	for (auto& a : args)
		cargs.push_back(a.data());
	cargs.push_back(nullptr);
	pid_t pid = 0;
	const int spawned = posix_spawnp(&pid, cargs[0], &actions, nullptr, cargs.data(), environ);
	posix_spawn_file_actions_destroy(&actions);
	close(in[0]);
	// While the parent held this write end, read could not report end of file after the child
	// exits.
	close(out[1]);
	if (spawned != 0)
	{
		close(in[1]);
		close(out[0]);
		result.Output = std::string("could not start ") + argv[0] + ": " + std::strerror(spawned);
		return result;
	}
	// Small inputs only: they fit in the pipe.
	signal(SIGPIPE, SIG_IGN);
	// A child that exits without reading makes this write fail with EPIPE. SIGPIPE stays ignored
	// for the whole process from here on, so the test survives that.
	if (!input.empty())
		(void)!write(in[1], input.data(), input.size());
	// Ends the child's input; a command that reads to the end of stdin would otherwise run into
	// the time-out.
	close(in[1]);

	// One fixed deadline, with the rest recomputed each round, so steady output cannot extend the
	// limit.
	const auto deadline = std::chrono::steady_clock::now() + timeout;
	char buffer[4096];
	for (;;)
	{
		const auto left =
		    std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
		if (left.count() <= 0)
		{
			result.bTimedOut = true;
			kill(pid, SIGKILL);
			break;
		}
		pollfd p{out[0], POLLIN, 0};
		// Both a time-out and an interrupted poll go back to the deadline test above.
		if (poll(&p, 1, int(left.count())) <= 0)
			continue;
		const ssize_t n = read(out[0], buffer, sizeof buffer);
		if (n <= 0)
			break;
		result.Output.append(buffer, size_t(n));
	}
	close(out[0]);
	int status = 0;
	// Reaps the child on both ways out of the loop, so a killed one does not remain as a zombie.
	waitpid(pid, &status, 0);
	if (!result.bTimedOut && WIFEXITED(status))
		result.Status = WEXITSTATUS(status);
	return result;
}

// A file that cannot be opened gives an empty string.
std::string ReadFile(const fs::path& path)
{
	std::ifstream in(path, std::ios::binary);
	std::stringstream text;
	text << in.rdbuf();
	return text.str();
}

void WriteFile(const fs::path& path, const std::string& text)
{
	std::ofstream(path, std::ios::binary) << text;
}

namespace
{
void MustRun(const std::vector<std::string>& argv)
{
	const CommandResult r = RunCommand(argv, 60s);
	if (r.Status != 0)
		throw std::runtime_error("test material: " + argv[0] + " " + argv[1] + " failed: " + r.Output);
}
} // namespace

// The first call runs openssl five times; concurrent callers wait for it and later ones get the
// same object. If a command throws, the next call tries again.
const TlsFiles& TestTlsFiles()
{
	static const TlsFiles files = []
	{
		// Lives for the whole program; removed at exit.
		static TempDir dir;
		TlsFiles f;
		f.Dir = dir.Path();
		f.Certificate = f.Dir / "cert.pem";
		f.Key = f.Dir / "key.pem";
		f.EncryptedKey = f.Dir / "key-encrypted.pem";
		f.DerKey = f.Dir / "key.der";
		f.KeyPassword = "test pass";
		f.DH2048 = f.Dir / "ffdhe2048.pem";
		f.DH1024 = f.Dir / "dh1024.pem";
		MustRun({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", f.Key.string(), "-out",
		         f.Certificate.string(), "-days", "2", "-subj", "/CN=localhost", "-addext",
		         "subjectAltName=DNS:localhost,IP:127.0.0.1"});
		// The encrypted and DER files are made from the same key, so they match the certificate
		// too.
		MustRun({"openssl", "pkey", "-in", f.Key.string(), "-aes256", "-passout", "pass:" + f.KeyPassword, "-out",
		         f.EncryptedKey.string()});
		MustRun({"openssl", "pkey", "-in", f.Key.string(), "-outform", "DER", "-out", f.DerKey.string()});
		MustRun({"openssl", "genpkey", "-genparam", "-algorithm", "DH", "-pkeyopt", "group:ffdhe2048", "-out",
		         f.DH2048.string()});
		// With -dsaparam openssl skips the slow search for a safe prime.
		MustRun({"openssl", "dhparam", "-dsaparam", "-out", f.DH1024.string(), "1024"});
		return f;
	}();
	return files;
}

// The stub appends its arguments to openssl.args in dir, then exits with 3 or copies the ready DH
// file to the path after -out. Paths are single-quoted in the script, so dir must not contain a
// single quote.
fs::path MakeStubOpenSSL(const fs::path& dir, bool bFailing)
{
	// The material needs the real tool: make it before the stub goes first on PATH.
	const TlsFiles& files = TestTlsFiles();
	const fs::path bin = dir / "bin";
	fs::create_directories(bin);
	const fs::path stub = bin / "openssl";
	std::string script = "#!/bin/sh\n"
	                     "printf '%s\\n' \"$*\" >> '" +
	                     (dir / "openssl.args").string() + "'\n";
	if (bFailing)
		script += "exit 3\n";
	else
		script += "out=\nwhile [ $# -gt 0 ]; do [ \"$1\" = -out ] && out=$2; shift; done\n"
		          "cp '" +
		          files.DH2048.string() + "' \"$out\"\n";
	WriteFile(stub, script);
	fs::permissions(stub, fs::perms::owner_all);
	return bin;
}

// ---- client ----

TestClient::TestClient(int port, bool bTls, std::chrono::milliseconds timeout, int tlsMax, const char* cipherList)
{
	// Failures are stored in mError instead of thrown, so the destructor still runs and releases
	// whatever was opened.
	mFd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
	if (mFd < 0)
	{
		mError = std::string("socket: ") + std::strerror(errno);
		return;
	}
	// 2500 ms becomes 2 s and 500000 µs. The limits are set before connecting so that they cover
	// the TLS handshake; 0 means no limit.
	timeval tv{};
	tv.tv_sec = timeout.count() / 1000;
	tv.tv_usec = (timeout.count() % 1000) * 1000;
	setsockopt(mFd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
	setsockopt(mFd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
	const int one = 1;
	setsockopt(mFd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
	sockaddr_in addr{};
	addr.sin_family = AF_INET;
	addr.sin_port = htons(uint16_t(port));
	addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
	if (connect(mFd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
	{
		mError = std::string("connect: ") + std::strerror(errno);
		return;
	}
	if (bTls)
	{
		mCtx = SSL_CTX_new(TLS_client_method());
		// Equal minimum and maximum force exactly one version; 0 keeps the library's range.
		if (tlsMax != 0)
		{
			SSL_CTX_set_min_proto_version(mCtx, tlsMax);
			SSL_CTX_set_max_proto_version(mCtx, tlsMax);
		}
		// This list governs TLS 1.2 and below; TLS 1.3 suites are not affected by it.
		if (cipherList != nullptr)
			SSL_CTX_set_cipher_list(mCtx, cipherList);
		mSsl = SSL_new(mCtx);
		SSL_set_fd(mSsl, mFd);
		if (SSL_connect(mSsl) != 1)
		{
			char text[256];
			ERR_error_string_n(ERR_get_error(), text, sizeof text);
			// The error queue belongs to the thread, and leftovers would mislead SSL_get_error on
			// a later call.
			ERR_clear_error();
			mError = std::string("handshake: ") + text;
			return;
		}
	}
	bOk = true;
}

TestClient::~TestClient()
{
	if (mSsl != nullptr)
		SSL_free(mSsl);
	if (mCtx != nullptr)
		SSL_CTX_free(mCtx);
	// SSL_set_fd leaves the descriptor with the caller, so SSL_free has not closed it.
	if (mFd >= 0)
		close(mFd);
}

// Loops because one call may accept only part of the data. After false, some bytes may already
// have been sent.
bool TestClient::Write(const std::string& data)
{
	size_t done = 0;
	while (done < data.size())
	{
		const int n = mSsl != nullptr ? SSL_write(mSsl, data.data() + done, int(data.size() - done))
		                              : int(send(mFd, data.data() + done, data.size() - done, MSG_NOSIGNAL));
		if (n <= 0)
		{
			ERR_clear_error();
			return false;
		}
		done += size_t(n);
	}
	return true;
}

bool TestClient::ReadSome()
{
	char buffer[16384];
	// An orderly close returns 0 without setting errno, so an old EAGAIN would make it look like a
	// time-out.
	errno = 0;
	const int n = mSsl != nullptr ? SSL_read(mSsl, buffer, sizeof buffer) : int(recv(mFd, buffer, sizeof buffer, 0));
	if (n <= 0)
	{
		// SO_RCVTIMEO ends a read with EAGAIN, which OpenSSL reports as a wish to read again.
		const bool bTimedOut = errno == EAGAIN || errno == EWOULDBLOCK ||
		                       (mSsl != nullptr && SSL_get_error(mSsl, n) == SSL_ERROR_WANT_READ);
		bPeerClosed = !bTimedOut;
		ERR_clear_error();
		return false;
	}
	mBuffer.append(buffer, size_t(n));
	return true;
}

// The delimiter is part of out: "ab\r\n\r\nxy" gives "ab\r\n\r\n" and leaves "xy" buffered. On
// false, what has arrived stays in the buffer.
bool TestClient::ReadUntil(const std::string& delimiter, std::string& out)
{
	size_t pos;
	while ((pos = mBuffer.find(delimiter)) == std::string::npos)
		if (!ReadSome())
			return false;
	out = mBuffer.substr(0, pos + delimiter.size());
	mBuffer.erase(0, pos + delimiter.size());
	return true;
}

bool TestClient::ReadExactly(size_t n, std::string& out)
{
	while (mBuffer.size() < n)
		if (!ReadSome())
			return false;
	out = mBuffer.substr(0, n);
	mBuffer.erase(0, n);
	return true;
}

// Ends on a time-out as well as on a close, so a peer that stays connected costs the full timeout.
std::string TestClient::ReadToEnd()
{
	while (ReadSome())
	{
	}
	std::string all;
	all.swap(mBuffer);
	return all;
}

// Each line in headers must end in \r\n. The constant key suffices because WsHandshake looks only
// at the status line.
std::string TestClient::WsUpgrade(const std::string& path, const std::string& headers)
{
	return "GET " + path +
	       " HTTP/1.1\r\nHost: localhost\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
	       "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n" +
	       headers + "\r\n";
}

// Frames that arrive together with the 101 answer stay buffered for WsRead.
bool TestClient::WsHandshake(const std::string& path)
{
	std::string head;
	return Write(WsUpgrade(path)) && ReadUntil("\r\n\r\n", head) && head.rfind("HTTP/1.1 101", 0) == 0;
}

bool TestClient::WsSend(uint8_t opcode, const std::string& payload)
{
	return Write(WsFrame(opcode, payload));
}

// Builds one final, masked frame, as the protocol demands of clients. The length takes 1, 3 or 9
// bytes.
std::string TestClient::WsFrame(uint8_t opcode, const std::string& payload)
{
	std::string frame;
	frame += char(0x80 | opcode);
	const size_t n = payload.size();
	if (n < 126)
		frame += char(0x80 | n);
	else if (n < 65536)
	{
		// 126 announces a 16-bit length, high byte first: 300 is sent as 0x01 0x2C.
		frame += char(0x80 | 126);
		frame += char(n >> 8);
		frame += char(n & 0xFF);
	}
	else
	{
		frame += char(0x80 | 127);
		for (int shift = 56; shift >= 0; shift -= 8)
			frame += char((uint64_t(n) >> shift) & 0xFF);
	}
	// One generator per thread, so concurrent clients need no lock.
	static thread_local std::mt19937 random(std::random_device{}());
	char mask[4];
	for (char& m : mask)
		m = char(random());
	frame.append(mask, 4);
	for (size_t i = 0; i < n; ++i)
		frame += char(payload[i] ^ mask[i % 4]);
	return frame;
}

// Returns a single frame, control frames and fragments included, and does not unmask, which suits
// server frames.
bool TestClient::WsRead(uint8_t& opcode, std::string& payload)
{
	std::string head;
	if (!ReadExactly(2, head))
		return false;
	opcode = uint8_t(head[0]) & 0x0F;
	// The low seven bits are the length itself up to 125; 126 and 127 say that 2 or 8 length bytes
	// follow.
	uint64_t n = uint8_t(head[1]) & 0x7F;
	std::string ext;
	if (n == 126 && ReadExactly(2, ext))
		n = (uint64_t(uint8_t(ext[0])) << 8) | uint8_t(ext[1]);
	else if (n == 127 && ReadExactly(8, ext))
	{
		n = 0;
		for (char c : ext)
			n = (n << 8) | uint8_t(c);
	}
	// Lengths above 16 MiB are refused before any payload is read.
	if (n > (16u << 20))
		return false;
	return ReadExactly(size_t(n), payload);
}

// Returns status line, headers and body together. "Connection: close" lets the read end with the
// answer rather than the time-out.
std::string HttpGet(int port, bool bTls, const std::string& path)
{
	TestClient client(port, bTls);
	if (!client.Ok() || !client.Write("GET " + path + " HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n"))
		return "failed: " + client.Error();
	return client.ReadToEnd();
}
void MakeClientCertificates(const fs::path& dir)
{
	const auto run = [](const std::vector<std::string>& argv)
	{
		const CommandResult r = RunCommand(argv, 20s);
		if (r.Status != 0)
			throw std::runtime_error(argv[1] + " failed: " + r.Output);
	};
	const auto key = [&](const std::string& name)
	{
		run({"openssl", "genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256", "-out",
		     (dir / (name + ".key")).string()});
	};
	const auto signedByCA = [&](const std::string& name, const std::string& subject)
	{
		key(name);
		run({"openssl", "req", "-new", "-key", (dir / (name + ".key")).string(), "-out",
		     (dir / (name + ".csr")).string(), "-subj", subject});
		run({"openssl", "x509", "-req", "-in", (dir / (name + ".csr")).string(), "-CA", (dir / "ca.pem").string(),
		     "-CAkey", (dir / "ca.key").string(), "-CAcreateserial", "-out", (dir / (name + ".pem")).string(), "-days",
		     "1"});
	};
	// The CA comes first, because signedByCA reads its key and certificate.
	key("ca");
	run({"openssl", "req", "-x509", "-new", "-key", (dir / "ca.key").string(), "-out", (dir / "ca.pem").string(),
	     "-days", "1", "-subj", "/CN=test nodes CA"});
	signedByCA("node", "/O=Example/CN=node-a");
	signedByCA("node-b", "/O=Example/CN=node-b");
	// Self-signed with the same CN as the node certificate, so only a check of the issuer tells
	// the two apart.
	key("other");
	run({"openssl", "req", "-x509", "-new", "-key", (dir / "other.key").string(), "-out", (dir / "other.pem").string(),
	     "-days", "1", "-subj", "/CN=node-a"});
}
} // namespace nettest
