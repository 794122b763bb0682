#pragma once
// websocketpp 0.8.2 keeps the host's byte order in a function-local static of lib::net::_htonll,
// set at its first call without synchronisation: two threads sending their first frame of 64 KiB
// or more at the same moment race on it. Every endpoint settles it here, before its threads run,
// under C++'s thread-safe initialisation of statics; later calls only read it.

#include <websocketpp/common/network.hpp>

namespace wsstatics
{
inline void SettleByteOrder()
{
	static const bool settled = (websocketpp::lib::net::_htonll(0), true);
	(void)settled;
}
} // namespace wsstatics
