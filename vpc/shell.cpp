// The command interpreter's built-in commands beyond ECHO and EXIT (vpc/command.cpp), registered
// with machine::add_command.
#include "vpc/dos.h"

namespace vpc {

void shell_install(machine&) {}

}  // namespace vpc
