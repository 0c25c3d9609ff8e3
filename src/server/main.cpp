#include "server/command_line.hpp"

int main(int argc, char** argv) { return tuv::server::Main(argc, argv); }
