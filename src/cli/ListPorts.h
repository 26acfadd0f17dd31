// qzdown --list-ports: the serial devices of this machine.
#pragma once

namespace qz::cli {

// Prints the listing on standard output; 0.
int ListPorts();

}  // namespace qz::cli
