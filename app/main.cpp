/*
 * Runs the program with neither optional hook; runApplication never returns here.
 */
#include "app/application.h"

int main(int argc, char* argv[]) {
    kavori::runApplication(argc, argv);
}
