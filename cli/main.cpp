// kavori-cli: the main job without a window, for scripts.
#include "cli/cli_main.h"

int main(int argc, char** argv) {
    kavori::cli::cliMain(argc, argv, kavori::cli::systemRunEnvironment);
}
