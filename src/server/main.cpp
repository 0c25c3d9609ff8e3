/*
 * Hands the command line to Main and exits with its result.
 */
#include "server/program.hpp"

int main(int argc, char** argv) { return tuv::server::Main(argc, argv); }
