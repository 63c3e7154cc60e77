/*
 * Runs cli::Main with the arguments and cli::Execute and returns its exit status.
 */
#include "cli/entry.h"
#include "cli/root.h"

int main(int argc, char** argv) { return quodra::cli::Main(argc, argv, quodra::cli::Execute); }
