#pragma once
// HTTP/1.1 rules that the transport, the hub and the node agent share: what a token is, which
// headers frame a message or belong to one connection, the reason phrase of a status, and what a
// Content-Length may say. Plain text in, answers out: no parser or connection behind it.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace httprules
{
// An HTTP token (RFC 9110 tchar): what a method and a header name must be.
bool IsToken(std::string_view text);

// A bearer token (RFC 6750 b64token): letters, digits and "-._~+/", then only "=" padding.
bool IsBearerToken(std::string_view text);

// What a header is to a relay; a header may be both, and an end-to-end header is neither.
enum EHeaderKind : unsigned
{
	// Frames the message or says whether the connection goes on: whoever writes the message sets it.
	Framing = 1u << 0,
	// Belongs to one connection, not to the message (Proxy-* included): a relay drops it.
	HopByHop = 1u << 1,
};

// The EHeaderKind bits of header name (any case); 0 for an end-to-end header.
unsigned HeaderKind(std::string_view name);
inline bool IsFraming(std::string_view name)
{
	return (HeaderKind(name) & Framing) != 0;
}
inline bool IsHopByHop(std::string_view name)
{
	return (HeaderKind(name) & HopByHop) != 0;
}

// The usual reason phrase of code; "Unknown" for a code without one.
std::string_view ReasonPhrase(unsigned code);

// The longest Content-Length taken from a peer's text: 15 digits, far above any body we carry and
// far below where the arithmetic of a length could overflow.
constexpr size_t MaxLengthDigits = 15;

// The value of a Content-Length: 1 to MaxLengthDigits ASCII digits and nothing else (no sign, no
// blanks, no list); nothing otherwise.
std::optional<uint64_t> ContentLengthValue(std::string_view text);
} // namespace httprules
