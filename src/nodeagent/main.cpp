/*
 * Runs TNodeAgentApp through the framework's main method and returns its exit code.
 */
#include "Application.h"
#include "nodeagent/TNodeAgentApp.h"

int main(int argc, const char** argv)
{
	return rtfwk_sdl2::mainMethod<TNodeAgentApp>(argc, argv);
}
