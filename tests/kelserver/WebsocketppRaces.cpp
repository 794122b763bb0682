// Races inside websocketpp that ThreadSanitizer reports when a client and a server of one process
// send their first frames at once: _htonll detects the byte order once through an unguarded static,
// and every thread writes the same value. Only read by a ThreadSanitizer build.

extern "C" const char* __tsan_default_suppressions();

extern "C" const char* __tsan_default_suppressions()
{
	return "race:websocketpp::lib::net::_htonll\n";
}
