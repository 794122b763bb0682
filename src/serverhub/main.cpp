/*
 * Hands the command line to the framework's main routine for TServerHubApp.
 */
#include "Application.h"
#include "serverhub/TServerHubApp.h"

int main(int argc, const char** argv)
{
	return rtfwk_sdl2::mainMethod<TServerHubApp>(argc, argv);
}
