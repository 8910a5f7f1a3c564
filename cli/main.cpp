// kavori-cli: the main job without a window, for scripts.
#include "cli/cli_main.h"

int main(int argc, char** argv) {
    kavori::cli::cliMain(argc, argv, [](const kavori::cli::RunSettings& settings) {
        return kavori::cli::systemRunEnvironment(settings);
    });
}
