#pragma once
// Helpers of the hub.

#include <cstdint>
#include <string>
#include <string_view>

namespace serverhub
{
// The 7-bit packing that lets a node send a binary HTTP body as JSON text: every packed byte is below
// 0x80. Each block of up to 7 input bytes keeps its bytes' top seven bits in place, and one byte with
// their low bits (the block's first byte highest) is appended after all of them, one per block, so n
// bytes pack to n + ceil(n / 7).
std::string BinToUTF8(std::string_view data);

// The inverse: N packed bytes give floor(7N / 8). Any text is accepted and nothing outside it is read;
// for a text that no packing produced, the result is just meaningless.
std::string UTF8ToBin(std::string_view packed);

// Whether text can be a packing of some bytes: only bytes below 0x80, and never a length of 8k + 1
// (a last block of m bytes packs to m + 1, a full one to 8).
bool IsPackedText(std::string_view text);

// The size of n bytes once packed.
constexpr uint64_t PackedSize(uint64_t n)
{
	return n + (n + 6) / 7;
}

// What a message carrying a packed body needs beside it: the envelope and the other members. A
// request's head is at most 16 KiB, and its JSON text at most three times that (a character past
// ASCII becomes \uXXXX).
constexpr uint64_t PackedEnvelopeAllowance = 64 * 1024;

// The smallest WebSocket message limit that lets a body of maxBodySize bytes cross a link packed.
constexpr uint64_t MinMessageSizeFor(uint64_t maxBodySize)
{
	return PackedSize(maxBodySize) + PackedEnvelopeAllowance;
}

// The length of text (valid UTF-8) as a JSON string written by jsoncpp's writers, quotes left
// out: control characters, quotes and backslashes are escaped, and every character past ASCII is
// written as \uXXXX (two of them past U+FFFF).
uint64_t JsonStringSize(std::string_view text);

// What a node is given as "uri" for a request target (path and query) addressed to one of its
// subnodes, /nodes/{node ID}/{subnode key}[/...]: everything after the slash that directly follows
// the subnode key in the path, query included; empty when no slash follows the key in the path
// (/nodes/ID/key?next=/a gives ""). Empty pieces (repeated slashes) before the key are skipped.
std::string SubnodeURI(const std::string& resource);

// Strict UTF-8: no overlong forms, no surrogates (U+D800..U+DFFF), nothing above U+10FFFF, no
// truncated sequence. Text that fails would be altered on its way through the node protocol.
bool IsValidUTF8(std::string_view text);

// A WebSocket close reason made of text that may come from a peer: at most 123 bytes (the protocol's
// limit, where websocketpp would cut inside a character), cut before a character, with bytes that
// are not UTF-8 replaced by '?': a peer's client may fail the connection on a reason that is not
// valid UTF-8.
std::string CloseReason(std::string_view text);
} // namespace serverhub
