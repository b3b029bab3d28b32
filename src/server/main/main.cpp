/*
 * Hands the process arguments to run_process and returns its result as the exit status.
 */
#include "server/main/entry.hpp"

int main(int argc, char** argv) { return halvane::main::run_process(argc, argv); }
