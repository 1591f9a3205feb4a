# Install rules and the CMake package (written by the packaging change).
