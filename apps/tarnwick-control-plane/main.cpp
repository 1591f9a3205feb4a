// tarnwick-control-plane: the control plane's host program. See cli.hpp and the README.
#include "cli.hpp"

int main(int argc, char** argv) { return tarnwick_host::run_cli(argc, argv); }
