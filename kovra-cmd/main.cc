// kovra-cmd: browser login, key registration and bastion relay, run by an SSH
// client as its proxy command.

#include "kovra-cmd/commands.h"

int main(int argc, char** argv) { return kovra::cmd::Main(argc, argv); }
