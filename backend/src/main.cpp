/*
 * Hands the command line to runCli and exits with its result.
 */
#include "cli/cli.h"

int main(int argc, char** argv) {
    return quorvane::backend::runCli(argc, argv);
}
